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

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace kavri::core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Starts a program whose death follows ours; stdin receives `input` when given.
pid_t spawn(const std::vector<std::string>& argv, const std::string* input = nullptr) {
  int in[2] = {-1, -1};
  if (input && pipe(in) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (input) {
      dup2(in[0], 0);
      close(in[0]);
      close(in[1]);
    }
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (input) {
    close(in[0]);
    if (pid > 0) (void)!write(in[1], input->data(), input->size());
    close(in[1]);
  }
  return pid;
}

bool name_has_owner(const std::string& address, const char* name) {
  GError* err = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!c) {
    g_clear_error(&err);
    return false;
  }
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  bool owned = false;
  if (r) {
    gboolean b = FALSE;
    g_variant_get(r, "(b)", &b);
    owned = b;
    g_variant_unref(r);
  }
  g_clear_error(&err);
  g_object_unref(c);
  return owned;
}

// A private session bus without service activation, optionally with the keyring daemon.
class PrivateSession {
 public:
  explicit PrivateSession(bool with_keyring) {
    char tmpl[] = "/tmp/kavri-keychain-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ / "run");
    chmod((dir_ / "run").c_str(), 0700);
    fs::create_directories(dir_ / "data");
    const std::string socket = (dir_ / "bus").string();
    address_ = "unix:path=" + socket;
    const fs::path conf = dir_ / "bus.conf";
    FILE* f = fopen(conf.c_str(), "w");
    fprintf(f,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>%s</listen>\n"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
            address_.c_str());
    fclose(f);
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("HOME", dir_.c_str(), 1);
    bus_ = spawn({"dbus-daemon", "--config-file=" + conf.string(), "--nofork", "--nopidfile"});
    for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
    if (!with_keyring) return;
    const std::string password = "kavri-test-password";
    keyring_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, &password);
    for (int i = 0; i < 500 && !name_has_owner(address_, "org.freedesktop.secrets"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }

  bool ready() const { return fs::exists(dir_ / "bus") && (keyring_ == 0 || name_has_owner(address_, "org.freedesktop.secrets")); }
  void stall_keyring() { kill(keyring_, SIGSTOP); }
  void resume_keyring() { kill(keyring_, SIGCONT); }

  ~PrivateSession() {
    // Closing the bus must not end this process.
    if (GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(c, FALSE);
    }
    for (pid_t p : {keyring_, bus_}) {
      if (p > 0) {
        kill(p, SIGCONT);
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
      }
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  fs::path dir_;
  std::string address_;
  pid_t bus_ = 0;
  pid_t keyring_ = 0;
};

// Runs body in a child process; its gtest failures are printed there and fail this test.
void run_in_child(const std::function<void()>& body) {
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    unsetenv("KAVRI_KEYCHAIN_TIMEOUT_MS");
    body();
    fflush(stdout);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "scenario failed in the child process (see above)";
}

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
    EXPECT_GE(waited, 3000ms);
    EXPECT_LT(waited, 4500ms) << "the caller must not wait for the hung access";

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
