// The App's frame in headless frames: panels, shortcuts, the Escape rule, repaint timers,
// and what creation makes of KAVRI_GUI_PAGE and the command line.
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include <kavri/agent/progress.hpp>
#include <kavri/test/scoped_env.hpp>
#include <kavri/test_gui/headless_app.hpp>
#include <kavri/test_gui/session_status.hpp>

#include "shell/app.hpp"
#include "shell/frame_steps.hpp"
#include "kit/text.hpp"

using namespace kavri;
using namespace kavri::gui;
using kavri::test::ScopedEnv;
using kavri::test_gui::HeadlessGui;
using kavri::window::Key;

namespace {

class FrameTest : public test_gui::HeadlessAppTest {
 protected:
  void SetUp() override { set_up_profile("frame-test"); }

  App& make(LaunchArgs args = Nothing{}) {
    App& app = create_app(std::move(args));
    app.settings.security_profile = agent::SecurityLevel::Standard;  // chosen before: no chooser
    return app;
  }
  void frame() {
    gui_->frame(draw());
  }
  HeadlessGui::Draw draw() { return app_draw(); }
  void press(Key k, bool ctrl) { gui_->press_key(k, {.ctrl = ctrl}, draw()); }
};

}  // namespace

TEST_F(FrameTest, DrawsThePanelsAndTheTitleAndAsksForNothingWhenIdle) {
  ScopedEnv page("KAVRI_GUI_PAGE", nullptr);
  App& app = make();
  gui_->settle(draw());
  ASSERT_TRUE(settle_work(draw()));  // the start-up's jobs are done
  auto open = gui_->open_windows();
  for (const char* w : {"##status_bar", "##sidebar", "##central"})
    EXPECT_NE(std::find(open.begin(), open.end(), w), open.end()) << w;
  EXPECT_TRUE(gui_->has_text(tr("start.title")));  // the start page, shown at launch
  EXPECT_EQ(app.transfer.code.size(), 30u);
  // The built-in settings are dark: the panels are drawn dark with light text on them.
  auto brightness = [](const ImVec4& c) { return 0.2126f * c.x + 0.7152f * c.y + 0.0722f * c.z; };
  EXPECT_LT(brightness(ImGui::GetStyle().Colors[ImGuiCol_WindowBg]), 0.25f);
  EXPECT_GT(brightness(ImGui::GetStyle().Colors[ImGuiCol_Text]), 0.75f);
  (void)queue_.take_due(window::Clock::now());
  frame();
  EXPECT_FALSE(queue_.sleep_for(window::Clock::now()).has_value());
}

// The panels tile the window at every size a person gives it, with the sidebar open or
// collapsed: the sidebar on the left, the page right of it, the status bar across the foot, no
// two overlapping and no gap between them; the status bar is tall enough for its line of text
// and nothing drawn in the sidebar runs past its edge.
TEST_F(FrameTest, PanelsTileTheWindowAtEverySize) {
  ScopedEnv page("KAVRI_GUI_PAGE", nullptr);
  App& app = make();
  app.nav.overlays.close_all();
  const window::Vec2 sizes[] = {{800, 600}, {1280, 940}, {1600, 1000}};
  float open_width = 0;
  for (bool collapsed : {false, true}) {
    app.nav.sidebar_collapsed = collapsed;
    for (window::Vec2 size : sizes) {
      SCOPED_TRACE(testing::Message() << size.x << "x" << size.y << (collapsed ? " collapsed" : ""));
      gui_->set_display(size);
      gui_->settle(draw());
      auto side = gui_->window_state("##sidebar"), central = gui_->window_state("##central"),
           status = gui_->window_state("##status_bar");
      ASSERT_TRUE(side && central && status);
      EXPECT_EQ(side->rect.min.x, 0);
      EXPECT_EQ(side->rect.min.y, 0);
      EXPECT_EQ(central->rect.min.y, 0);
      EXPECT_EQ(side->rect.max.x, central->rect.min.x);
      EXPECT_EQ(central->rect.max.x, size.x);
      EXPECT_EQ(side->rect.max.y, status->rect.min.y);
      EXPECT_EQ(central->rect.max.y, status->rect.min.y);
      EXPECT_EQ(status->rect.min.x, 0);
      EXPECT_EQ(status->rect.max.x, size.x);
      EXPECT_EQ(status->rect.max.y, size.y);
      EXPECT_GT(central->rect.size().x, size.x / 2) << "the page keeps most of the width";
      for (const auto& item : gui_->record().items) {
        if (item.window == "##status_bar") {
          EXPECT_GE(item.rect.min.y, status->rect.min.y) << item.label;
          EXPECT_LE(item.rect.max.y, status->rect.max.y) << item.label;
        }
        if (item.window == "##sidebar" && item.rect.size().x > 0) {
          EXPECT_LE(item.rect.max.x, side->rect.max.x) << item.label;
        }
      }
      if (!collapsed) open_width = side->rect.size().x;
      if (collapsed) {
        EXPECT_LT(side->rect.size().x, open_width / 2) << "collapsing gives the page room";
      }
    }
  }
}

