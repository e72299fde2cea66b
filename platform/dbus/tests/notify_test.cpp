// Notifications against python-dbusmock's notification daemon on a private session bus.
#include "kavri/dbus/notify.hpp"

#include <stdlib.h>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "kavri/test/log_capture.hpp"
#include "mock_bus.hpp"

namespace kavri::dbus {
namespace {

using namespace std::chrono_literals;
using test::MockBus;

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// The eight arguments of one Notify call, with the action list and the hint map reduced to their
// sizes. The defaults differ from what the tests expect (99 against 0, expiry 0 against -1), so a
// value that was never decoded cannot pass for a right one.
struct Sent {
  std::string app, icon, summary, body;
  std::uint32_t replaces = 99;
  std::size_t actions = 99, hints = 99;
  std::int32_t expiry = 0;
};

Sent decode(const std::vector<sdbus::Variant>& a) {
  EXPECT_EQ(a.size(), 8u);
  // The wrong count is already reported; returning the defaults avoids reading past the end, and
  // the caller's checks then fail as well.
  if (a.size() != 8) return {};
  Sent s;
  s.app = a[0].get<std::string>();
  s.replaces = a[1].get<std::uint32_t>();
  s.icon = a[2].get<std::string>();
  s.summary = a[3].get<std::string>();
  s.body = a[4].get<std::string>();
  s.actions = a[5].get<std::vector<std::string>>().size();
  s.hints = a[6].get<std::map<std::string, sdbus::Variant>>().size();
  s.expiry = a[7].get<std::int32_t>();
  return s;
}

// One notification: the texts as given, then the texts the server should receive. The rows below
// are filled in by position, in this order.
struct TextCase {
  std::string summary, body;
  std::string want_summary, want_body;
};

// Sends all the cases first and then compares call i with case i. This relies on each send
// finishing before the next begins, so the record is in the order of the cases.
void expect_sent_as(MockBus& bus, const std::vector<TextCase>& cases) {
  for (const auto& c : cases) {
    ASSERT_TRUE(send_notification({"Kavri", c.summary, c.body})) << c.summary;
  }
  const auto calls = bus.calls(kName, kPath, "Notify");
  // The sizes must match before the loop, which uses one index for both lists.
  ASSERT_EQ(calls.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Sent s = decode(calls[i]);
    EXPECT_EQ(s.app, "Kavri");
    EXPECT_EQ(s.replaces, 0u);
    EXPECT_EQ(s.icon, "");
    EXPECT_EQ(s.actions, 0u);
    EXPECT_EQ(s.hints, 0u);
    // An expiry of -1 leaves the display time to the server.
    EXPECT_EQ(s.expiry, -1);
    EXPECT_EQ(s.summary, cases[i].want_summary);
    EXPECT_EQ(s.body, cases[i].want_body);
  }
}

TEST(Notify, MarkupServerGetsTheTextsEscapedAndEverythingElseAsGiven) {
  MockBus bus;
  // Without a "capabilities" parameter the template plays the server that reads markup. Text that
  // already looks escaped is escaped again, so that it shows as typed: "&amp;" is sent as
  // "&amp;amp;".
  bus.start({"--template", "notification_daemon"}, kName);
  expect_sent_as(bus, {
                          {"Offer from @anna", "2 files, 1.2 GB", "Offer from @anna", "2 files, 1.2 GB"},
                          {"", "", "", ""},
                          {"<b>bold</b> & co", "a<script>&amp;", "&lt;b&gt;bold&lt;/b&gt; &amp; co",
                           "a&lt;script&gt;&amp;amp;"},
                          {"Łódź Привет", "ünïcödé", "Łódź Привет", "ünïcödé"},
                      });
}

TEST(Notify, PlainTextServerGetsTheTextsUnchanged) {
  MockBus bus;
  // These capabilities name no markup support, so the same characters must arrive untouched;
  // escaping them here would show "&lt;" to the user.
  bus.start({"--template", "notification_daemon", "-p", R"({"capabilities": "body actions"})"}, kName);
  expect_sent_as(bus, {
                          {"<b>bold</b> & co", "a<b", "<b>bold</b> & co", "a<b"},
                          {"", "", "", ""},
                      });
}

TEST(Notify, TwoDetachedNotificationsInQuickSuccessionBothArrive) {
  MockBus bus;
  bus.start({"--template", "notification_daemon"}, kName);
  send_notification_detached({"Kavri", "first", "one"});
  send_notification_detached({"Kavri", "second", ""});
  // The detached form returns no result, so the only sign of delivery is the mock's record, which
  // may fill after both calls have returned.
  const auto calls = bus.wait_for_calls(kName, kPath, "Notify", 2);
  ASSERT_EQ(calls.size(), 2u);
  std::vector<std::string> summaries{decode(calls[0]).summary, decode(calls[1]).summary};
  // The two may arrive in either order, so they are sorted before the comparison.
  std::sort(summaries.begin(), summaries.end());
  EXPECT_EQ(summaries, (std::vector<std::string>{"first", "second"}));
}

TEST(Notify, NoServiceOnTheBusIsAnErrorValueAndOneLogLineFromTheDetachedForm) {
  MockBus bus;
  const auto r = send_notification({"Kavri", "t", "b"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "notify: no notification service on the session bus");
  // The capture has to be in place before the send, or the line could be logged before anything
  // listens. By its own text the message is logged for the first loss only, so an earlier detached
  // loss in the same process would use it up.
  kavri::test::LogCapture log;
  send_notification_detached({"Kavri", "t", "b"});
  EXPECT_TRUE(kavri::test::wait_for_log(
      "[notify] desktop notification lost (later losses are not logged): "
      "notify: no notification service on the session bus",
      60s));
}

TEST(Notify, NoSessionBusIsAnErrorValue) {
  MockBus bus;
  // Changed only after MockBus is built, because its constructor needs a working address to
  // connect. No socket exists at the new path. Only the start of the error is compared, as the
  // rest is the detail of the failed connection.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (bus.dir() / "missing").string()).c_str(), 1);
  const auto r = send_notification({"Kavri", "t", "b"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("notify: no session bus: ")) << r.error().message;
}

TEST(Notify, AServiceThatNeverAnswersEndsTheCallAtItsTimeout) {
  MockBus bus;
  // start() has seen the name on the bus before the process is stopped, so this tests a silent
  // service and not a missing one. The 300 ms given below is what ends the call.
  bus.stall(bus.start({"--template", "notification_daemon"}, kName));
  const auto r = send_notification({"Kavri", "t", "b"}, 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "notify: timed out");
}

TEST(Notify, EscapeMarkup) {
  EXPECT_EQ(escape_markup(""), "");
  // Only &, < and > are replaced; both kinds of quote pass through.
  EXPECT_EQ(escape_markup("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d\"e'f");
  EXPECT_EQ(escape_markup("&amp;"), "&amp;amp;");
}

}  // namespace
}  // namespace kavri::dbus
