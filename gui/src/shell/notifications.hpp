// Notifications the frame raises: contact requests and acceptances, incoming offers while
// the window is not focused, and a new security-code prompt (a peer that wants to connect);
// then the transfer notices and the once-per-run update notices with their grace days.
// The rules are plain functions over their inputs; the frame steps feed them and hand the
// results to `notify` and the notice list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kavri/signal/messages.hpp>

#include "kavri/window/window.hpp"
#include "shell/toasts.hpp"

namespace kavri::gui {

class App;

struct NotificationText {
  std::string title;
  std::string body;
  NotifyTarget target;
  bool operator==(const NotificationText&) const = default;
};

struct EventNotifyInputs {
  bool focused = false;
  std::function<bool(std::string_view tag)> muted;                         // none: nobody is muted
  std::function<std::string(const signal::TagEvent& offer)> offer_summary;  // none: empty body
};

// The notifications for the queued tag events, in their order.
std::vector<NotificationText> event_notifications(const std::vector<signal::TagEvent>& events,
                                                  const EventNotifyInputs& in);

// The connection-request rule: a notification when more prompts wait than at the end of the
// last frame and the window is not focused; `seen` always takes `count`.
std::optional<NotificationText> connection_notification(std::size_t& seen, std::size_t count, bool focused);

// What the frame reads for the notification step.
struct NotificationSources {
  std::function<bool(std::string_view tag)> muted;
  std::function<std::string(const signal::TagEvent& offer)> offer_summary;
  std::optional<std::size_t> prompt_count;  // prompts in sas_prompts, read under its lock
};
void notifications_step(App& app, window::Frame& frame, const NotificationSources& sources);

// Days of service left before `hard_after` (its first 10 bytes read as year-month-day) at the
// Unix time `unix_now`; nothing when the date does not read.
std::optional<std::int64_t> grace_days_left(std::string_view hard_after, std::int64_t unix_now);

struct UpdateNoticeInputs {
  std::optional<std::string> available_version;  // the update check found a newer version
  std::optional<signal::SignalError> upgrade;    // the server refused this version
  std::optional<signal::Limits> limits;          // the last Limits message
  std::function<bool(std::string_view version)> is_newer;  // than this program; none: never
  std::optional<std::int64_t> unix_now;                     // none: the wall clock did not read
};

struct UpdateNoticeFlags {
  bool notice_shown = false;
  bool required_shown = false;
  bool advised_shown = false;
};

struct UpdateNotices {
  std::vector<std::string> texts;  // to append to the notice list, in order
  bool check_updates = false;      // start an update check unless one is running
};

// The update notices of this frame; sets the flags of the ones it produced.
UpdateNotices update_notices(UpdateNoticeFlags& flags, const UpdateNoticeInputs& in);

// Transfer notices (taken whole from the progress record) go to the notice list, capped; then
// the update notices.
struct NoticeSources {
  std::vector<std::string> transfer_notices;
  UpdateNoticeInputs update;
  std::function<void()> check_updates_if_idle;
};
void transfer_and_update_notices_step(App& app, NoticeSources sources);

}  // namespace kavri::gui
