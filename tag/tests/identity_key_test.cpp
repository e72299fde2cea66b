// The identity public key of the account against a real Secret Service: a private D-Bus
// session with gnome-keyring-daemon, in a child process per scenario.
#include "kavri/tag/tasks.hpp"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include <kavri/core/base64.hpp>
#include <kavri/core/identity.hpp>
#include <kavri/core/seed.hpp>
#include <kavri/core/userdirs.hpp>
#include <kavri/test/private_session.hpp>

namespace kavri::tag {
namespace {

TEST(IdentityKey, Base64OfTheEd25519KeyOfTheAccountSeed) {
  test::run_in_child([] {
    test::PrivateSession session(true);
    ASSERT_TRUE(session.ready());
    auto root = session.dir() / "config";
    ::setenv("KAVRI_CONFIG_ROOT", root.c_str(), 1);
    core::set_current_user("user-key");
    auto key = identity_pubkey_job();
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(key->size(), 44u);
    EXPECT_TRUE(key->ends_with("="));
    auto seed = core::load_identity_seed();
    ASSERT_TRUE(seed) << seed.error().message;
    EXPECT_EQ(*key, core::base64_encode(core::identity_public_key(*seed)));
    EXPECT_EQ(identity_pubkey_job().value(), *key) << "the same seed every time";
  });
}

}  // namespace
}  // namespace kavri::tag
