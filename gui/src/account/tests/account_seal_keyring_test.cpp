// The sealing job against the real keychain (gnome-keyring on a private bus): the identity
// seed moves from the keychain into the sealed secrets map, and a job stopped after the
// marker or between the map write and the keychain delete loses nothing: the next run
// finishes the move and seals the files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>
#include <map>
#include <vector>

#include <kavri/core/keychain.hpp>
#include <kavri/core/profile_files.hpp>
#include <kavri/core/profile_key.hpp>
#include <kavri/core/secrets.hpp>
#include <kavri/core/seed.hpp>
#include <kavri/core/userdirs.hpp>
#include <kavri/test/private_session.hpp>
#include <kavri/test/temp_dir.hpp>

#include "account/account_tasks.hpp"

namespace kavri::gui {
namespace {

namespace fs = std::filesystem;

using test::slurp;

struct Stopped : std::runtime_error {
  Stopped() : std::runtime_error("stopped") {}
};

// Runs the job and stops it at `point`, as a crash there would (nothing after it runs).
void run_until(SealInputs in, SealPoint point) {
  set_seal_point_hook([point](SealPoint p) {
    if (p == point) throw Stopped();
  });
  EXPECT_THROW((void)seal_profile_task(in), Stopped);
  set_seal_point_hook({});
}

// Runs `body` in a child process with a keychain of its own (a private session bus with its
// gnome-keyring), the configuration root inside it and `user` signed in; afterwards no profile
// key is held and nobody is signed in.
void with_private_keychain(const std::string& user, const std::function<void(test::PrivateSession&)>& body) {
  test::run_in_child([&] {
    test::PrivateSession session(true);
    ASSERT_TRUE(session.ready());
    ::setenv("KAVRI_CONFIG_ROOT", (session.dir() / "config").c_str(), 1);
    core::set_current_user(user);
    body(session);
    core::clear_profile_key();
    core::set_current_user(std::nullopt);
  });
}

TEST(SealKeyring, AStoppedJobLosesNoSecretAndTheNextRunFinishes) {
  with_private_keychain("user-1", [](test::PrivateSession&) {
    const fs::path dir = core::user_state_dir().value();
    // Before sealing: the seed lives in the keychain, the files are plaintext.
    auto seed = core::load_identity_seed();
    ASSERT_TRUE(seed) << seed.error().message;
    auto in_keychain = core::read_identity_seed_keychain();
    ASSERT_TRUE(in_keychain && *in_keychain) << "a fresh seed is kept in the keychain";
    const std::string seed_text = **in_keychain;
    fs::create_directories(dir);
    std::ofstream(dir / "chat_prefs.json") << R"({"muted":[]})";

    std::array<std::uint8_t, 32> key{};
    key.fill(3);
    SealInputs in{"user-1", "ws://127.0.0.1:9/ws", key, 1};

    // 1. Stopped after the marker: sealed and locked once the key is gone, the file plaintext.
    run_until(in, SealPoint::AfterMarker);
    EXPECT_TRUE(core::profile_is_sealed());
    EXPECT_FALSE(slurp(dir / "chat_prefs.json").starts_with("KVP1"));
    core::clear_profile_key();
    EXPECT_FALSE(core::read_profile_file(dir / "chat_prefs.json")) << "locked until the key is fetched again";
    EXPECT_TRUE(core::read_identity_seed_keychain().value()) << "the seed has not moved yet";

    // 2. Stopped between the map write and the keychain delete: both copies exist.
    run_until(in, SealPoint::AfterSecretStored);
    auto in_map = core::get_profile_secret("tag:ed25519-seed");
    ASSERT_TRUE(in_map && *in_map);
    EXPECT_EQ(**in_map, seed_text);
    EXPECT_TRUE(core::read_identity_seed_keychain().value()) << "the keychain copy is deleted only after the map holds it";

    // 3. The next run finishes: keychain copy gone, map copy kept, files sealed.
    ASSERT_TRUE(seal_profile_task(in));
    EXPECT_FALSE(core::read_identity_seed_keychain().value());
    in_map = core::get_profile_secret("tag:ed25519-seed");
    ASSERT_TRUE(in_map && *in_map);
    EXPECT_EQ(**in_map, seed_text);
    EXPECT_TRUE(slurp(dir / "chat_prefs.json").starts_with("KVP1"));
    auto again = core::load_identity_seed();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *seed) << "the same identity after the move";
  });
}

// Two storage integrations keep their secrets in the keychain. The job copies each into the
// sealed map before deleting the keychain's copy; the second delete gets no answer (the
// keyring daemon is stopped right after that secret reached the map), so it fails at the
// keychain deadline. Nothing is lost: both secrets are in the map, the failure is reported,
// and once the keychain answers again the next run leaves no copy behind in it.
TEST(SealKeyring, StorageSecretsMoveAndAnUnansweredDeleteLosesNothing) {
  with_private_keychain("user-2", [](test::PrivateSession& session) {
    const std::vector<std::string> ids = {"store-a", "store-b"};
    const std::map<std::string, std::string> secret = {{"store-a", R"({"secret":"alpha-1"})"},
                                                      {"store-b", R"({"secret":"beta-2"})"}};
    for (const auto& id : ids) {
      auto e = core::KeychainEntry::open("kavri.s3", id);
      ASSERT_TRUE(e);
      ASSERT_TRUE(e->write(secret.at(id)));
    }
    auto in_keychain = [](const std::string& id) {
      auto e = core::KeychainEntry::open("kavri.s3", id);
      auto r = core::keychain_call<core::KeychainRead>("kavri.s3", [e = *e] { return e.read(); });
      EXPECT_TRUE(r && *r) << id;
      return r && *r && **r;
    };
    set_integration_ids_reader([ids]() -> Result<std::vector<std::string>> { return ids; });
    int stored = 0;
    set_seal_point_hook([&](SealPoint p) {
      if (p == SealPoint::AfterSecretStored && ++stored == 2) session.stall_keyring();
    });
    std::array<std::uint8_t, 32> key{};
    key.fill(5);
    SealInputs in{"user-2", "ws://127.0.0.1:9/ws", key, 1};

    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(seal_profile_task(in));
    const std::string said = ::testing::internal::GetCapturedStderr();
    set_seal_point_hook({});
    EXPECT_NE(said.find("kavri: secrets migration: the OS secret store (kavri.s3) did not answer within"),
              std::string::npos)
        << said;
    for (const auto& id : ids) {
      auto m = core::get_profile_secret("s3:" + id);
      ASSERT_TRUE(m && *m) << id << ": in the map before its keychain copy is touched";
      EXPECT_EQ(**m, secret.at(id));
    }

    // The keychain answers again once the stopped call is through; then the next run.
    session.resume_keyring();
    bool answering = false;
    for (int i = 0; i < 300 && !answering; ++i) {
      auto e = core::KeychainEntry::open("kavri.s3", "store-b");
      auto r = core::keychain_call<core::KeychainRead>("kavri.s3", [e = *e] { return e.read(); });
      answering = r.has_value();
      if (!answering) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(answering);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(seal_profile_task(in));
    const std::string again = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(again.find("secrets migration"), std::string::npos) << again;
    for (const auto& id : ids) {
      EXPECT_FALSE(in_keychain(id)) << id << ": no copy left in the keychain";
      auto m = core::get_profile_secret("s3:" + id);
      ASSERT_TRUE(m && *m) << id;
      EXPECT_EQ(**m, secret.at(id));
    }
    set_integration_ids_reader({});
  });
}

}  // namespace
}  // namespace kavri::gui
