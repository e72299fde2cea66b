// LAN beacon codec: the small UDP multicast datagrams by which the two peers of a transfer find
// each other on a local network without any server. Each beacon carries the sender's
// certificate fingerprint, for the listening side its addresses, its protocol revision and a
// 30-second time window, authenticated by HMAC-SHA256 under a key derived from the transfer
// code, so only a holder of the same code can make a beacon the other side accepts and an old
// beacon replayed later is ignored.
//
// Wire form (integers big-endian): "KVRL", version 3, kind, window u64, required revision,
// revision, F, fingerprint[F], G, addresses[G], tag[32] over everything before it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <kavri/runtime/result.hpp>

namespace kavri::core {

using LanBeaconKey = std::array<std::uint8_t, 32>;

inline constexpr std::uint8_t kLanBeaconVersion = 3;
inline constexpr std::uint8_t kLanBeaconRevision = 1;
inline constexpr std::size_t kLanBeaconMinSize = 50;
inline constexpr std::uint32_t kLanBeaconKeyIterations = 200'000;
inline constexpr std::uint64_t kLanWindowSeconds = 30;

struct LanBeacon {
  // 1: the listening side (waits for a direct QUIC connection, lists its addresses);
  // 0: the dialing side (fingerprint only).
  std::uint8_t kind = 0;
  std::uint64_t window = 0;
  std::uint8_t required_revision = kLanBeaconRevision;
  std::uint8_t revision = kLanBeaconRevision;
  std::string fingerprint;
  std::string addresses;  // comma-separated; empty for kind 0

  bool operator==(const LanBeacon&) const = default;
};

// The beacon key: PBKDF2-HMAC-SHA256 of the code's bytes (unchanged) with salt
// SHA-256(u32be(12) || "kavri-lan-v2"), 200,000 iterations, 32 bytes. Costly: compute it once
// per discovery run.
Result<LanBeaconKey> lan_beacon_key(std::string_view transfer_code);

// Unix time in whole seconds divided by 30; 0 before 1970.
std::uint64_t lan_window(std::chrono::system_clock::time_point t);
inline std::uint64_t lan_window_now() { return lan_window(std::chrono::system_clock::now()); }

// The datagram bytes. A fingerprint longer than 255 bytes is refused; an address list longer
// than 255 bytes is cut after the last whole address that fits.
Result<std::vector<std::uint8_t>> build_lan_beacon(const LanBeaconKey& key, const LanBeacon& beacon);

// The beacon, or nullopt when the datagram is short, not a version-3 beacon, truncated,
// forged, outside two windows of current_window, or carries a text that is not UTF-8.
std::optional<LanBeacon> parse_lan_beacon(const LanBeaconKey& key, std::span<const std::uint8_t> datagram,
                                          std::uint64_t current_window);

}  // namespace kavri::core
