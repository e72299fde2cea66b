// LAN beacon codec: builds and authenticates the multicast datagrams of local discovery.
// PBKDF2 comes from OpenSSL, HMAC-SHA256, SHA-256 and the constant-time compare from libsodium.
#include <kavri/core/beacon.hpp>

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include "kavri/runtime/text.hpp"

namespace kavri::core {

namespace {

using runtime::valid_utf8;

constexpr std::string_view kMagic = "KVRL";
constexpr std::string_view kKeyLabel = "kavri-lan-v2";
constexpr std::size_t kTagSize = 32;

void hmac_sha256(const LanBeaconKey& key, std::span<const std::uint8_t> data, std::uint8_t out[kTagSize]) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, data.data(), data.size());
  crypto_auth_hmacsha256_final(&st, out);
  sodium_memzero(&st, sizeof st);
}

void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
  out.push_back(static_cast<std::uint8_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

Result<LanBeaconKey> lan_beacon_key(std::string_view transfer_code) {
  if (sodium_init() < 0) return fail("lan beacon key: libsodium initialisation failed");
  std::uint8_t label[4 + kKeyLabel.size()] = {0, 0, 0, static_cast<std::uint8_t>(kKeyLabel.size())};
  std::copy(kKeyLabel.begin(), kKeyLabel.end(), label + 4);
  std::uint8_t salt[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(salt, label, sizeof label);

  LanBeaconKey key{};
  if (PKCS5_PBKDF2_HMAC(transfer_code.data(), static_cast<int>(transfer_code.size()), salt, sizeof salt,
                        static_cast<int>(kLanBeaconKeyIterations), EVP_sha256(), static_cast<int>(key.size()),
                        key.data()) != 1) {
    return fail("lan beacon key: pbkdf2 failed");
  }
  return key;
}

std::uint64_t lan_window(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  if (secs < 0) return 0;
  return static_cast<std::uint64_t>(secs) / kLanWindowSeconds;
}

Result<std::vector<std::uint8_t>> build_lan_beacon(const LanBeaconKey& key, const LanBeacon& beacon) {
  if (beacon.fingerprint.size() > 255) {
    return fail("lan beacon: fingerprint of {} bytes exceeds 255", beacon.fingerprint.size());
  }
  std::string_view addresses = beacon.addresses;
  if (addresses.size() > 255) {
    // Drop whole addresses from the end: a cut address would be unusable to the peer.
    const std::size_t comma = addresses.substr(0, 256).rfind(',');
    addresses = comma == std::string_view::npos ? std::string_view{} : addresses.substr(0, comma);
  }

  std::vector<std::uint8_t> out;
  out.reserve(kLanBeaconMinSize + beacon.fingerprint.size() + addresses.size());
  out.insert(out.end(), kMagic.begin(), kMagic.end());
  out.push_back(kLanBeaconVersion);
  out.push_back(beacon.kind);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(beacon.window >> shift));
  out.push_back(beacon.required_revision);
  out.push_back(beacon.revision);
  put_text(out, beacon.fingerprint);
  put_text(out, addresses);
  std::uint8_t tag[kTagSize];
  hmac_sha256(key, out, tag);
  out.insert(out.end(), tag, tag + kTagSize);
  return out;
}

std::optional<LanBeacon> parse_lan_beacon(const LanBeaconKey& key, std::span<const std::uint8_t> d,
                                          std::uint64_t current_window) {
  if (d.size() < kLanBeaconMinSize) return std::nullopt;
  if (!std::equal(kMagic.begin(), kMagic.end(), d.begin()) || d[4] != kLanBeaconVersion) return std::nullopt;
  const std::size_t f = d[16];
  if (17 + f >= d.size()) return std::nullopt;
  const std::size_t g = d[17 + f];
  const std::size_t body = 18 + f + g;
  if (d.size() < body + kTagSize) return std::nullopt;

  std::uint8_t tag[kTagSize];
  hmac_sha256(key, d.first(body), tag);
  if (crypto_verify_32(tag, d.data() + body) != 0) return std::nullopt;

  std::uint64_t window = 0;
  for (std::size_t i = 6; i < 14; ++i) window = (window << 8) | d[i];
  const std::uint64_t diff = window > current_window ? window - current_window : current_window - window;
  if (diff >= 3) return std::nullopt;

  const auto fp = d.subspan(17, f);
  const auto addrs = d.subspan(18 + f, g);
  if (!valid_utf8(fp) || !valid_utf8(addrs)) return std::nullopt;

  LanBeacon b;
  b.kind = d[5];
  b.window = window;
  b.required_revision = d[14];
  b.revision = d[15];
  b.fingerprint.assign(fp.begin(), fp.end());
  b.addresses.assign(addrs.begin(), addrs.end());
  return b;
}

}  // namespace kavri::core
