// The keychain against a real Secret Service: each scenario runs in a child process with its
// own D-Bus session bus (dbus-daemon) and, where asked, gnome-keyring-daemon unlocked with a
// password on stdin. A stopped (SIGSTOP) keyring daemon stands in for a keychain that never
// answers. The D-Bus client keeps one session bus per process, hence a child per scenario.
#include <kavri/core/keychain.hpp>
#include <kavri/core/token_store.hpp>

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
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kavri/test/private_session.hpp>

namespace kavri::core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::PrivateSession;
using test::run_in_child;

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

TEST(SecretService, TokenStoreReadWriteDelete) {
  run_in_child([] {
    PrivateSession session(true);
    ASSERT_TRUE(session.ready());
    auto store = token_store();

    auto absent = store->read("tokens");
    ASSERT_TRUE(absent.has_value()) << absent.error().message;
    EXPECT_FALSE(absent->has_value());

    ASSERT_TRUE(store->write("tokens", R"({"access":"a1"})").has_value());
    ASSERT_TRUE(store->write("store-probe", "probe").has_value());
    auto got = store->read("tokens");
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(**got, R"({"access":"a1"})");

    // Replacing keeps one entry with the new value; accounts do not see each other.
    ASSERT_TRUE(store->write("tokens", "second").has_value());
    EXPECT_EQ(store->read("tokens")->value(), "second");
    EXPECT_EQ(store->read("store-probe")->value(), "probe");

    ASSERT_TRUE(store->remove("tokens").has_value());
    auto gone = store->read("tokens");
    ASSERT_TRUE(gone.has_value());
    EXPECT_FALSE(gone->has_value());
    EXPECT_TRUE(store->remove("tokens").has_value()) << "deleting an absent entry succeeds";
    EXPECT_EQ(store->read("store-probe")->value(), "probe");
  });
}

TEST(SecretService, SeedOperationsKeepServicesApart) {
  run_in_child([] {
    PrivateSession session(true);
    ASSERT_TRUE(session.ready());
    auto entry = KeychainEntry::open("kavri.id", "ed25519-seed.alice");
    ASSERT_TRUE(entry.has_value());
    const std::string seed = "q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80=";
    auto w = keychain_call<KeychainDone>("kavri.id", seed_write_op(*entry, seed));
    ASSERT_TRUE(w && w->has_value());
    auto r = keychain_call<KeychainRead>("kavri.id", seed_read_op(*entry));
    ASSERT_TRUE(r && r->has_value() && r->value().has_value());
    EXPECT_EQ(r->value().value(), seed);

    // Same account name under the other service is a different entry.
    auto auth = token_store()->read("ed25519-seed.alice");
    ASSERT_TRUE(auth.has_value());
    EXPECT_FALSE(auth->has_value());

    auto d = keychain_call<KeychainDone>("kavri.id", seed_delete_op(*entry));
    ASSERT_TRUE(d && d->has_value());
    auto again = keychain_call<KeychainDone>("kavri.id", seed_delete_op(*entry));
    ASSERT_TRUE(again && again->has_value());
    auto after = keychain_call<KeychainRead>("kavri.id", seed_read_op(*entry));
    ASSERT_TRUE(after && after->has_value());
    EXPECT_FALSE(after->value().has_value());
  });
}

TEST(SecretService, NoSecretServiceIsAnErrorNotAbsent) {
  run_in_child([] {
    PrivateSession session(false);
    ASSERT_TRUE(session.ready());
    auto r = token_store()->read("tokens");
    ASSERT_FALSE(r.has_value()) << "a missing keychain must not read as an absent entry";
    EXPECT_TRUE(r.error().message.starts_with("keychain read: ")) << r.error().message;
    EXPECT_NE(r.error().message.find("\nNo usable OS keychain on this host."), std::string::npos);
    auto d = token_store()->remove("tokens");
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(d.error().message.starts_with("keychain delete: ")) << d.error().message;

    auto entry = KeychainEntry::open("kavri.id", "ed25519-seed.bob");
    ASSERT_TRUE(entry.has_value());
    auto seed = keychain_call<KeychainRead>("kavri.id", seed_read_op(*entry));
    ASSERT_TRUE(seed.has_value());
    ASSERT_FALSE(seed->has_value());
    EXPECT_TRUE(seed->error().message.starts_with("keychain read: ")) << seed->error().message;
  });
}