TEST_F(FrameTest, ShortcutTable) {
  ScopedEnv page("KAVRI_GUI_PAGE", nullptr);
  App& app = make();
  gui_->settle(draw());
  struct Case {
    Key key;
    Page page;
    Overlays overlays;
  } cases[] = {
      {Key::Num2, Page::Receive, {}},
      {Key::Num3, Page::Cloud, {}},
      {Key::Num4, Page::Storages, {}},
      {Key::Num5, Page::Storages, {.activity = true}},
      {Key::Num6, Page::Storages, {.speed_test = true}},
      {Key::Num7, Page::Storages, {.contacts = true}},
      {Key::Num8, Page::Requests, {}},
      {Key::Comma, Page::Requests, {.settings = true}},
      {Key::Num1, Page::Send, {}},
  };
  for (const auto& c : cases) {
    press(c.key, true);
    EXPECT_EQ(app.nav.page, c.page) << static_cast<int>(c.key);
    EXPECT_EQ(app.nav.overlays, c.overlays) << static_cast<int>(c.key);
  }
  // Without Ctrl the digits do nothing.
  press(Key::Num3, false);
  EXPECT_EQ(app.nav.page, Page::Send);
  // Ctrl+2 on the Receive page only closes the overlays; the code stays as typed.
  press(Key::Num2, true);
  app.transfer.code = "TYPED";
  press(Key::Comma, true);
  press(Key::Num2, true);
  EXPECT_EQ(app.nav.page, Page::Receive);
  EXPECT_FALSE(app.nav.overlays.any());
  EXPECT_EQ(app.transfer.code, "TYPED");
}

TEST_F(FrameTest, EscapeClosesOverlaysOnlyWithoutAModal) {
  ScopedEnv page("KAVRI_GUI_PAGE", nullptr);
  App& app = make();
  gui_->settle(draw());
  press(Key::Comma, true);
  ASSERT_TRUE(app.nav.overlays.settings);
  app.nav.modals.stop_confirm = true;
  gui_->settle(draw());
  auto open = gui_->open_windows();
  ASSERT_NE(std::find(open.begin(), open.end(), tr("activity.stop_title")), open.end()) << "the stop window is shown";
  press(Key::Escape, false);
  EXPECT_TRUE(app.nav.overlays.settings);
  app.nav.modals.stop_confirm = false;
  gui_->settle(draw());
  open = gui_->open_windows();
  ASSERT_EQ(std::find(open.begin(), open.end(), tr("activity.stop_title")), open.end()) << "the stop window is gone";
  press(Key::Escape, true);  // with a modifier Escape is not the rule's key
  EXPECT_TRUE(app.nav.overlays.settings);
  press(Key::Escape, false);
  EXPECT_FALSE(app.nav.overlays.any());
  // The start overlay closes too.
  app.nav.overlays.start = true;
  press(Key::Escape, false);
  EXPECT_FALSE(app.nav.overlays.start);
}

