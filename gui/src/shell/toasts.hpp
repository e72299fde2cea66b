// Toasts: the in-app copies of notifications, at most 4, oldest first, each living 8 s or
// until it is clicked; a click carries out where the notification leads. The list rules are
// plain functions over the list and an instant; the draw code only draws and reports clicks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavri::window {
class Frame;
}

namespace kavri::gui {

using ToastClock = std::chrono::steady_clock;

inline constexpr std::size_t kToastCap = 4;
inline constexpr std::size_t kToastTitleChars = 120;  // characters kept of a title, and of a body
inline constexpr std::size_t kToastBodyChars = 200;
inline constexpr std::chrono::seconds kToastLife{8};
inline constexpr std::chrono::milliseconds kToastRepaint{250};

// Where a notification leads: a chat (with the chat id, the peer's tag), the incoming
// offers, the activity overlay or the requests page.
struct NotifyTarget {
  enum class Kind : std::uint8_t { Chat, Offers, Activity, Requests };
  Kind kind = Kind::Activity;
  std::string chat;  // Chat only

  static NotifyTarget to_chat(std::string tag) { return {Kind::Chat, std::move(tag)}; }
  static NotifyTarget offers() { return {Kind::Offers, {}}; }
  static NotifyTarget activity() { return {Kind::Activity, {}}; }
  static NotifyTarget requests() { return {Kind::Requests, {}}; }
  bool operator==(const NotifyTarget&) const = default;
};

// The window's notify (a toast, and while the window is unfocused an attention request and a
// desktop notification), as the hosts are handed it.
using Notifier = std::function<void(window::Frame& frame, std::string title, std::string body, NotifyTarget target)>;

struct Toast {
  std::string title;
  std::string body;
  NotifyTarget target;
  ToastClock::time_point created;
  std::uint64_t id = 0;  // identity in the list, for the close control
};

struct ToastList {
  std::vector<Toast> items;  // oldest first
  std::uint64_t next_id = 1;
};

// Appends a toast; when 4 or more are held the oldest goes first.
void push_toast(ToastList& list, std::string title, std::string body, NotifyTarget target,
                ToastClock::time_point now);
// Removes every toast 8 s old or older; the others keep their order.
void age_toasts(ToastList& list, ToastClock::time_point now);
// Removes the toast and hands back its target (nothing when it is not in the list).
std::optional<NotifyTarget> take_toast(ToastList& list, std::uint64_t id);
// Removes the toast without its target (its close control).
void close_toast(ToastList& list, std::uint64_t id);

// What a click in the toast stack did.
struct ToastClick {
  std::optional<std::uint64_t> activated;  // clicked on the toast itself
  std::optional<std::uint64_t> closed;     // clicked its close control
};

// Draws the stack (top-left 322 px left of the right edge, 46 px down, 306 wide, 6 px apart)
// and reports the click of this frame.
ToastClick draw_toasts(const ToastList& list);

// The content of one toast box: the title strong and the body dimmed in a 256 px column,
// and a close control beside them; true when the close control was clicked.
bool toast_box_content(const Toast& toast);

}  // namespace kavri::gui
