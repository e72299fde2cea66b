// The sealing job: unlock the profile with the escrowed key, mark it sealed, record the key
// service's address, move keychain secrets into the sealed secrets map (copy first, delete
// after), and rewrite every plaintext per-user file sealed.
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include <kavri/core/keychain.hpp>
#include <kavri/core/profile_files.hpp>
#include <kavri/core/profile_key.hpp>
#include <kavri/core/secrets.hpp>
#include <kavri/core/seed.hpp>
#include <kavri/core/userdirs.hpp>
#include <kavri/runtime/log.hpp>

#include "account/account_tasks.hpp"

namespace kavri::gui {

namespace fs = std::filesystem;

namespace {

// Guards both the reader and the hook below, which can be set while a sealing job runs on another
// thread.
std::mutex g_ids_mutex;
IntegrationIds g_ids_reader;
std::function<void(SealPoint)> g_point_hook;

// The hook is copied under the lock and called after it is released, so a hook may block or
// install another hook without deadlocking on the mutex.
void at_point(SealPoint p) {
  std::function<void(SealPoint)> hook;
  {
    std::lock_guard lk(g_ids_mutex);
    hook = g_point_hook;
  }
  if (hook) hook(p);
}

void print(std::string_view prefix, std::string_view message) {
  runtime::log_raw(runtime::LogLevel::warn, fmt::format("kavri: {}{}", prefix, message));
}

bool key_active() { return core::active_profile_key().has_value(); }

// The secrets lock for one step; released on every path out of it.
struct SecretsLock {
  // Test `held` itself for success: the bool inside is only what the release call needs back, so a
  // `false` there still means the lock was taken.
  Result<bool> held = core::acquire_secrets_lock();
  ~SecretsLock() {
    if (held) core::release_secrets_lock(*held);
  }
};

// Returns nothing on success and a message at the first failure, leaving the remaining ids for
// another run. A rerun picks up where the last one stopped: an id already in the map skips the
// read and goes straight to the removal.
std::optional<std::string> migrate_integrations() {
  if (!key_active()) return std::string("no profile key held");
  SecretsLock lock;
  if (!lock.held) return lock.held.error().message;
  IntegrationIds reader;
  {
    std::lock_guard lk(g_ids_mutex);
    reader = g_ids_reader;
  }
  if (!reader) return std::nullopt;  // no storage integrations on this build
  auto ids = reader();
  if (!ids) return ids.error().message;
  for (const auto& id : *ids) {
    const std::string name = "s3:" + id;
    auto entry = core::KeychainEntry::open("kavri.s3", id);
    if (!entry) return entry.error().message;
    auto in_map = core::get_profile_secret(name);
    if (!in_map) return core::profile_error_text(in_map.error());
    if (!*in_map) {
      auto read = core::keychain_call<core::KeychainRead>("kavri.s3", [e = *entry] { return e.read(); });
      if (!read) return core::keychain_timeout_text(read.error());
      if (!*read) return read->error().message;
      // Three layers are peeled off `read`: the call itself may time out, the keychain may report
      // an error, and the entry may simply be absent. Only the last is normal, and it moves on to
      // the next id.
      if (!**read) continue;  // nothing in the keychain either
      auto put = core::put_profile_secret(name, ***read);
      if (!put) return core::profile_error_text(put.error());
      at_point(SealPoint::AfterSecretStored);
    }
    // The map holds the copy now: the keychain's may go.
    auto removed = core::keychain_call<Result<bool>>("kavri.s3", [e = *entry] { return e.remove(); });
    if (!removed) return core::keychain_timeout_text(removed.error());
    if (!*removed) return removed->error().message;
  }
  return std::nullopt;
}

// Follows the same copy-then-delete order as the integrations. A seed found in neither place
// counts as success; one already in the map is not read again, only deleted from its old place.
std::optional<std::string> migrate_seed() {
  if (!key_active()) return std::string("no profile key held");
  SecretsLock lock;
  if (!lock.held) return lock.held.error().message;
  auto in_map = core::get_profile_secret("tag:ed25519-seed");
  if (!in_map) return core::profile_error_text(in_map.error());
  if (!*in_map) {
    auto seed = core::read_identity_seed_keychain();
    if (!seed) return seed.error().message;
    if (!*seed) return std::nullopt;
    auto put = core::put_profile_secret("tag:ed25519-seed", **seed);
    if (!put) return core::profile_error_text(put.error());
    at_point(SealPoint::AfterSecretStored);
  }
  auto del = core::tag_seed_delete();
  if (!del) return del.error().message;
  return std::nullopt;
}

// Appends the regular files directly inside `dir`, without descending. A missing or unreadable
// directory adds nothing, and an error midway ends the listing with what was found so far.
void list_regular(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st;
    if (it->is_regular_file(st) && !st) out.push_back(it->path());
  }
}

// Failures are logged, not returned, so the caller cannot tell a partial pass from a full one. A
// file that cannot be read costs only itself, while a failed write ends the whole pass.
void reseal() {
  static constexpr std::string_view kPrefix = "reseal: ";
  if (!key_active()) return print(kPrefix, core::kProfileLockedText);
  auto dir = core::user_state_dir();
  if (!dir) return print(kPrefix, dir.error().message);
  std::vector<fs::path> paths;
  for (const char* f : {"gui_settings.json", "s3_profiles.json", "tag_pins.json", "chat_prefs.json",
                        "cloud_uploads.json"})
    paths.push_back(*dir / f);
  list_regular(*dir / "s3_multipart", paths);
  list_regular(*dir / "diagnostics", paths);
  for (const auto& p : paths) {
    auto r = core::reseal_profile_file(p);
    using K = core::ResealOutcome::Kind;
    if (r.kind == K::ReadFailed) {
      print("", fmt::format("reseal {}: {}", p.string(), core::profile_error_text(r.error)));
    } else if (r.kind == K::WriteFailed) {
      return print(kPrefix, core::profile_error_text(r.error));
    }
  }
}

}  // namespace

void set_integration_ids_reader(IntegrationIds reader) {
  std::lock_guard lk(g_ids_mutex);
  g_ids_reader = std::move(reader);
}

void set_seal_point_hook(std::function<void(SealPoint)> hook) {
  std::lock_guard lk(g_ids_mutex);
  g_point_hook = std::move(hook);
}

// The only failure returned is a missing profile key. Whatever goes wrong after the unlock is
// logged and the later steps still run, so a keychain that refuses a secret does not keep the
// files from being resealed.
Result<void> seal_profile_task(SealInputs in) {
  // 1-2. Unlock, and only go on with a key.
  core::unlock_profile(in.account, std::span<const std::uint8_t, 32>(in.key), in.gen);
  // Wiped before the check below, so that this copy of the key is also cleared on the early
  // return.
  core::wipe_key32(in.key);
  if (!key_active()) return fail("could not derive the profile key (device salt)");
  // 3-4. The marker before any file is resealed, then the plaintext meta.
  if (auto m = core::write_seal_marker(in.gen, in.signal_url); !m)
    print("seal marker: ", core::profile_error_text(m.error()));
  core::write_profile_meta(in.signal_url);
  at_point(SealPoint::AfterMarker);
  // 5-6. Secrets out of the keychain.
  if (auto msg = migrate_integrations()) print("secrets migration: ", *msg);
  if (auto msg = migrate_seed()) print("seed migration: ", *msg);
  // 7. Every plaintext file sealed.
  reseal();
  return {};
}

}  // namespace kavri::gui
