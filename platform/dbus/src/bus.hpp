// Session bus plumbing shared by the notification, file chooser and link clients: a private
// connection per call, D-Bus errors turned into short texts, and a bounded wait that
// dispatches incoming messages without an event-loop thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <sdbus-c++/sdbus-c++.h>

#include "kavri/runtime/result.hpp"

namespace kavri::dbus::detail {

using Clock = std::chrono::steady_clock;

// A connection of our own to the session bus; nothing is shared between threads.
Result<std::unique_ptr<sdbus::IConnection>> open_session_bus();

// The service is not there: not on the bus, not activatable, or without that object,
// interface or method.
bool is_absent(const sdbus::Error& e);
bool is_timeout(const sdbus::Error& e);

// A short text for a D-Bus error ("timed out", "org.x.Error.Failed: message").
std::string describe(const sdbus::Error& e);

// Dispatches messages on `bus` until `done()` holds (true) or `deadline` passes (false); done()
// is asked again at least every `slice` even when no message comes.
Result<bool> pump_until(sdbus::IConnection& bus, Clock::time_point deadline, const std::function<bool()>& done,
                        std::chrono::milliseconds slice = std::chrono::milliseconds(60'000));

// Microseconds for sdbus-c++ timeouts, at least 1 (0 would mean the library default).
inline std::uint64_t usec(std::chrono::milliseconds d) {
  return d.count() <= 0 ? 1 : static_cast<std::uint64_t>(d.count()) * 1000;
}

}  // namespace kavri::dbus::detail
