// Error classes: sorts any failure text (a local error message or a peer's ProtoError
// code) into one of 27 classes so that the session, sender and connectivity layers can
// decide on retries without parsing messages. Numbers are positions and callers test
// ranges of them: 16 to 25 are transient.
#pragma once

#include <cstdint>
#include <string_view>

namespace kavri::core {

enum class ErrorClass : std::uint8_t {
  HashMismatch = 0,
  BadManifest = 1,
  VersionMismatch = 2,
  BadCatalog = 3,
  BadSelection = 4,
  OutOfRange = 5,
  InvalidName = 6,
  InvalidFrame = 7,
  Empty = 8,
  NameCollisions = 9,
  FingerprintChanged = 10,
  Io = 11,
  CodeInUse = 12,
  PlanLimit = 13,
  AuthRequired = 14,
  SasRejected = 15,
  ConnectionLost = 16,
  Timeout = 17,
  Quic = 18,
  PeerError = 19,
  PeerGone = 20,
  IncompleteTransfer = 21,
  ControlStream = 22,
  Signal = 23,
  Eof = 24,
  RateLimited = 25,
  Unknown = 26,
};

inline constexpr int kErrorClassCount = 27;

// First matching row of the ordered substring table, after ASCII lower-casing.
ErrorClass classify_error(std::string_view text);
// The class's printable name, e.g. "HashMismatch".
std::string_view error_class_name(ErrorClass c);
// Classes 16 (ConnectionLost) to 25 (RateLimited): worth another attempt.
constexpr bool is_transient(ErrorClass c) {
  return static_cast<int>(c) >= static_cast<int>(ErrorClass::ConnectionLost) &&
         static_cast<int>(c) <= static_cast<int>(ErrorClass::RateLimited);
}

}  // namespace kavri::core
