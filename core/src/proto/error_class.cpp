// Classification of failure texts by an ordered substring table.
#include "kavri/core/error_class.hpp"

#include <array>
#include <string>
#include <utility>

namespace kavri::core {

namespace {

using C = ErrorClass;

// Order matters: the first row whose text occurs anywhere wins.
constexpr std::array<std::pair<std::string_view, ErrorClass>, 58> kRows{{
    {"hash mismatch", C::HashMismatch},
    {"hash_mismatch", C::HashMismatch},
    {"root hash", C::HashMismatch},
    {"root-hash", C::HashMismatch},
    {"bad_manifest", C::BadManifest},
    {"bad manifest", C::BadManifest},
    {"version mismatch", C::VersionMismatch},
    {"version_mismatch", C::VersionMismatch},
    {"upgraderequired", C::VersionMismatch},
    {"bad_catalog", C::BadCatalog},
    {"bad catalog", C::BadCatalog},
    {"bad_selection", C::BadSelection},
    {"bad selection", C::BadSelection},
    {"out of range", C::OutOfRange},
    {"invalid file name", C::InvalidName},
    {"invalid frame", C::InvalidFrame},
    {"no files to send", C::Empty},
    {"nothing selected", C::Empty},
    {"too many name collisions", C::NameCollisions},
    {"fingerprint changed", C::FingerprintChanged},
    {"io_error", C::Io},
    {"io error", C::Io},
    {"in use", C::CodeInUse},
    {"plan limit", C::PlanLimit},
    {"401 unauthorized", C::AuthRequired},
    {"unauthorized", C::AuthRequired},
    {"not authorized", C::AuthRequired},
    {"not signed in", C::AuthRequired},
    {"session expired", C::AuthRequired},
    {"security code", C::SasRejected},
    {"sas not confirmed", C::SasRejected},
    {"sas was not confirmed", C::SasRejected},
    {"rate limit", C::RateLimited},
    {"connection lost", C::ConnectionLost},
    {"connection closed", C::ConnectionLost},
    {"connection reset", C::ConnectionLost},
    {"reset by peer", C::ConnectionLost},
    {"aborted", C::ConnectionLost},
    {"closed before peer", C::ConnectionLost},
    {"timed out", C::Timeout},
    {"timeout", C::Timeout},
    {"quic", C::Quic},
    {"no incoming", C::Quic},
    {"broken pipe", C::ConnectionLost},
    {"incomplete transfer", C::IncompleteTransfer},
    {"peer gone", C::PeerGone},
    {"peer error", C::PeerError},
    {"control closed", C::ControlStream},
    {"read select", C::ControlStream},
    {"read resume", C::ControlStream},
    {"read hello", C::ControlStream},
    {"read catalog", C::ControlStream},
    {"send catalog", C::ControlStream},
    {"send hello", C::ControlStream},
    {"send resume", C::ControlStream},
    {"send select", C::ControlStream},
    {"signal", C::Signal},
    {"eof", C::Eof},
}};

constexpr std::array<std::string_view, kErrorClassCount> kNames{
    "HashMismatch", "BadManifest",        "VersionMismatch", "BadCatalog",    "BadSelection", "OutOfRange",
    "InvalidName",  "InvalidFrame",       "Empty",           "NameCollisions", "FingerprintChanged",
    "Io",           "CodeInUse",          "PlanLimit",       "AuthRequired",  "SasRejected",  "ConnectionLost",
    "Timeout",      "Quic",               "PeerError",       "PeerGone",      "IncompleteTransfer",
    "ControlStream", "Signal",            "Eof",             "RateLimited",   "Unknown"};

}  // namespace

ErrorClass classify_error(std::string_view text) {
  // ASCII-only lower-casing: bytes of non-ASCII characters stay as they are.
  std::string low(text);
  for (char& ch : low) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  for (const auto& [needle, cls] : kRows) {
    if (low.find(needle) != std::string::npos) return cls;
  }
  return ErrorClass::Unknown;
}

std::string_view error_class_name(ErrorClass c) {
  auto i = static_cast<std::size_t>(c);
  return i < kNames.size() ? kNames[i] : "Unknown";
}

}  // namespace kavri::core
