/*
 * Builds a throwaway desktop session: a temporary directory, a bus configuration in it,
 * environment variables that point there, then a bus daemon and, where asked, a keyring daemon.
 * The order matters, since the daemons inherit the environment and the keyring needs the bus
 * socket. Other methods signal the keyring by its pid or call it over a connection of their own.
 * The destructor kills both daemons before it removes the directory.
 */
#include "kavri/test/private_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace kavri::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Returns the child's pid, or -1 when the pipe or the fork fails. A program that cannot be started
// still yields a pid; its child then ends with status 127. The child's output goes to /dev/null.
pid_t spawn(const std::vector<std::string>& argv, const std::string* input) {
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
    // Closing the write end gives the child end of file on stdin, which marks the input as
    // complete. The child closed its own copy for the same reason.
    close(in[0]);
    if (pid > 0) (void)!write(in[1], input->data(), input->size());
    close(in[1]);
  }
  return pid;
}

namespace {

// Asks the bus daemon, not the named service, so a stopped keyring still counts as the owner. Any
// error, or no answer within 2 s, reads as false.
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

}  // namespace

PrivateSession::PrivateSession(bool with_keyring) {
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
  // Set before the daemons start, because they inherit these variables.
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  setenv("HOME", dir_.c_str(), 1);
  // Without forking, the pid stays the daemon's own, so the destructor kills the right process.
  bus_ = spawn({"dbus-daemon", "--config-file=" + conf.string(), "--nofork", "--nopidfile"});
  // Waits up to about 5 s (500 times 10 ms) and then goes on regardless; callers learn the outcome
  // from ready().
  for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
  if (!with_keyring) return;
  const std::string password = "kavri-test-password";
  keyring_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, &password);
  for (int i = 0; i < 500 && !name_has_owner(address_, "org.freedesktop.secrets"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
}

bool PrivateSession::ready() const {
  return fs::exists(dir_ / "bus") && (keyring_ == 0 || name_has_owner(address_, "org.freedesktop.secrets"));
}

// Needs a session built with the keyring: with `keyring_` at 0, kill would signal the caller's
// whole process group.
void PrivateSession::stall_keyring() { kill(keyring_, SIGSTOP); }
void PrivateSession::resume_keyring() { kill(keyring_, SIGCONT); }

bool PrivateSession::lock_keyring() {
  GError* err = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!c) {
    g_clear_error(&err);
    return false;
  }
  bool locked = false;
  GVariant* alias = g_dbus_connection_call_sync(c, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                "org.freedesktop.Secret.Service", "ReadAlias",
                                                g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (alias) {
    const gchar* path = nullptr;
    // "&o" borrows the string from `alias`, so `alias` must live until the Lock call has used the
    // path.
    g_variant_get(alias, "(&o)", &path);
    const gchar* paths[] = {path, nullptr};
    GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                              "org.freedesktop.Secret.Service", "Lock",
                                              g_variant_new("(^ao)", paths), G_VARIANT_TYPE("(aoo)"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (r) {
      locked = true;
      g_variant_unref(r);
    }
    g_variant_unref(alias);
  }
  g_clear_error(&err);
  g_object_unref(c);
  return locked;
}

PrivateSession::~PrivateSession() {
  // Closing the bus must not end this process.
  if (GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    // GIO's shared session connection ends the process by default when its bus goes away, so this
    // must come before the kills below.
    g_dbus_connection_set_exit_on_close(c, FALSE);
  }
  // Skips 0 (never started) and -1 (failed to start), which kill would take for groups of
  // processes. Waiting reaps each daemon, so neither still writes to the directory when it is
  // removed.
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

void run_in_child(const std::function<void()>& body) {
  // Output still buffered at the fork would otherwise be printed by both processes.
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    unsetenv("KAVRI_KEYCHAIN_TIMEOUT_MS");
    body();
    fflush(stdout);
    // Leaves without the parent's exit handlers or the rest of its test run, hence the flush by
    // hand. Failures recorded before the fork count too, as the child inherits them.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "scenario failed in the child process (see above)";
}

}  // namespace kavri::test
