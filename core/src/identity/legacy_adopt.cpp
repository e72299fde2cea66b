// Adoption of pre-account profiles: installations from before per-account folders kept their
// settings and state files in the configuration root and the identity seed under one keychain
// account. Runs whenever an account is taken up, so a run after the work is done only finds
// the marker and tests the state.
#include <kavri/core/seed.hpp>
#include <kavri/core/userdirs.hpp>
#include <kavri/runtime/log.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "kavri/runtime/text.hpp"

namespace kavri::core {

namespace detail {
void store_legacy_seed_state(LegacySeedState state);
}  // namespace detail

namespace {

namespace fs = std::filesystem;

constexpr const char* kLegacyFiles[] = {"gui_settings.json", "s3_profiles.json", "tag_pins.json", "chat_prefs.json",
                                        "cloud_uploads.json"};
constexpr const char* kLegacyFolders[] = {"s3_multipart", "diagnostics"};

void print_line(const std::string& line) { runtime::log_raw(runtime::LogLevel::warn, line); }

bool status_readable(const fs::path& p) {
  std::error_code ec;
  (void)fs::symlink_status(p, ec);
  return !ec;
}

// Writes the whole text to a new private file; false on any failure.
bool write_private_file(const fs::path& p, std::string_view text) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t off = 0;
  bool ok = true;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  return ok;
}

void adopt_files(const fs::path& root, std::string_view id) {
  const fs::path users = root / "users";
  if (status_readable(users / ".adopted")) return;
  const std::string folder_name = user_dir_name(id);
  const fs::path user = users / folder_name;
  if (auto made = create_private_dirs(user); !made) {
    print_line(fmt::format("kavri: adopt: create {}: {}", quoted_path(user), made.error().message));
    return;
  }
  for (const char* f : kLegacyFiles) adopt_move(root / f, user / f);
  for (const char* d : kLegacyFolders) {
    const fs::path src = root / d;
    const fs::path dst = user / d;
    if (!status_readable(src)) continue;
    if (!status_readable(dst)) {
      std::error_code ec;
      fs::rename(src, dst, ec);
      if (!ec) continue;
    }
    // The target exists (or the move failed): merge entry by entry; the target copy wins.
    std::error_code ec;
    fs::directory_iterator it(src, ec);
    if (!ec) {
      for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        adopt_move(it->path(), dst / it->path().filename());
      }
    }
    std::error_code rm;
    fs::remove(src, rm);  // removes only an emptied folder
  }
  const fs::path tmp = users / ".adopted.tmp";
  if (write_private_file(tmp, fmt::format("{{\"sub\":\"{}\"}}\n", folder_name))) {
    std::error_code ec;
    fs::rename(tmp, users / ".adopted", ec);
  }
}

template <class T>
using Timed = std::expected<T, KeychainTimeout>;

// Whether a timed keychain call ended in time and succeeded; if not, prints why after
// "kavri: seed adoption: " and `step`.
template <class T>
bool call_succeeded(const Timed<T>& r, std::string_view step) {
  if (!r) {
    print_line(fmt::format("kavri: seed adoption: {}{}", step, keychain_timeout_text(r.error())));
    return false;
  }
  if (!*r) {
    print_line(fmt::format("kavri: seed adoption: {}{}", step, r->error().message));
    return false;
  }
  return true;
}

void adopt_seed(std::string_view id, SeedKeychainClient& keychain) {
  const LegacySeedState state = legacy_seed_state();
  if (state == LegacySeedState::Finished || state == LegacySeedState::Failed) return;
  auto finish = [](LegacySeedState s) { detail::store_legacy_seed_state(s); };
  const std::string service(kIdentityKeychainService);

  auto legacy = keychain.open(service, std::string(kLegacySeedAccount));
  if (!legacy) return finish(LegacySeedState::Failed);
  Timed<KeychainRead> read =
      keychain_call<KeychainRead>(service, [item = *legacy]() -> KeychainRead { return item->read(); });
  if (!call_succeeded(read, "read legacy: ")) return finish(LegacySeedState::Failed);
  if (!**read) return finish(LegacySeedState::Finished);
  std::string seed_text = std::move(***read);

  auto target = keychain.open(service, fmt::format("{}{}", kIdentitySeedAccountPrefix, user_dir_name(id)));
  if (!target) {
    sodium_memzero(seed_text.data(), seed_text.size());
    return finish(LegacySeedState::Failed);
  }
  // Copies the legacy text only when the account has no seed of its own: an existing
  // per-account seed is never replaced.
  Timed<KeychainDone> copied = keychain_call<KeychainDone>(
      service, [item = *target, text = std::move(seed_text)]() mutable -> KeychainDone {
        auto have = item->read();
        KeychainDone out;
        if (!have) {
          out = fail("probe: {}", have.error().message);
        } else if (!*have) {
          if (auto w = item->write(text); !w) out = fail("write: {}", w.error().message);
        }
        sodium_memzero(text.data(), text.size());
        return out;
      });
  if (!call_succeeded(copied, "")) return finish(LegacySeedState::Failed);

  auto legacy_again = keychain.open(service, std::string(kLegacySeedAccount));
  if (!legacy_again) return finish(LegacySeedState::Finished);
  // A time-out here is ignored: the next start finds the account's seed and deletes again.
  (void)keychain_call<KeychainDone>(service, [item = *legacy_again]() -> KeychainDone {
    if (auto gone = item->remove(); !gone) {
      print_line(fmt::format("kavri: seed adoption: delete legacy: {}", gone.error().message));
    }
    return {};
  });
  finish(LegacySeedState::Finished);
}

}  // namespace

void adopt_legacy_profile(std::string_view account_id, SeedKeychainClient& keychain) {
  const std::string_view id = runtime::trim_unicode_space(account_id);
  if (id.empty()) {
    set_current_user(std::nullopt);
    return;
  }
  set_current_user(id);
  if (auto root = config_root()) adopt_files(*root, id);
  adopt_seed(id, keychain);
}

void adopt_legacy_profile(std::string_view account_id) { adopt_legacy_profile(account_id, system_seed_keychain()); }

}  // namespace kavri::core
