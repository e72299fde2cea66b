// The App's message state: the flash message, the notice list, the toasts, and the
// notification bookkeeping of the frame (events waiting for a notification, the count of
// security-code prompts seen, the once-per-run update notices), with the desktop
// notification sender that `notify` uses when the window is not focused.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <kavri/signal/messages.hpp>

#include "shell/flash.hpp"
#include "shell/toasts.hpp"

namespace kavri::gui {

// Hands a desktop notification (summary, body) to the session bus without waiting.
using DesktopNotifier = std::function<void(std::string summary, std::string body)>;

class OffThread;
// The sender of the program, app name "Kavri": each notification is one job of the window's
// off-thread work (the bus may take its time to answer).
DesktopNotifier dbus_desktop_notifier(OffThread& work);

struct MessageState {
  std::optional<FlashMessage> flash_message;
  std::vector<std::string> notices;  // oldest first
  ToastList toasts;
  DesktopNotifier desktop;  // set when the App is made (none: no desktop notifications)
  std::vector<signal::TagEvent> notify_events;  // filled by the tag result handling
  std::size_t seen_prompt_count = 0;  // security-code prompts at the end of the last frame
  bool update_notice_shown = false;
  bool update_required_shown = false;
  bool update_advised_shown = false;
};

}  // namespace kavri::gui
