// Lane and relay preambles: fixed layouts, checked field by field in a fixed order.
#include "kavri/transport/preamble.hpp"

#include <algorithm>
#include <cstring>

namespace kavri::transport {

namespace {
constexpr std::uint8_t kLaneMagic[4] = {'K', 'V', 'R', 'T'};
constexpr std::uint8_t kRelayMagic[4] = {'K', 'V', 'R', 'R'};
}  // namespace

LanePreambleBytes encode_lane_preamble(std::uint8_t kind, std::uint16_t index, const PairingToken& token) {
  LanePreambleBytes b{};
  std::memcpy(b.data(), kLaneMagic, 4);
  b[4] = kPreambleVersion;
  b[5] = kind;
  b[6] = static_cast<std::uint8_t>(index >> 8);
  b[7] = static_cast<std::uint8_t>(index & 0xff);
  std::copy(token.begin(), token.end(), b.begin() + 8);
  return b;
}

Result<LanePreamble> check_lane_preamble(std::span<const std::uint8_t, kLanePreambleSize> bytes,
                                         const PairingToken& expected_token) {
  if (std::memcmp(bytes.data(), kLaneMagic, 4) != 0) return fail("{}", kBadPreambleMagic);
  if (bytes[4] != kPreambleVersion) return fail("{}", kBadPreambleVersion);
  if (!std::equal(expected_token.begin(), expected_token.end(), bytes.begin() + 8)) {
    return fail("{}", kPreambleTokenMismatch);
  }
  LanePreamble p;
  p.kind = bytes[5];
  p.index = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
  std::copy(bytes.begin() + 8, bytes.end(), p.token.begin());
  return p;
}

RelayPreambleBytes encode_relay_preamble(std::uint8_t role, const PairingToken& token) {
  RelayPreambleBytes b{};
  std::memcpy(b.data(), kRelayMagic, 4);
  b[4] = kPreambleVersion;
  b[5] = role;
  std::copy(token.begin(), token.end(), b.begin() + 6);
  return b;
}

Result<RelayPreamble> parse_relay_preamble(std::span<const std::uint8_t, kRelayPreambleSize> bytes) {
  if (std::memcmp(bytes.data(), kRelayMagic, 4) != 0) return fail("bad relay preamble magic");
  if (bytes[4] != kPreambleVersion) return fail("unsupported relay preamble version");
  if (bytes[5] != kRelayRoleDialer && bytes[5] != kRelayRoleParked) return fail("bad relay role {}", bytes[5]);
  RelayPreamble p;
  p.role = bytes[5];
  std::copy(bytes.begin() + 6, bytes.end(), p.token.begin());
  return p;
}

}  // namespace kavri::transport
