// The profile key state and the per-installation device salt.
#include <kavri/core/profile_key.hpp>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <kavri/core/profile_files.hpp>
#include <kavri/core/userdirs.hpp>
#include <kavri/runtime/log.hpp>

#include "crypto.hpp"

namespace kavri::core {
namespace fs = std::filesystem;

namespace {

struct HeldKey {
  Key32 key;
  std::uint32_t gen = 0;
  std::string account;
};

std::shared_mutex& key_lock() {
  static std::shared_mutex m;
  return m;
}
std::optional<HeldKey>& key_slot() {
  static std::optional<HeldKey> slot;
  return slot;
}

// Account changes drop the key; registered wherever this code is linked in.
const bool kHookRegistered = [] {
  detail::set_account_change_hook(&clear_profile_key);
  return true;
}();

void say(const std::string& line) { runtime::log_raw(runtime::LogLevel::warn, line); }

// The salt file is ours: never read through a final link, and a damaged one is read only so
// far as to report its length.
crypto::ReadOutcome read_whole(const fs::path& path, std::string& out, int& err) {
  return crypto::read_whole(path, out, err, crypto::ReadLimits{1 << 20, false});
}
using crypto::ReadOutcome;

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void fsync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

// Creates the salt without ever exposing a short file under its name: the bytes go to a
// private temporary file that is flushed and then linked into place, which fails when another
// process was first. Returns the salt to use, or nullopt (the reason already printed if any).
std::optional<Key32> create_salt(const fs::path& root, const fs::path& path) {
  Key32 salt;
  randombytes_buf(salt.bytes.data(), salt.bytes.size());
  const fs::path tmp = root / fmt::format("device_salt.{}.tmp", crypto::random_hex(6));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    say(fmt::format("kavri: cannot create device_salt: {}", std::strerror(errno)));
    return std::nullopt;
  }
  const bool written = write_all(fd, salt.bytes.data(), salt.bytes.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    return std::nullopt;
  }
  const int linked = ::link(tmp.c_str(), path.c_str());
  const int link_err = errno;
  ::unlink(tmp.c_str());
  if (linked == 0) {
    fsync_dir(root);
    return salt;
  }
  if (link_err != EEXIST) {
    say(fmt::format("kavri: cannot create device_salt: {}", std::strerror(link_err)));
    return std::nullopt;
  }
  // Another process created it first: use its salt when it is whole.
  std::string theirs;
  int err = 0;
  if (read_whole(path, theirs, err) != ReadOutcome::Ok || theirs.size() != 32) {
    sodium_memzero(theirs.data(), theirs.size());
    return std::nullopt;
  }
  std::memcpy(salt.bytes.data(), theirs.data(), 32);
  sodium_memzero(theirs.data(), theirs.size());
  return salt;
}

std::optional<Key32> load_salt(const fs::path& root) {
  const fs::path path = root / "device_salt";
  std::string bytes;
  int err = 0;
  // The whole file, so a corrupt one is reported with its full length.
  switch (read_whole(path, bytes, err)) {
    case ReadOutcome::Ok: {
      if (bytes.size() != 32) {
        say(fmt::format("kavri: device_salt is corrupt ({} bytes)", bytes.size()));
        sodium_memzero(bytes.data(), bytes.size());
        return std::nullopt;
      }
      Key32 salt;
      std::memcpy(salt.bytes.data(), bytes.data(), 32);
      sodium_memzero(bytes.data(), bytes.size());
      return salt;
    }
    case ReadOutcome::Missing:
      return create_salt(root, path);
    case ReadOutcome::Error:
      say(fmt::format("kavri: device_salt unreadable ({}) — profile stays locked", std::strerror(err)));
      return std::nullopt;
    case ReadOutcome::NotRegular:
      say("kavri: device_salt unreadable (not a regular file) — profile stays locked");
      return std::nullopt;
    case ReadOutcome::TooLarge:
      say("kavri: device_salt is corrupt (over 1 MiB) — profile stays locked");
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

void wipe_key32(std::span<std::uint8_t, 32> key) { sodium_memzero(key.data(), key.size()); }

void clear_profile_key() {
  std::unique_lock lock(key_lock());
  key_slot().reset();  // the key wipes itself
}

void unlock_profile(std::string_view account, std::span<const std::uint8_t, 32> account_key, std::uint32_t gen) {
  (void)kHookRegistered;
  crypto::ensure_sodium();
  Key32 ikm;
  std::memcpy(ikm.bytes.data(), account_key.data(), 32);

  const auto user = current_user_id();
  if (!user || *user != account) {
    say("kavri: profile key for a no-longer-active account — discarded");
    clear_profile_key();
    return;
  }
  auto root = config_root();
  if (!root) {
    clear_profile_key();
    return;
  }
  auto salt = load_salt(*root);
  if (!salt) {
    clear_profile_key();
    return;
  }
  HeldKey held;
  held.gen = gen;
  held.account = std::string(account);
  if (!crypto::hkdf_sha256(salt->bytes, ikm.bytes, "kavri-profile-v1", held.key.bytes)) {
    clear_profile_key();
    return;
  }
  std::unique_lock lock(key_lock());
  key_slot() = std::move(held);  // the old key, if any, wipes itself
}

std::optional<ProfileKey> active_profile_key() {
  std::shared_lock lock(key_lock());
  const auto& held = key_slot();
  if (!held) return std::nullopt;
  // Lock order: the key lock may be held while the user lock is taken shared.
  const auto user = current_user_id();
  if (!user || *user != held->account) return std::nullopt;
  return ProfileKey{held->key, held->gen};
}

void write_profile_meta(std::string_view signal) {
  if (!current_user_id()) return;
  auto dir = user_state_dir();
  if (!dir) return;
  std::string text;
  try {
    nlohmann::ordered_json meta;
    meta["signal"] = std::string(signal);
    meta["v"] = 1;
    text = meta.dump();
  } catch (const std::exception&) {
    return;
  }
  (void)detail::atomic_write(*dir / "profile.meta.json", text, ".tmp");
}

}  // namespace kavri::core
