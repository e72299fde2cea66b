// The App's notify with the program's own desktop sender on a private session bus: with no
// notification service the frame goes on and one log line says why; python-dbusmock's
// notification daemon receives the call with the application name "Kavri", no icon, no
// actions, and the texts escaped; a service that does not answer holds no frame, and the
// calls arrive once it wakes up.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <map>

#include <kavri/test/log_capture.hpp>
#include <kavri/test/scoped_env.hpp>
#include <kavri/test_gui/headless_app.hpp>

#include "shell/app.hpp"
#include "mock_bus.hpp"

using namespace kavri;
using namespace kavri::gui;
using kavri::dbus::test::MockBus;
using kavri::test::ScopedEnv;
using kavri::test_gui::HeadlessGui;
using namespace std::chrono_literals;

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// The App in headless frames, its window never focused, sending through the real bus.
class NotifyBus : public test_gui::HeadlessAppTest {
 protected:
  void SetUp() override {
    set_up_profile("notify-bus");
    App& app = create_app();
    app.settings.security_profile = agent::SecurityLevel::Standard;  // chosen before: no chooser
    app.nav.overlays.close_all();
  }
  // One frame in which a notification arrives while the window is not focused.
  void frame_with_notification(std::string title, std::string body) {
    gui_->frame([&] {
      window::Frame f(queue_.handle());
      f.viewport.focused = false;
      app_->update(f);
      app_->notify(f, std::move(title), std::move(body), NotifyTarget::offers());
      attention_ = attention_ || f.attention_cmd;
    });
  }

  bool attention_ = false;
};

}  // namespace

// First in this binary: the sender logs only the first lost notification of a process.
TEST_F(NotifyBus, NoServiceOnTheBusLeavesTheToastAndOneLogLine) {
  MockBus bus;  // a session bus with nothing on it
  kavri::test::LogCapture log;
  frame_with_notification("@anna wants to send you files", "a.txt");
  frame_with_notification("@bob wants to send you files", "b.txt");
  gui_->frame([&] {
    window::Frame f(queue_.handle());
    app_->update(f);
  });
  EXPECT_TRUE(attention_);
  EXPECT_EQ(app_->messages.toasts.items.size(), 2u);
  EXPECT_TRUE(kavri::test::wait_for_log(
      "[notify] desktop notification lost (later losses are not logged): "
      "notify: no notification service on the session bus",
      60s));
  EXPECT_EQ(kavri::test::logged_with("desktop notification lost").size(), 1u);
}

TEST_F(NotifyBus, TheServiceGetsKavriWithoutIconOrActionsAndEscapedTexts) {
  MockBus bus;
  bus.start({"--template", "notification_daemon"}, kName);
  frame_with_notification("<b>@anna</b> & co", "report<1>.pdf, 2 files");
  const auto calls = bus.wait_for_calls(kName, kPath, "Notify", 1);
  ASSERT_EQ(calls.size(), 1u);
  const auto& a = calls[0];
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(a[0].get<std::string>(), "Kavri");
  EXPECT_EQ(a[1].get<std::uint32_t>(), 0u);
  EXPECT_EQ(a[2].get<std::string>(), "");
  EXPECT_EQ(a[3].get<std::string>(), "&lt;b&gt;@anna&lt;/b&gt; &amp; co");
  EXPECT_EQ(a[4].get<std::string>(), "report&lt;1&gt;.pdf, 2 files");
  EXPECT_TRUE(a[5].get<std::vector<std::string>>().empty());
  EXPECT_TRUE((a[6].get<std::map<std::string, sdbus::Variant>>().empty()));
  EXPECT_EQ(a[7].get<std::int32_t>(), -1);
  // The toast keeps the texts as they were written.
  ASSERT_EQ(app_->messages.toasts.items.size(), 1u);
  EXPECT_EQ(app_->messages.toasts.items[0].title, "<b>@anna</b> & co");
}

TEST_F(NotifyBus, AServiceThatDoesNotAnswerHoldsNoFrame) {
  MockBus bus;
  pid_t service = bus.start({"--template", "notification_daemon"}, kName);
  bus.stall(service);
  // The service is stopped: a frame that waited for its answer would wait out the call's time
  // limit on every notification; these frames end at once.
  for (int i = 0; i < 3; ++i) frame_with_notification("offer " + std::to_string(i), "");
  EXPECT_EQ(app_->messages.toasts.items.size(), 3u);
  EXPECT_TRUE(attention_);
  // Woken up, the service receives all three: they were on their way, not dropped.
  ::kill(service, SIGCONT);
  EXPECT_EQ(bus.wait_for_calls(kName, kPath, "Notify", 3).size(), 3u);
}