// Modal windows due at the same time are shown in the frame's order, each above the ones before
// it: the security-level chooser, then the stop confirmation, the profile reset, the clearing of
// the diagnostics and the connection window. While any of them is on screen Escape leaves the
// overlays open; once the last one is closed, it closes them.
TEST_F(FrameTest, ModalTestOrder) {
  ScopedEnv page("KAVRI_GUI_PAGE", nullptr);
  App& app = make();
  app.nav.overlays.open_only(Overlay::Settings);
  gui_->settle(draw());
  EXPECT_FALSE(modal_open(app, {}));
  app.settings.security_profile.reset();  // a first start: the chooser is due
  app.nav.modals.stop_confirm = true;
  app.nav.modals.profile_reset = true;
  app.nav.modals.diagnostics_clear = true;
  app.nav.modals.connection_window = true;
  gui_->settle(draw(), 4);
  const std::vector<std::string> order = {tr("security.title"), tr("activity.stop_title"),
                                          tr("account.reset_profile_title"), tr("settings.diagnostics_clear_title"),
                                          tr("settings.sec_connection")};
  // open_windows lists the windows back to front.
  std::vector<std::string> shown;
  for (const auto& w : gui_->open_windows())
    if (std::find(order.begin(), order.end(), w) != order.end()) shown.push_back(w);
  EXPECT_EQ(shown, order);
  press(Key::Escape, false);
  EXPECT_TRUE(app.nav.overlays.settings) << "Escape under a modal window closed the settings";
  app.settings.security_profile = agent::SecurityLevel::Standard;
  app.nav.modals = {};
  gui_->settle(draw());
  for (const auto& w : order) {
    auto open = gui_->open_windows();
    EXPECT_EQ(std::find(open.begin(), open.end(), w), open.end()) << w;
  }
  press(Key::Escape, false);
  EXPECT_FALSE(app.nav.overlays.settings);
}

// A session that waits (to connect, for a peer, connected with nothing moving) asks for a
// frame only once a second, for the clocks it shows; one that moves bytes every 150 ms; an
// ended one for none. Before, a waiting session repainted every 150 ms without end.
TEST_F(FrameTest, ASessionRepaintsEvery150msOnlyWhileBytesMove) {
  ScopedEnv page("KAVRI_GUI_PAGE", nullptr);
  App& app = make();
  gui_->settle(draw());
  ASSERT_TRUE(settle_work(draw()));  // no job's end asks for a frame of its own below
  // The next frame asked for, from just before a frame that starts at `before`.
  auto next_after_a_frame = [&] {
    (void)queue_.take_due(window::Clock::now() + std::chrono::hours(1));
    const auto before = window::Clock::now();
    frame();
    return std::make_pair(queue_.sleep_for(before), window::Clock::now() - before);
  };
  auto progress = std::make_shared<agent::TransferProgress>();
  app.transfer.progress = progress;
  for (auto status : {agent::SessionStatus::Connecting, agent::SessionStatus::Connected}) {
    test_gui::set_session_status(app, status);
    const auto [s, took] = next_after_a_frame();
    ASSERT_TRUE(s.has_value()) << static_cast<int>(status);
    EXPECT_GE(*s, std::chrono::seconds(1)) << static_cast<int>(status);
    EXPECT_LE(*s, std::chrono::seconds(1) + took) << static_cast<int>(status);
  }
  progress->total_bytes = 1000;
  progress->done_bytes = 10;
  {
    const auto [s, took] = next_after_a_frame();
    ASSERT_TRUE(s.has_value());
    EXPECT_GE(*s, std::chrono::milliseconds(150));
    EXPECT_LE(*s, std::chrono::milliseconds(150) + took);
  }
  progress->done_bytes = 1000;  // every byte there: the clocks only
  EXPECT_GE(*next_after_a_frame().first, std::chrono::seconds(1));
  test_gui::set_session_status(app, agent::SessionStatus::Disconnected);
  (void)queue_.take_due(window::Clock::now() + std::chrono::hours(1));
  frame();
  EXPECT_FALSE(queue_.sleep_for(window::Clock::now()).has_value());
}

