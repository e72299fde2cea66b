// The two byte formats that open a TLS-over-TCP lane. The lane preamble (40 bytes, magic
// "KVRT") is the first application data a dialer writes inside TLS; the relay preamble
// (38 bytes, magic "KVRR") is written in the clear to the TCP relay of the service before
// TLS starts, so that the relay can pair a dialer with a parked listener by token.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <kavri/runtime/result.hpp>

namespace kavri::transport {

using PairingToken = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kLanePreambleSize = 40;
inline constexpr std::size_t kRelayPreambleSize = 38;
inline constexpr std::uint8_t kPreambleVersion = 1;
inline constexpr std::uint8_t kLaneKindBidi = 0;
inline constexpr std::uint8_t kLaneKindUni = 1;
inline constexpr std::uint8_t kRelayRoleDialer = 0;
inline constexpr std::uint8_t kRelayRoleParked = 1;

inline constexpr const char* kBadPreambleMagic = "bad preamble magic";
inline constexpr const char* kBadPreambleVersion = "unsupported preamble version";
inline constexpr const char* kPreambleTokenMismatch = "preamble token mismatch";

using LanePreambleBytes = std::array<std::uint8_t, kLanePreambleSize>;
using RelayPreambleBytes = std::array<std::uint8_t, kRelayPreambleSize>;

struct LanePreamble {
  std::uint8_t kind = kLaneKindBidi;  // 0 bidirectional; anything else is taken as unidirectional
  std::uint16_t index = 0;            // kind 0 with index 0 is the control connection
  PairingToken token{};
  bool is_control() const { return kind == kLaneKindBidi && index == 0; }
  bool is_bidi() const { return kind == kLaneKindBidi; }
};

// "KVRT", version 1, kind, index big-endian, token.
LanePreambleBytes encode_lane_preamble(std::uint8_t kind, std::uint16_t index, const PairingToken& token);
// Checks magic, then version, then token, in that order (the error texts above).
Result<LanePreamble> check_lane_preamble(std::span<const std::uint8_t, kLanePreambleSize> bytes,
                                         const PairingToken& expected_token);

struct RelayPreamble {
  std::uint8_t role = kRelayRoleDialer;
  PairingToken token{};
};

// "KVRR", version 1, role, token.
RelayPreambleBytes encode_relay_preamble(std::uint8_t role, const PairingToken& token);
// For the relay's side: magic, version, and a role of 0 or 1.
Result<RelayPreamble> parse_relay_preamble(std::span<const std::uint8_t, kRelayPreambleSize> bytes);

}  // namespace kavri::transport
