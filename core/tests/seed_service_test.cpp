// The seed store and the adoption against a real Secret Service: each scenario runs in a child
// process with its own D-Bus session bus and gnome-keyring-daemon unlocked with a password on
// stdin (the D-Bus client keeps one session bus per process, hence a child per scenario).
#include <kavri/core/keychain.hpp>
#include <kavri/core/seed.hpp>
#include <kavri/core/userdirs.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kavri/test/private_session.hpp>
#include <kavri/test/temp_dir.hpp>

namespace kavri::core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::PrivateSession;
using test::run_in_child;

// An unsealed profile of account "alice": the seed lives in the keychain.
class UnsealedProfile final : public SeedProfile {
 public:
  bool key_held() override { return false; }
  bool is_sealed() override { return false; }
  std::optional<std::string> current_account_folder() override { return std::string("alice"); }
  Result<std::optional<std::string>> get_secret(std::string_view) override { return fail("not sealed"); }
  Result<void> put_secret(std::string_view, std::string_view) override { return fail("not sealed"); }
  Result<void> remove_secret(std::string_view) override { return fail("not sealed"); }
};

std::optional<std::string> keychain_text(const std::string& account) {
  auto entry = KeychainEntry::open("kavri.id", account);
  if (!entry) return std::nullopt;
  auto r = entry->read();
  if (!r) return std::nullopt;
  return *r;
}

TEST(SeedSecretService, LoadMintsOnceAndKeepsTheSeed) {
  run_in_child([] {
    PrivateSession session(true);
    ASSERT_TRUE(session.ready());
    UnsealedProfile profile;
    ProfileSeedStore store(profile, system_seed_keychain());
    auto first = load_identity_seed(store);
    ASSERT_TRUE(first) << first.error().message;
    const auto text = keychain_text("ed25519-seed.alice");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, base64_encode(*first));
    auto second = load_identity_seed(store);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(*second, *first);

    ASSERT_TRUE(store.delete_identity_seed());
    EXPECT_FALSE(keychain_text("ed25519-seed.alice"));
    EXPECT_TRUE(store.tag_seed_delete()) << "deleting an absent item succeeds";
  });
}

TEST(SeedSecretService, AdoptionMovesTheLegacySeed) {
  run_in_child([] {
    PrivateSession session(true);
    ASSERT_TRUE(session.ready());
    test::TempDir tmp("seed-root");
    const fs::path root = tmp.path;
    setenv("KAVRI_CONFIG_ROOT", root.c_str(), 1);
    auto legacy = KeychainEntry::open("kavri.id", "ed25519-seed");
    ASSERT_TRUE(legacy);
    ASSERT_TRUE(legacy->write("nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A="));

    adopt_legacy_profile("alice");
    EXPECT_EQ(legacy_seed_state(), LegacySeedState::Finished);
    EXPECT_EQ(current_user_id(), "alice");
    EXPECT_EQ(keychain_text("ed25519-seed.alice"), "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=");
    EXPECT_FALSE(keychain_text("ed25519-seed"));
    EXPECT_TRUE(fs::exists(root / "users" / ".adopted"));

    UnsealedProfile profile;
    ProfileSeedStore store(profile, system_seed_keychain());
    auto seed = load_identity_seed(store);
    ASSERT_TRUE(seed) << seed.error().message;
    EXPECT_EQ(base64_encode(*seed), "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=");
  });
}

TEST(SeedSecretService, NoSecretServiceNeverMints) {
  run_in_child([] {
    PrivateSession session(false);
    ASSERT_TRUE(session.ready());
    UnsealedProfile profile;
    ProfileSeedStore store(profile, system_seed_keychain());
    auto r = load_identity_seed(store);
    ASSERT_FALSE(r) << "a missing keychain must not read as an absent seed";
    EXPECT_TRUE(r.error().message.starts_with("keychain read: ")) << r.error().message;
  });
}

TEST(SeedSecretService, StalledKeychainFailsTheAdoptionAndTheStoreRefuses) {
  run_in_child([] {
    setenv("KAVRI_KEYCHAIN_TIMEOUT_MS", "500", 1);
    PrivateSession session(true);
    ASSERT_TRUE(session.ready());
    test::TempDir tmp("seed-root");
    const fs::path root = tmp.path;
    setenv("KAVRI_CONFIG_ROOT", root.c_str(), 1);
    session.stall_keyring();
    adopt_legacy_profile("alice");
    EXPECT_EQ(legacy_seed_state(), LegacySeedState::Failed);
    session.resume_keyring();
    UnsealedProfile profile;
    ProfileSeedStore store(profile, system_seed_keychain());
    // The hung access returns after the resume; then the absent item is refused, not minted.
    Result<Bytes32> r = fail("not run");
    for (int i = 0; i < 100; ++i) {
      r = load_identity_seed(store);
      if (!r && r.error().message.find("did not answer") != std::string::npos) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      break;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("the identity-seed migration could not finish")) << r.error().message;
    EXPECT_FALSE(keychain_text("ed25519-seed.alice"));
  });
}

}  // namespace
}  // namespace kavri::core
