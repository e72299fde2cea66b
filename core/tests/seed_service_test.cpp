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
    char tmpl[] = "/tmp/kavri-seed-root-XXXXXX";
    const fs::path root = mkdtemp(tmpl);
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
    std::error_code ec;
    fs::remove_all(root, ec);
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
    char tmpl[] = "/tmp/kavri-seed-root-XXXXXX";
    const fs::path root = mkdtemp(tmpl);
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
    std::error_code ec;
    fs::remove_all(root, ec);
  });
}

}  // namespace
}  // namespace kavri::core