// A locked keyring answers a lookup with no value and no error (its unlock prompt cannot be
// shown): that must not read as "no stored sign-in" or "no seed", but as a locked keychain.
TEST(SecretService, LockedKeyringIsNotAnAbsentEntry) {
  run_in_child([] {
    PrivateSession session(true);
    ASSERT_TRUE(session.ready());
    auto store = token_store();
    ASSERT_TRUE(store->write("tokens", "kept").has_value());
    auto entry = KeychainEntry::open("kavri.id", "ed25519-seed.alice");
    ASSERT_TRUE(entry.has_value());
    auto w = keychain_call<KeychainDone>("kavri.id", seed_write_op(*entry, "seed"));
    ASSERT_TRUE(w && w->has_value());
    ASSERT_TRUE(session.lock_keyring());

    auto r = store->read("tokens");
    ASSERT_FALSE(r.has_value()) << "a locked keyring read as an absent entry";
    EXPECT_EQ(first_line(r.error().message), std::string("keychain read: ") + std::string(kKeychainLockedText));
    EXPECT_EQ(keychain_trouble_of(r.error().message), KeychainTrouble::Locked);
    auto seed = keychain_call<KeychainRead>("kavri.id", seed_read_op(*entry));
    ASSERT_TRUE(seed.has_value());
    ASSERT_FALSE(seed->has_value());
    EXPECT_EQ(keychain_trouble_of(seed->error().message), KeychainTrouble::Locked);

    // An entry that does not exist at all is still absent, locked keyring or not.
    auto none = store->read("store-probe");
    ASSERT_TRUE(none.has_value()) << none.error().message;
    EXPECT_FALSE(none->has_value());
  });
}

TEST(SecretService, StalledKeychainHitsTheDeadlineAndRecovers) {
  run_in_child([] {
    PrivateSession session(true);
    ASSERT_TRUE(session.ready());
    auto store = token_store();
    ASSERT_TRUE(store->write("tokens", "kept").has_value());

    session.stall_keyring();
    const auto start = std::chrono::steady_clock::now();
    auto r = store->read("tokens");
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    const std::string line = first_line(r.error().message);
    EXPECT_TRUE(line.starts_with("keychain read: the OS secret store (kavri.auth) did not answer within 3")) << line;
    EXPECT_TRUE(line.ends_with(" ms")) << line;
    EXPECT_EQ(line.find("earlier call"), std::string::npos) << line;
    EXPECT_NE(r.error().message.find("\nThe OS keychain is waiting on a permission dialog nobody answered. "),
              std::string::npos);
    EXPECT_EQ(keychain_trouble_of(r.error().message), KeychainTrouble::NoAnswer);
    EXPECT_GE(waited, 3000ms);
    // The hung access never ends while the keyring is stopped; the bus's own timeout is 25 s.
    EXPECT_LT(waited, 20000ms) << "the caller must not wait for the hung access";

    // The hung worker still holds the gate: the next call fails at once with the note.
    auto again = store->read("tokens");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(first_line(again.error().message),
              "keychain read: the OS secret store (kavri.auth) did not answer within 0 ms (an earlier call is "
              "still waiting on it)");

    // Once the keychain answers, the late result is dropped and calls work again.
    session.resume_keyring();
    bool recovered = false;
    for (int i = 0; i < 300 && !recovered; ++i) {
      auto next = store->read("tokens");
      if (next.has_value()) {
        ASSERT_TRUE(next->has_value());
        EXPECT_EQ(next->value(), "kept");
        recovered = true;
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
    EXPECT_TRUE(recovered);
  });
}

}  // namespace
}  // namespace kavri::core
