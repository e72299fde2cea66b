// A private D-Bus session bus with, where asked, gnome-keyring-daemon unlocked by a password
// on stdin: a real Secret Service for tests, torn down with the fixture. The D-Bus client keeps
// one session bus per process, so each scenario runs in a child (`run_in_child`).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kavri::test {

// Starts a program whose death follows ours; stdin receives `input` when given.
pid_t spawn(const std::vector<std::string>& argv, const std::string* input = nullptr);

class PrivateSession {
 public:
  // Sets DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR, XDG_DATA_HOME and HOME to the private ones.
  explicit PrivateSession(bool with_keyring);
  ~PrivateSession();
  PrivateSession(const PrivateSession&) = delete;
  PrivateSession& operator=(const PrivateSession&) = delete;

  bool ready() const;
  // A stopped keyring daemon stands in for a keychain that never answers.
  void stall_keyring();
  void resume_keyring();
  // Locks the default collection, as a locked login keyring is; true when the keyring did.
  bool lock_keyring();
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::string address_;
  pid_t bus_ = 0;
  pid_t keyring_ = 0;
};

// Runs body in a child process; its gtest failures are printed there and fail this test.
// KAVRI_KEYCHAIN_TIMEOUT_MS is unset in the child.
void run_in_child(const std::function<void()>& body);

}  // namespace kavri::test
