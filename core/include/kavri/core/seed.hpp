// Identity seed storage and the adoption of pre-account profiles.
//
// The tag identity of a signed-in user is an Ed25519 key whose 32-byte seed must survive
// restarts and must never be lost or silently replaced: the tag service and the peers' pins
// know the user by its public key. The seed (as 44 characters of base64) lives in the sealed
// profile as the secret "tag:ed25519-seed" while the profile key is held, else in the keychain
// (service "kavri.id", account "ed25519-seed." + the account's folder name). A read error is
// never taken for "absent", so a new identity is minted only over a store that is known empty.
//
// Adoption moves what installations from before per-account folders kept in the
// configuration root (settings and state files, the seed under keychain account
// "ed25519-seed") into the account taking over.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <kavri/core/identity.hpp>
#include <kavri/core/keychain.hpp>
#include <kavri/runtime/result.hpp>

namespace kavri::core {

inline constexpr std::string_view kIdentitySeedSecretName = "tag:ed25519-seed";
inline constexpr std::string_view kLegacySeedAccount = "ed25519-seed";
inline constexpr std::string_view kIdentitySeedAccountPrefix = "ed25519-seed.";

// One keychain entry as the seed code uses it: blocking accesses, run through keychain_call.
class SeedKeychainItem {
 public:
  virtual ~SeedKeychainItem() = default;
  // The text, nullopt when the entry does not exist, or the client's error text.
  virtual KeychainRead read() = 0;
  // Stores value, replacing any old one; or the client's error text.
  virtual KeychainDone write(std::string_view value) = 0;
  // Deletes the entry: true when it existed, false when absent; or the client's error text.
  virtual Result<bool> remove() = 0;
};

// The keychain client behind the seed code: makes entry handles.
class SeedKeychainClient {
 public:
  virtual ~SeedKeychainClient() = default;
  virtual Result<std::shared_ptr<SeedKeychainItem>> open(std::string service, std::string account) = 0;
};

// The desktop keychain (Secret Service), through KeychainEntry.
SeedKeychainClient& system_seed_keychain();

// What the seed store needs of the signed-in account's profile.
class SeedProfile {
 public:
  virtual ~SeedProfile() = default;
  // True when the profile key of the current account is held.
  virtual bool key_held() = 0;
  // True when the current account's folder is marked sealed.
  virtual bool is_sealed() = 0;
  // The folder name of the signed-in account (user_dir_name of its id), nullopt when signed out.
  virtual std::optional<std::string> current_account_folder() = 0;
  // Named secrets of the sealed profile; errors carry the profile error's text.
  virtual Result<std::optional<std::string>> get_secret(std::string_view name) = 0;
  virtual Result<void> put_secret(std::string_view name, std::string_view value) = 0;
  // Absent counts as done.
  virtual Result<void> remove_secret(std::string_view name) = 0;
};

// Where the seed store reads and writes the seed.
class IdentitySeedStore {
 public:
  virtual ~IdentitySeedStore() = default;
  // The stored base64 text, nullopt when known absent, or an error text.
  virtual Result<std::optional<std::string>> read_identity_seed() = 0;
  virtual Result<void> write_identity_seed(std::string_view text) = 0;
  virtual Result<void> delete_identity_seed() = 0;
};

// The store: the profile secret while the key is held, else the keychain item; neither while
// the profile is sealed and its key is not held.
class ProfileSeedStore final : public IdentitySeedStore {
 public:
  ProfileSeedStore(SeedProfile& profile, SeedKeychainClient& keychain) : profile_(profile), keychain_(keychain) {}

  Result<std::optional<std::string>> read_identity_seed() override;
  Result<void> write_identity_seed(std::string_view text) override;
  Result<void> delete_identity_seed() override;

  // The keychain item of the current account.
  Result<std::shared_ptr<SeedKeychainItem>> identity_seed_entry();
  // The keychain's text or absent; absent after a failed seed adoption is an error.
  Result<std::optional<std::string>> read_identity_seed_keychain();
  // Deletes the keychain item; an absent item counts as done.
  Result<void> tag_seed_delete();

 private:
  SeedProfile& profile_;
  SeedKeychainClient& keychain_;
};

// The signed-in account's profile (profile key, sealed marker, profile secrets).
SeedProfile& system_seed_profile();
// The store over the account's profile and the desktop keychain.
ProfileSeedStore& identity_seed_store();

// Reads the seed, or on a store known to be empty creates one from the secure random source
// and stores it. Never mints on a read error; the stored text is trimmed of Unicode white
// space and must be canonical base64 of 32 bytes.
Result<Bytes32> load_identity_seed(IdentitySeedStore& store);
// The same three over identity_seed_store(): load_identity_seed for the shell and the tag
// tasks, the other two for the task that moves the seed into a newly sealed profile.
Result<Bytes32> load_identity_seed();
Result<std::optional<std::string>> read_identity_seed_keychain();
Result<void> tag_seed_delete();

// "keychain <word>: <timeout text>\n" and the hint that a permission dialog is unanswered.
std::string seed_timeout_message(std::string_view op_word, const KeychainTimeout& timeout);

// Whether moving the pre-account seed to the per-account item has run in this process.
enum class LegacySeedState : int { NotRun = 0, Finished = 1, Failed = 2 };
LegacySeedState legacy_seed_state();

// Makes the account (trimmed of Unicode white space; empty: nobody) the current user and moves
// the legacy files and folders into its folder once per installation (marker "users/.adopted")
// and the legacy keychain seed to its keychain item once per process. Failures are printed on
// standard error and otherwise ignored.
void adopt_legacy_profile(std::string_view account_id, SeedKeychainClient& keychain);
void adopt_legacy_profile(std::string_view account_id);

namespace detail {
// Tests only: the state normally never goes back once set.
void set_legacy_seed_state_for_tests(LegacySeedState state);
}  // namespace detail

}  // namespace kavri::core
