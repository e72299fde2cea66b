/*
 * Opens session bus connections, sorts D-Bus errors by name, and lets the calling thread act as
 * the event loop. pump_until alternates between dispatching queued messages and sleeping in poll,
 * so signal handlers run on the thread that called it.
 */
#include "bus.hpp"

#include <poll.h>

#include <cerrno>
#include <cstring>

namespace kavri::dbus::detail {

Result<std::unique_ptr<sdbus::IConnection>> open_session_bus() {
  try {
    return sdbus::createSessionBusConnection();
  } catch (const sdbus::Error& e) {
    return fail("no session bus: {}", e.getMessage());
  }
}

bool is_absent(const sdbus::Error& e) {
  const std::string& n = e.getName();
  return n == "org.freedesktop.DBus.Error.ServiceUnknown" || n == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
         n == "org.freedesktop.DBus.Error.UnknownMethod" || n == "org.freedesktop.DBus.Error.UnknownInterface" ||
         n == "org.freedesktop.DBus.Error.UnknownObject" || n == "org.freedesktop.DBus.Error.Spawn.ServiceNotFound";
}

bool is_timeout(const sdbus::Error& e) {
  const std::string& n = e.getName();
  return n == "org.freedesktop.DBus.Error.NoReply" || n == "org.freedesktop.DBus.Error.Timeout" ||
         n == "org.freedesktop.DBus.Error.TimedOut";
}

std::string describe(const sdbus::Error& e) {
  if (is_timeout(e)) return "timed out";
  if (e.getMessage().empty()) return e.getName();
  return fmt::format("{}: {}", e.getName(), e.getMessage());
}

Result<bool> pump_until(sdbus::IConnection& bus, Clock::time_point deadline, const std::function<bool()>& done,
                        std::chrono::milliseconds slice) {
  try {
    for (;;) {
      // done() is asked after each message, so later ones stay undispatched once it holds; the
      // check after the loop catches conditions that no message announces.
      while (bus.processPendingRequest()) {
        if (done()) return true;
      }
      if (done()) return true;
      const auto now = Clock::now();
      if (now >= deadline) return false;
      const auto pd = bus.getEventLoopPollData();
      // Rounded up: a last fraction of a millisecond would otherwise become a wait of 0 and spin
      // until the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      int wait = left > slice.count() ? static_cast<int>(slice.count()) : static_cast<int>(left);
      const int bus_wait = pd.getPollTimeout();
      // A negative bus timeout sets no limit. With 250 ms left, a 100 ms slice and a bus timeout
      // of 40, wait is 100, then 40.
      if (bus_wait >= 0 && bus_wait < wait) wait = bus_wait;
      pollfd p{pd.fd, pd.events, 0};
      if (::poll(&p, 1, wait) < 0 && errno != EINTR) return fail("wait for the bus: {}", std::strerror(errno));
    }
  } catch (const sdbus::Error& e) {
    return fail("wait for the bus: {}", describe(e));
  }
}

}  // namespace kavri::dbus::detail
