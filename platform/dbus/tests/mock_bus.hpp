// A private session bus with python-dbusmock services for the D-Bus client tests: the
// services record every call, and the tests read those records over the bus.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "kavri/test/private_session.hpp"

namespace kavri::dbus::test {

class MockBus {
 public:
  // With `with_keyring`, gnome-keyring-daemon serves the Secret Service on the same bus.
  explicit MockBus(bool with_keyring = false);
  ~MockBus();

  // Starts `python3 -m dbusmock <args>` and returns once `name` is owned on the bus.
  pid_t start(const std::vector<std::string>& args, const std::string& name);
  // A stopped service stands in for one that never answers.
  void stall(pid_t service);

  // The recorded calls of `method` on the mock object at `path`: their arguments.
  std::vector<std::vector<sdbus::Variant>> calls(const std::string& name, const std::string& path,
                                                 const std::string& method);
  // Waits (bounded, generously) until at least `count` calls of `method` are recorded.
  std::vector<std::vector<sdbus::Variant>> wait_for_calls(const std::string& name, const std::string& path,
                                                          const std::string& method, std::size_t count);

  const std::filesystem::path& dir() const { return session_.dir(); }

 private:
  bool has_owner(const std::string& name);

  kavri::test::PrivateSession session_{false};
  std::unique_ptr<sdbus::IConnection> bus_;
  std::vector<pid_t> services_;
};

}  // namespace kavri::dbus::test
