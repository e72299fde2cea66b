// The network identifier of diagnostic records: HMAC-SHA256 over the usable interfaces' addresses
// and the primary interface's name, keyed with a random per-profile salt renewed every 30 days.
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <random>

#include <kavri/core/base64.hpp>
#include <kavri/core/profile_files.hpp>
#include <kavri/runtime/slot.hpp>
#include <kavri/runtime/unix_time.hpp>

#include "kavri/agent/diagnostics.hpp"

namespace kavri::agent::diag {

namespace {

runtime::Slot<Salt>& salt_cache() {
  static runtime::Slot<Salt> c;
  return c;
}

std::optional<std::vector<std::uint8_t>> salt_key(const Salt& s) {
  auto bytes = core::base64_decode_canonical(s.salt);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return std::move(*bytes);
}

Salt make_salt(std::uint64_t now) {
  std::array<std::uint8_t, 32> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    // The system's source failed: an identifier is still owed; a salt from the process's
    // own source keeps records of one network together until the next renewal.
    std::random_device rd;
    for (auto& b : raw) b = static_cast<std::uint8_t>(rd());
  }
  Salt s{core::base64_encode(raw), now};
  raw.fill(0);
  return s;
}

// The salt to use now: the cached one while fresh, else the stored one while fresh, else a new
// one (stored when a sealed folder is available). Held under the cache lock throughout.
Salt salt_for(std::uint64_t now) {
  return salt_cache().update([now](std::optional<Salt>& cached) {
    if (cached && salt_is_fresh(*cached, now)) return *cached;
    auto dir = ensure_diagnostics_dir();
    if (dir) {
      auto read = core::read_profile_file(*dir / "salt.kvp");
      if (read && *read) {
        if (auto s = parse_salt(**read); s && salt_is_fresh(*s, now)) {
          cached = *s;
          return *s;
        }
      }
    }
    Salt fresh = make_salt(now);
    if (dir) (void)core::write_profile_file(*dir / "salt.kvp", salt_json(fresh));
    cached = fresh;
    return fresh;
  });
}

}  // namespace

void forget_cached_salt() { salt_cache().set(std::nullopt); }

std::optional<Salt> cached_salt() { return salt_cache().get(); }

bool salt_is_fresh(const Salt& s, std::uint64_t now) {
  return now >= s.since && now - s.since <= kSaltMaxAgeSecs && salt_key(s).has_value();
}

std::string network_id_message(const std::vector<nat::NetInterface>& ifaces) {
  std::vector<std::string> addrs;
  std::string primary;
  bool have_primary = false;
  for (const auto& i : ifaces) {
    if (!i.usable) continue;
    addrs.push_back(i.addr.to_string());
    if (!have_primary && !i.is_virtual) {
      primary = i.name;
      have_primary = true;
    }
  }
  std::sort(addrs.begin(), addrs.end());
  addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
  std::string msg;
  for (std::size_t k = 0; k < addrs.size(); ++k) {
    if (k) msg += '\n';
    msg += addrs[k];
  }
  msg += '\n';
  msg += primary;
  return msg;
}

std::string network_id_for(const std::vector<nat::NetInterface>& ifaces, std::uint64_t now) {
  const std::string msg = network_id_message(ifaces);
  Salt s = salt_for(now);
  auto key = salt_key(s);
  std::array<std::uint8_t, 32> tag{};
  unsigned len = 0;
  HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), tag.data(), &len);
  std::fill(key->begin(), key->end(), 0);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out += kHex[tag[i] >> 4];
    out += kHex[tag[i] & 15];
  }
  return out;
}

std::string current_network_id() {
  return network_id_for(nat::list_interfaces(), static_cast<std::uint64_t>(runtime::unix_seconds()));
}

}  // namespace kavri::agent::diag
