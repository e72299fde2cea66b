// Contact, offer and connection notifications, and the transfer and update notices with the
// grace days of an advised update, over plain inputs.
#include <gtest/gtest.h>

#include "format/format.hpp"
#include "shell/notifications.hpp"
#include "kit/text.hpp"

using namespace kavri;
using namespace kavri::gui;

namespace {
signal::TagEvent ev(std::string kind, std::string from) {
  signal::TagEvent e;
  e.kind = std::move(kind);
  e.from = std::move(from);
  return e;
}
constexpr std::int64_t kDay = 86400;
// 2026-12-15 12:00 UTC
const std::int64_t kNow = days_from_civil(2026, 12, 15) * kDay + 12 * 3600;
}  // namespace

TEST(EventNotifications, KindsFocusAndMute) {
  std::vector<signal::TagEvent> events = {ev("contactRequest", "bob"), ev("contactAccepted", "carol"),
                                          ev("offer", "dave"),         ev("offer", "muted"),
                                          ev("chat", "erin"),          ev("contactRequest", "muted")};
  EventNotifyInputs in;
  in.muted = [](std::string_view t) { return t == "muted"; };
  in.offer_summary = [](const signal::TagEvent& e) { return "files of " + e.from; };
  in.focused = false;
  auto out = event_notifications(events, in);
  std::vector<NotificationText> want = {
      {tr_fill("chat.contact_request_notif", "", {{"tag", "@bob"}}), "", NotifyTarget::to_chat("bob")},
      {tr_fill("chat.contact_accepted_notif", "", {{"tag", "@carol"}}), "", NotifyTarget::to_chat("carol")},
      {tr_fill("notif.offer", "", {{"tag", "@dave"}}), "files of dave", NotifyTarget::offers()},
      // muted chats still get contact requests
      {tr_fill("chat.contact_request_notif", "", {{"tag", "@muted"}}), "", NotifyTarget::to_chat("muted")},
  };
  EXPECT_EQ(out, want);
  EXPECT_NE(out[0].title.find("@bob"), std::string::npos);
  // Focused: offers are not notified at all, contact events are.
  in.focused = true;
  out = event_notifications(events, in);
  ASSERT_EQ(out.size(), 3u);
  for (const auto& n : out) EXPECT_NE(n.target, NotifyTarget::offers());
}

TEST(ConnectionNotification, CountsPromptsBetweenFrames) {
  struct Step {
    std::size_t count;
    bool focused;
    bool raised;
  } steps[] = {
      {0, false, false}, {2, false, true},   // two prompts between two frames: one notification
      {2, false, false}, {0, false, false},  // answered
      {1, false, true},                      // a new one after the count went down: again
      {1, false, false}, {2, true, false},   // focused: nothing...
      {2, false, false},                     // ...and no later frame raises it
  };
  std::size_t seen = 0;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    auto n = connection_notification(seen, steps[i].count, steps[i].focused);
    EXPECT_EQ(n.has_value(), steps[i].raised) << i;
    EXPECT_EQ(seen, steps[i].count);
    if (n) {
      EXPECT_EQ(n->target, NotifyTarget::activity());
    }
  }
}

TEST(GraceDays, Table) {
  struct Case {
    const char* hard_after;
    std::optional<std::int64_t> days;
  } cases[] = {
      {"2026-12-20", 5},
      {"2026-12-20T08:00:00Z", 5},  // only the date counts
      {"2026-12-16", 1},
      {"2026-12-15", 0},            // today
      {"2026-12-01", -14},          // in the past
      {"2027-01-15", 31},
      {"2026-1-5", std::nullopt},   // fewer than 10 bytes
      {"2026-13-01", std::nullopt},  // month 13
      {"2026-00-10", std::nullopt},
      {"2026-12-32", std::nullopt},
      {"2026/12/20", std::nullopt},
      {"20261220xx", std::nullopt},
      {"2026-12-2\xC3\xA9", std::nullopt},  // the 10th byte starts a character that goes on
      {"+2026-1-20", -329},                 // a signed year, a one-digit month
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(grace_days_left(c.hard_after, kNow), c.days) << c.hard_after;
}

TEST(UpdateNotices, OncePerRunInOrder) {
  UpdateNoticeFlags flags;
  UpdateNoticeInputs in;
  in.available_version = "0.29.0";
  in.unix_now = kNow;
  in.is_newer = [](std::string_view v) { return v != "0.28.1"; };
  signal::Limits lim;
  lim.min_app = "0.28.1";  // equal to ours: no advised notice
  lim.hard_after = "2026-12-15";
  in.limits = lim;
  auto u = update_notices(flags, in);
  ASSERT_EQ(u.texts.size(), 1u);
  EXPECT_EQ(u.texts[0], tr_fill("update.notice", "", {{"version", "0.29.0"}}));
  EXPECT_FALSE(u.check_updates);
  EXPECT_TRUE(update_notices(flags, in).texts.empty());  // shown once

  // Advised: the default text with the grace part.
  in.limits->min_app = "0.30.0";
  u = update_notices(flags, in);
  ASSERT_EQ(u.texts.size(), 1u);
  EXPECT_EQ(u.texts[0], tr_fill("update.advised", "", {{"min", "0.30.0"}}) + " " + tr("update.grace_today"));
  EXPECT_TRUE(u.check_updates);

  // The server's own notice text, days left, and no grace part for a bad date.
  UpdateNoticeFlags f2;
  in.available_version.reset();
  in.limits->notice = "Please update";
  in.limits->hard_after = "2026-12-18";
  EXPECT_EQ(update_notices(f2, in).texts.at(0),
            "Please update " + tr_fill("update.grace_days", "", {{"n", "3"}}));
  UpdateNoticeFlags f3;
  in.limits->hard_after = "2026-13-18";
  EXPECT_EQ(update_notices(f3, in).texts.at(0), "Please update");

  // Refused: without minApp the latest version is named; afterwards no advised notice.
  UpdateNoticeFlags f4;
  in.upgrade = signal::SignalError{"too old", "upgradeRequired", "", ""};
  u = update_notices(f4, in);
  ASSERT_EQ(u.texts.size(), 1u);
  EXPECT_EQ(u.texts[0], tr_fill("update.required", "", {{"min", tr("update.required_latest")}}));
  EXPECT_TRUE(u.check_updates);
  EXPECT_TRUE(f4.required_shown);
  EXPECT_FALSE(f4.advised_shown);
  in.upgrade.reset();
  EXPECT_TRUE(update_notices(f4, in).texts.empty());
}
