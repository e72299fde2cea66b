#include "kavri/dbus/notify.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "bus.hpp"
#include "kavri/runtime/log.hpp"
#include "kavri/runtime/text.hpp"

namespace kavri::dbus {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

std::chrono::milliseconds left_until(detail::Clock::time_point deadline) {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - detail::Clock::now());
}

Result<void> send(const Notification& n, std::chrono::milliseconds timeout) {
  const auto deadline = detail::Clock::now() + timeout;
  auto bus = KAVRI_TRY(detail::open_session_bus());
  try {
    auto proxy = sdbus::createProxy(*bus, kService, kPath);
    // Servers that announce "body-markup" read the texts as markup; a file name such as
    // "<b>&co.txt" must show as written, so those get entities. Without a list to go by,
    // escaping is the safe side.
    bool markup = true;
    try {
      std::vector<std::string> caps;
      proxy->callMethod("GetCapabilities").onInterface(kInterface).withTimeout(detail::usec(timeout)).storeResultsTo(caps);
      markup = std::find(caps.begin(), caps.end(), "body-markup") != caps.end();
    } catch (const sdbus::Error& e) {
      if (detail::is_absent(e) && e.getName() != "org.freedesktop.DBus.Error.UnknownMethod") throw;
      if (detail::is_timeout(e)) throw;
    }
    const auto left = left_until(deadline);
    if (left.count() <= 0) return fail("timed out");
    const std::string summary = markup ? escape_markup(n.summary) : n.summary;
    const std::string body = markup ? escape_markup(n.body) : n.body;
    std::uint32_t id = 0;
    proxy->callMethod("Notify")
        .onInterface(kInterface)
        .withTimeout(detail::usec(left))
        .withArguments(n.app_name, std::uint32_t{0}, std::string{}, summary, body, std::vector<std::string>{},
                       std::map<std::string, sdbus::Variant>{}, std::int32_t{-1})
        .storeResultsTo(id);
    return {};
  } catch (const sdbus::Error& e) {
    if (detail::is_absent(e)) return fail("no notification service on the session bus");
    return fail("{}", detail::describe(e));
  }
}

}  // namespace

std::string escape_markup(std::string_view text) { return runtime::html_escape(text, /*quotes=*/false); }

Result<void> send_notification(const Notification& notification, std::chrono::milliseconds timeout) {
  return with_context(send(notification, timeout), "notify");
}

void send_notification_detached(Notification notification) {
  try {
    std::thread([n = std::move(notification)] {
      auto sent = send_notification(n);
      // One line tells why desktop notifications are missing; repeating it helps nobody.
      static std::atomic<bool> logged{false};
      if (!sent && !logged.exchange(true)) {
        runtime::log("notify", "desktop notification lost (later losses are not logged): {}", sent.error().message);
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the notification is lost like any other undelivered one.
  }
}

}  // namespace kavri::dbus
