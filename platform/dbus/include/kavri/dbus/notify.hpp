// Desktop notifications: one `Notify` call to the freedesktop notification service
// ("org.freedesktop.Notifications" at "/org/freedesktop/Notifications") on the session bus.
// No icon, no actions, no hints, the service's default expiry; the returned id is not kept.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "kavri/runtime/result.hpp"

namespace kavri::dbus {

struct Notification {
  std::string app_name;  // "Kavri"
  std::string summary;   // first line, plain text
  std::string body;      // second line, plain text
};

// The most one notification may spend on the bus, capability query and `Notify` together:
// a hung service costs the worker this long and no more.
inline constexpr std::chrono::milliseconds kNotifyTimeout{10'000};

// Sends one notification and waits for the service's answer (at most `timeout`).
// Summary and body are plain text: when the service interprets markup ("body-markup")
// "&", "<" and ">" are escaped here, so callers pass names and chat text unescaped.
// Errors start with "notify: "; no service on the bus reads
// "notify: no notification service on the session bus".
Result<void> send_notification(const Notification& notification,
                               std::chrono::milliseconds timeout = kNotifyTimeout);

// Hands a copy of the notification to a detached thread of its own, which sends it with
// `send_notification` and ends; the caller never waits on the bus. Nothing is reported back;
// the first failure in the process is logged once ("[notify] desktop notification lost ..."),
// later ones are dropped silently.
void send_notification_detached(Notification notification);

// "&", "<" and ">" written as "&amp;", "&lt;" and "&gt;"; everything else unchanged.
std::string escape_markup(std::string_view text);

}  // namespace kavri::dbus
