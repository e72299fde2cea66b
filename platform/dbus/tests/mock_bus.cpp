/*
 * Runs python-dbusmock services on a private session bus and reads back the calls they recorded.
 * The constructor retries until its own connection works, start() spawns a service and polls until
 * its name is owned, and the query methods then ask that service over the same connection. The
 * list of process ids ties these together: start() adds to it, stall() accepts only its members,
 * and the destructor kills and reaps what is left.
 */
#include "mock_bus.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

namespace kavri::dbus::test {

using namespace std::chrono_literals;

namespace {
// Only a bound against a broken setup: the waits end as soon as their condition holds.
constexpr auto kSetupBound = 60s;
}  // namespace

// session_ is declared before bus_, so the session is set up before the first attempt to connect
// and outlives the connection on the way down.
MockBus::MockBus(bool with_keyring) : session_(with_keyring) {
  // The socket file appears before the daemon listens on it: connect until it answers.
  const auto until = std::chrono::steady_clock::now() + kSetupBound;
  while (!bus_) {
    try {
      bus_ = sdbus::createSessionBusConnection();
    } catch (const sdbus::Error&) {
      // Past the bound the last connection error goes to the caller, so a broken setup shows its
      // real cause.
      if (std::chrono::steady_clock::now() > until) throw;
      std::this_thread::sleep_for(10ms);
    }
  }
}

MockBus::~MockBus() {
  for (pid_t p : services_) {
    kill(p, SIGCONT);
    kill(p, SIGKILL);
    // Reaps the child so no zombie is left behind; after SIGKILL this wait is short.
    waitpid(p, nullptr, 0);
  }
}

bool MockBus::has_owner(const std::string& name) {
  // Asks the bus daemon and not the service, so the answer does not depend on the service being
  // able to reply.
  auto proxy = sdbus::createProxy(*bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  bool owned = false;
  proxy->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(name).storeResultsTo(owned);
  return owned;
}

pid_t MockBus::start(const std::vector<std::string>& args, const std::string& name) {
  // The system interpreter: dbusmock is a Debian package, not in any other python on PATH.
  std::vector<std::string> argv{"/usr/bin/python3", "-m", "dbusmock"};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = kavri::test::spawn(argv);
  if (pid <= 0) {
    ADD_FAILURE() << "could not start dbusmock";
    return -1;
  }
  services_.push_back(pid);
  const auto until = std::chrono::steady_clock::now() + kSetupBound;
  while (!has_owner(name)) {
    int status = 0;
    // A mock that dies early is noticed at once instead of after the full bound. This call has
    // already reaped it, so its id, the last one pushed, leaves the list: the system may give that
    // number to another process.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      services_.pop_back();
      ADD_FAILURE() << "dbusmock for " << name << " exited";
      return -1;
    }
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << name << " did not appear on the bus";
      // The process still runs, so it stays in the list for the destructor and its id is returned
      // despite the recorded failure.
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  return pid;
}

void MockBus::stall(pid_t service) {
  // Only a service this fixture started: kill() with 0 or -1 would reach far more.
  ASSERT_TRUE(std::find(services_.begin(), services_.end(), service) != services_.end());
  kill(service, SIGSTOP);
}

std::vector<std::vector<sdbus::Variant>> MockBus::calls(const std::string& name, const std::string& path,
                                                        const std::string& method) {
  auto proxy = sdbus::createProxy(*bus_, name, path);
  // Each row is a timestamp and the arguments of one call; only the arguments are passed on.
  std::vector<sdbus::Struct<std::uint64_t, std::vector<sdbus::Variant>>> rows;
  proxy->callMethod("GetMethodCalls").onInterface("org.freedesktop.DBus.Mock").withArguments(method).storeResultsTo(rows);
  std::vector<std::vector<sdbus::Variant>> out;
  for (auto& r : rows) out.push_back(std::get<1>(r));
  return out;
}

std::vector<std::vector<sdbus::Variant>> MockBus::wait_for_calls(const std::string& name, const std::string& path,
                                                                 const std::string& method, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + kSetupBound;
  for (;;) {
    auto got = calls(name, path, method);
    // At the bound this returns whatever was recorded, which may be fewer than `count`, so callers
    // must still check the size.
    if (got.size() >= count || std::chrono::steady_clock::now() > until) return got;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace kavri::dbus::test
