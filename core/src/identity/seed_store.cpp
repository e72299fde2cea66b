// Identity seed store: the sealed profile secret or the keychain item of the signed-in
// account, chosen by the profile state, and load_identity_seed on top. Every keychain access
// runs through keychain_call so a hung keychain costs at most its deadline.
#include <kavri/core/seed.hpp>

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "kavri/runtime/text.hpp"

namespace kavri::core {

namespace {

constexpr std::string_view kNeedsAccount = "vazaviru identity needs a signed-in account";
constexpr std::string_view kLockedRead =
    "profile is locked — the vazaviru identity is unavailable until the profile key comes back";
constexpr std::string_view kLockedWrite = "profile is locked — cannot store the vazaviru identity";
constexpr std::string_view kAdoptionFailedRefusal =
    "the identity-seed migration could not finish (the OS keychain did not answer), so an absent key "
    "cannot be told from an unreadable one. Refusing to mint a new identity — allow the \"kavri.id\" "
    "keychain item and restart kavri.";
constexpr std::string_view kTimeoutHint =
    "On Linux this usually means the login keyring is locked, or no Secret Service (gnome-keyring, "
    "KWallet) is running: unlock or start it, then restart kavri — do NOT delete the \"kavri.id\" entry: "
    "it holds the only copy of this device's vazaviru identity key.";

// Draws n bytes from the kernel's random source; a failure creates nothing.
Result<void> os_random(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("identity seed: secure random source failed: {}", std::strerror(errno));
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace

std::string seed_timeout_message(std::string_view op_word, const KeychainTimeout& timeout) {
  return fmt::format(
      "keychain {}: {}\nThe OS keychain is waiting on a permission dialog nobody answered. {} Until then "
      "vazaviru is unavailable and transfers verify by SAS, which is the stricter check.",
      op_word, keychain_timeout_text(timeout), kTimeoutHint);
}

Result<std::shared_ptr<SeedKeychainItem>> ProfileSeedStore::identity_seed_entry() {
  const std::optional<std::string> folder = profile_.current_account_folder();
  if (!folder) return fail("{}", kNeedsAccount);
  auto item = keychain_.open(std::string(kIdentityKeychainService),
                             fmt::format("{}{}", kIdentitySeedAccountPrefix, *folder));
  if (!item) return fail("keychain open: {}", item.error().message);
  return std::move(*item);
}

Result<std::optional<std::string>> ProfileSeedStore::read_identity_seed_keychain() {
  auto item = KAVRI_TRY(identity_seed_entry());
  auto r = keychain_call<KeychainRead>(kIdentityKeychainService, [item]() -> KeychainRead {
    auto v = item->read();
    if (!v) return fail("keychain read: {}", v.error().message);
    return v;
  });
  if (!r) return fail("{}", seed_timeout_message("read", r.error()));
  KeychainRead read = std::move(*r);
  if (!read) return fail(std::move(read.error()));
  if (*read) return read;
  if (legacy_seed_state() == LegacySeedState::Failed) return fail("{}", kAdoptionFailedRefusal);
  return std::optional<std::string>();
}

Result<void> ProfileSeedStore::tag_seed_delete() {
  auto item = KAVRI_TRY(identity_seed_entry());
  auto r = keychain_call<KeychainDone>(kIdentityKeychainService, [item]() -> KeychainDone {
    auto gone = item->remove();
    if (!gone) return fail("keychain delete: {}", gone.error().message);
    return {};
  });
  if (!r) return fail("{}", seed_timeout_message("delete", r.error()));
  return std::move(*r);
}

Result<std::optional<std::string>> ProfileSeedStore::read_identity_seed() {
  if (profile_.key_held()) {
    auto v = KAVRI_TRY(profile_.get_secret(kIdentitySeedSecretName));
    if (v) return v;
    return read_identity_seed_keychain();
  }
  if (profile_.is_sealed()) return fail("{}", kLockedRead);
  return read_identity_seed_keychain();
}

Result<void> ProfileSeedStore::write_identity_seed(std::string_view text) {
  if (profile_.key_held()) return profile_.put_secret(kIdentitySeedSecretName, text);
  if (profile_.is_sealed()) return fail("{}", kLockedWrite);
  auto item = KAVRI_TRY(identity_seed_entry());
  auto r = keychain_call<KeychainDone>(kIdentityKeychainService,
                                       [item, value = std::string(text)]() mutable -> KeychainDone {
                                         auto done = item->write(value);
                                         sodium_memzero(value.data(), value.size());
                                         if (!done) return fail("keychain write: {}", done.error().message);
                                         return {};
                                       });
  if (!r) return fail("{}", seed_timeout_message("write", r.error()));
  return std::move(*r);
}

Result<void> ProfileSeedStore::delete_identity_seed() {
  std::optional<Result<void>> profile_outcome;
  if (profile_.key_held()) profile_outcome = profile_.remove_secret(kIdentitySeedSecretName);
  auto keychain_outcome = tag_seed_delete();
  if (!keychain_outcome) return keychain_outcome;
  if (profile_outcome) return std::move(*profile_outcome);
  return {};
}

Result<Bytes32> load_identity_seed(IdentitySeedStore& store) {
  // The GUI thread and the tag tasks may load at the same time: without this, two callers
  // that both read "absent" would each mint a seed and the second write would silently
  // replace the first caller's identity.
  static std::mutex load_lock;
  std::lock_guard guard(load_lock);
  auto stored = KAVRI_TRY(store.read_identity_seed());
  if (!stored) {
    Bytes32 seed{};
    KAVRI_TRY(os_random(seed.data(), seed.size()));
    std::string text = base64_encode(seed);
    auto written = store.write_identity_seed(text);
    sodium_memzero(text.data(), text.size());
    if (!written) {
      sodium_memzero(seed.data(), seed.size());
      return fail(std::move(written.error()));
    }
    return seed;
  }

  auto decoded = base64_decode_canonical(runtime::trim_unicode_space(*stored));
  sodium_memzero(stored->data(), stored->size());
  if (!decoded) return fail("stored identity seed is not valid base64: {}", decoded.error().message);
  if (decoded->size() != 32) {
    const std::size_t n = decoded->size();
    sodium_memzero(decoded->data(), decoded->size());
    return fail("stored identity seed has the wrong length ({} bytes, want 32)", n);
  }
  Bytes32 seed{};
  std::copy(decoded->begin(), decoded->end(), seed.begin());
  sodium_memzero(decoded->data(), decoded->size());
  return seed;
}

}  // namespace kavri::core