TEST_F(FrameTest, GuiPageAtCreation) {
  {
    ScopedEnv page("KAVRI_GUI_PAGE", " Storages ");
    App& app = make();
    EXPECT_EQ(app.nav.page, Page::Storages);
    EXPECT_FALSE(app.nav.overlays.any());  // set_page closes the start overlay too
  }
  {
    ScopedEnv page("KAVRI_GUI_PAGE", nullptr);
    App& app = make();
    EXPECT_EQ(app.nav.page, Page::Send);
    EXPECT_EQ(app.nav.overlays, (Overlays{.start = true}));  // the start-page setting is on
  }
  {
    ScopedEnv page("KAVRI_GUI_PAGE", "settings");
    App& app = make();
    EXPECT_EQ(app.nav.overlays, (Overlays{.settings = true}));
  }
  {
    ScopedEnv page("KAVRI_GUI_PAGE", "speedtest-hardware");
    App& app = make();
    EXPECT_EQ(app.nav.overlays, (Overlays{.speed_test = true}));
    EXPECT_TRUE(app.nav.speed_test_hardware_tab);
  }
  {
    ScopedEnv page("KAVRI_GUI_PAGE", "Speed Test");
    App& app = make();
    EXPECT_EQ(app.nav.overlays, (Overlays{.start = true}));
  }
}

TEST_F(FrameTest, CommandLineCodeWinsOverGuiPage) {
  ScopedEnv page("KAVRI_GUI_PAGE", "cloud");
  std::string code(26, 'K');
  App& app = make(ReceiveCode{code});
  EXPECT_EQ(app.nav.page, Page::Receive);
  EXPECT_EQ(app.transfer.code, code);
}

TEST_F(FrameTest, SetPageKeepsTheCodeRight) {
  ScopedEnv page("KAVRI_GUI_PAGE", nullptr);
  App& app = make();
  std::string first = app.transfer.code;
  app.set_page(Page::Cloud);
  app.set_page(Page::Send);
  EXPECT_EQ(app.transfer.code, first);  // kept across Cloud and back
  app.set_page(Page::Receive);
  EXPECT_TRUE(app.transfer.code.empty());
  app.set_page(Page::Send);
  EXPECT_EQ(app.transfer.code.size(), 30u);
  EXPECT_NE(app.transfer.code, first);
  test_gui::set_session_status(app, agent::SessionStatus::Connected);
  app.transfer.code.clear();
  app.set_page(Page::Receive);
  app.set_page(Page::Send);
  EXPECT_TRUE(app.transfer.code.empty());  // a busy session leaves the field alone
}

// The contacts page's question about deleting a message goes with a change of page, and stays
// when the page chosen is the one already shown (that only closes the overlays).
TEST_F(FrameTest, SetPageDropsThePendingMessageDeletionOnlyOnAChange) {
  ScopedEnv page("KAVRI_GUI_PAGE", nullptr);
  App& app = make();
  const PendingDelete asked{"ann", "m-1", 0, true};
  struct Case {
    Page from, to;
    bool kept;
  } cases[] = {
      {Page::Send, Page::Receive, false},
      {Page::Receive, Page::Cloud, false},
      {Page::Cloud, Page::Requests, false},
      {Page::Send, Page::Send, true},
      {Page::Storages, Page::Storages, true},
  };
  for (const auto& c : cases) {
    app.set_page(c.from);
    app.nav.overlays.open_only(Overlay::Contacts);
    app.contacts.chats.pending_delete = asked;
    app.set_page(c.to);
    EXPECT_FALSE(app.nav.overlays.any());
    EXPECT_EQ(app.contacts.chats.pending_delete.has_value(), c.kept)
        << static_cast<int>(c.from) << " -> " << static_cast<int>(c.to);
  }
}

// At launch the start page covers the Send page: the shortcuts still switch from it.
TEST_F(FrameTest, ShortcutsWorkOverTheStartPage) {
  ScopedEnv page("KAVRI_GUI_PAGE", nullptr);
  App& app = make();
  app.nav.overlays.open_only(Overlay::Start);
  gui_->settle(draw());
  press(Key::Comma, true);
  EXPECT_EQ(app.nav.overlays, (Overlays{.settings = true}));
  app.nav.overlays.open_only(Overlay::Start);
  gui_->settle(draw());
  press(Key::Num5, true);
  EXPECT_EQ(app.nav.overlays, (Overlays{.activity = true}));
}
