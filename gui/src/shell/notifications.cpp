/*
 * Turns queued tag events, waiting prompts, transfer warnings and update state into texts for the
 * user. Two step functions take what they need from the App and their sources, run the rule
 * functions and pass the results to `App::notify` or the notice list. What was already reported is
 * remembered in `app.messages`: the event queue is emptied, the last prompt count is stored and
 * each update notice has a flag. This is what keeps a step that runs again from repeating itself.
 */
#include "shell/notifications.hpp"

#include <charconv>

#include "format/format.hpp"
#include "shell/app.hpp"
#include "shell/notices.hpp"
#include "kit/text.hpp"

namespace kavri::gui {

namespace {

std::string with_tag(std::string_view key, std::string_view tag) {
  std::string at = "@" + std::string(tag);
  return tr_fill(key, "", {{"tag", at}});
}

}  // namespace

std::vector<NotificationText> event_notifications(const std::vector<signal::TagEvent>& events,
                                                  const EventNotifyInputs& in) {
  std::vector<NotificationText> out;
  for (const auto& e : events) {
    if (e.kind == "contactRequest") {
      out.push_back({with_tag("chat.contact_request_notif", e.from), "", NotifyTarget::to_chat(e.from)});
    } else if (e.kind == "contactAccepted") {
      out.push_back({with_tag("chat.contact_accepted_notif", e.from), "", NotifyTarget::to_chat(e.from)});
    } else if (e.kind == "offer") {
      // Focus and muting hold back offers alone; contact events above are raised regardless. A
      // skipped offer is not kept for later.
      if (in.focused) continue;
      if (in.muted && in.muted(e.from)) continue;
      out.push_back({with_tag("notif.offer", e.from), in.offer_summary ? in.offer_summary(e) : std::string(),
                     NotifyTarget::offers()});
    }
  }
  return out;
}

std::optional<NotificationText> connection_notification(std::size_t& seen, std::size_t count, bool focused) {
  bool raise = count > seen && !focused;
  // Stored even when nothing is raised, so prompts that arrived under focus stay quiet once focus
  // is lost. It also follows the count down: after 2, then 1, a return to 2 raises again.
  seen = count;
  if (!raise) return std::nullopt;
  return NotificationText{tr("notif.connection"), "", NotifyTarget::activity()};
}

void notifications_step(App& app, window::Frame& frame, const NotificationSources& sources) {
  bool focused = frame.viewport.focused;
  std::vector<signal::TagEvent> events;
  // Emptying the queue before the loop means each event is handled once.
  events.swap(app.messages.notify_events);
  for (auto& n : event_notifications(events, {focused, sources.muted, sources.offer_summary}))
    app.notify(frame, std::move(n.title), std::move(n.body), std::move(n.target));
  // later: save_gui_settings (written only when the snapshot changed) and the session-page
  // marker reset, once the settings state and the transfer pages live on the App.
  if (sources.prompt_count)
    if (auto n = connection_notification(app.messages.seen_prompt_count, *sources.prompt_count, focused))
      app.notify(frame, std::move(n->title), std::move(n->body), std::move(n->target));
}

namespace {

// A decimal number filling all of `s`.
template <class T>
std::optional<T> read_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // `from_chars` stops at the first non-digit, so the end check is what rejects "1x".
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// Counts whole UTC days and ignores any time after the date: "1970-01-11" at 259200 (day 3) gives
// 10 - 3 = 7. The result is 0 on the day itself and negative afterwards.
std::optional<std::int64_t> grace_days_left(std::string_view hard_after, std::int64_t unix_now) {
  if (hard_after.size() < 10) return std::nullopt;
  if (hard_after.size() > 10 && is_continuation(hard_after[10])) return std::nullopt;  // cuts a character
  std::string_view d = hard_after.substr(0, 10);
  // A leading sign belongs to the year, so the search for the first separator starts behind it:
  // "-001-02-03" reads as year -1.
  std::size_t start = (d[0] == '+' || d[0] == '-') ? 1 : 0;
  std::size_t a = d.find('-', start);
  if (a == std::string_view::npos) return std::nullopt;
  std::size_t b = d.find('-', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  std::string_view ys = d.substr(start, a - start);
  std::string_view ms = d.substr(a + 1, b - a - 1);
  std::string_view ds = d.substr(b + 1);
  if (ms.size() > 2 || ds.size() > 2) return std::nullopt;
  auto y = read_number<std::int64_t>(ys);
  auto m = read_number<unsigned>(ms);
  auto day = read_number<unsigned>(ds);
  if (!y || !m || !day || *m < 1 || *m > 12 || *day < 1 || *day > 31) return std::nullopt;
  std::int64_t year = d[0] == '-' ? -*y : *y;
  return days_from_civil(year, *m, *day) - unix_now / 86400;
}

UpdateNotices update_notices(UpdateNoticeFlags& flags, const UpdateNoticeInputs& in) {
  UpdateNotices out;
  if (!flags.notice_shown && in.available_version) {
    out.texts.push_back(tr_fill("update.notice", "", {{"version", *in.available_version}}));
    flags.notice_shown = true;
  }
  // Must come before the advised block, which tests `required_shown`: a required notice suppresses
  // the advice in this call and in later ones.
  if (!flags.required_shown && in.upgrade) {
    std::string min = in.upgrade->min_app.empty() ? tr("update.required_latest") : in.upgrade->min_app;
    out.texts.push_back(tr_fill("update.required", "", {{"min", min}}));
    flags.required_shown = true;
    out.check_updates = true;
  }
  if (!flags.advised_shown && !flags.required_shown && in.limits && !in.limits->min_app.empty() && in.is_newer &&
      in.is_newer(in.limits->min_app)) {
    const auto& l = *in.limits;
    std::string text = !l.notice.empty() ? l.notice : tr_fill("update.advised", "", {{"min", l.min_app}});
    if (in.unix_now) {
      if (auto days = grace_days_left(l.hard_after, *in.unix_now)) {
        text += ' ';
        // Below 1 covers the last day and any date already past.
        text += *days < 1 ? tr("update.grace_today") : tr_fill("update.grace_days", "", {{"n", std::to_string(*days)}});
      }
    }
    out.texts.push_back(std::move(text));
    flags.advised_shown = true;
    out.check_updates = true;
  }
  return out;
}

void transfer_and_update_notices_step(App& app, NoticeSources sources) {
  auto& m = app.messages;
  append_notices_capped(m.notices, std::move(sources.transfer_notices));
  UpdateNoticeFlags flags{m.update_notice_shown, m.update_required_shown, m.update_advised_shown};
  auto u = update_notices(flags, sources.update);
  // Without this write-back the same notices would be produced again on the next call.
  m.update_notice_shown = flags.notice_shown;
  m.update_required_shown = flags.required_shown;
  m.update_advised_shown = flags.advised_shown;
  // Appended without the cap, so the list can exceed `kNoticeCap` until a later non-empty append
  // trims it.
  for (auto& t : u.texts) m.notices.push_back(std::move(t));
  if (u.check_updates && sources.check_updates_if_idle) sources.check_updates_if_idle();
}

}  // namespace kavri::gui
