// The profile key of the signed-in account: derived from the account key handed in by the
// key service and a per-installation salt ("device_salt" in the configuration root), held in
// memory only, and handed out only while its account is the current user.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kavri::core {

// Overwrites a 32-byte key with zeros by stores the compiler may not remove.
void wipe_key32(std::span<std::uint8_t, 32> key);

// 32 key bytes that wipe themselves when their holder is done with them.
struct Key32 {
  std::array<std::uint8_t, 32> bytes{};

  Key32() = default;
  Key32(const Key32&) = default;
  Key32& operator=(const Key32&) = default;
  ~Key32() { wipe_key32(bytes); }
};

// A copy of the active profile key and its generation.
struct ProfileKey {
  Key32 key;
  std::uint32_t gen = 0;
};

// Derives the profile key (HKDF-SHA256, salt = device_salt, info "kavri-profile-v1") and holds
// it for account, or drops any held key when that cannot be done. Reports on standard error
// only; callers test active_profile_key afterwards.
void unlock_profile(std::string_view account, std::span<const std::uint8_t, 32> account_key, std::uint32_t gen);

// Drops the held key, wiping it.
void clear_profile_key();

// The held key when it was derived for the current user, else nullopt.
std::optional<ProfileKey> active_profile_key();

// Writes "profile.meta.json" ({"signal":...,"v":1}, never sealed) in the user state directory
// of the current user; failures are ignored.
void write_profile_meta(std::string_view signal);

}  // namespace kavri::core
