// The App's frame in headless frames: panels, shortcuts, the Escape rule, repaint timers,
// and what creation makes of KAVRI_GUI_PAGE and the command line.
#include <gtest/gtest.h>
#include <imgui.h>

#include <filesystem>
#include <map>
#include <mutex>

#include <kavri/test/scoped_env.hpp>
#include <kavri/test_gui/headless_app.hpp>
#include <kavri/test_gui/session_status.hpp>

#include "main/shell/app.hpp"
#include "main/shell/frame_steps.hpp"
#include "main/shell/text.hpp"

using namespace kavri;
using namespace kavri::gui;
using kavri::test::ScopedEnv;
using kavri::test_gui::HeadlessGui;
using kavri::window::Key;

namespace {

// Each test sets KAVRI_GUI_PAGE first and then calls `make()`, since the variable is read when the
// App is created. After that `settle()` or `press()` drives frames, and the test reads the
// navigation state directly.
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
  // Keeps a value in the developer's own environment from choosing the first page.
  ScopedEnv page("KAVRI_GUI_PAGE", nullptr);
  App& app = make();
  gui_->settle(draw());
  auto open = gui_->open_windows();
  for (const char* w : {"##status_bar", "##sidebar", "##central"})
    EXPECT_NE(std::find(open.begin(), open.end(), w), open.end()) << w;
  EXPECT_TRUE(gui_->has_text(tr("start.title")));  // the start page, shown at launch
  EXPECT_EQ(app.transfer.code.size(), 30u);
  // The built-in settings are dark: the panel fill is written into the style.
  EXPECT_NEAR(ImGui::GetStyle().Colors[ImGuiCol_WindowBg].x * 255, 0x20, 1e-3);
  (void)queue_.take_due(window::Clock::now());
  // The requests left over from settling were taken just before, so anything `sleep_for` reports
  // now was asked for by this one idle frame.
  frame();
  EXPECT_FALSE(queue_.sleep_for(window::Clock::now()).has_value());
}

TEST_F(FrameTest, PanelGeometry) {
  // The row height of 17 is raised to the minimum of 20, which is why the central panel ends at
  // 940 - 20 = 920.
  auto r = panel_rects({1280, 940}, false, 17);
  EXPECT_EQ(r.sidebar.size().x, 210);
  EXPECT_EQ(r.status_bar.size().y, 20);  // at least 20
  EXPECT_EQ(r.central.min.x, 210);
  EXPECT_EQ(r.central.max.y, 920);
  // The flag narrows the sidebar from 210 to 58. A row of 30 is already above the minimum and is
  // used as it is.
  EXPECT_EQ(panel_rects({1280, 940}, true, 30).sidebar.size().x, 58);
  EXPECT_EQ(panel_rects({1280, 940}, true, 30).status_bar.size().y, 30);
}

TEST_F(FrameTest, ShortcutTable) {
  ScopedEnv page("KAVRI_GUI_PAGE", nullptr);
  App& app = make();
  gui_->settle(draw());
  // The rows run in order on one App and build on each other. Overlay shortcuts leave the page
  // alone, so keys 5 to 7 still expect Storages from key 4, and the comma expects Requests from
  // key 8. Key 1 comes last because the check after the loop relies on being back on Send.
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
  // Set once Receive is already the current page, so the second Ctrl+2 is a switch to the same
  // page and would show up here if it cleared the field.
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
  // The flag alone counts as an open modal, so Escape must leave the settings overlay where it is.
  app.nav.modals.stop_confirm = true;
  press(Key::Escape, false);
  EXPECT_TRUE(app.nav.overlays.settings);
  app.nav.modals.stop_confirm = false;
  press(Key::Escape, true);  // with a modifier Escape is not the rule's key
  EXPECT_TRUE(app.nav.overlays.settings);
  press(Key::Escape, false);
  EXPECT_FALSE(app.nav.overlays.any());
  // The start overlay closes too.
  app.nav.overlays.start = true;
  press(Key::Escape, false);
  EXPECT_FALSE(app.nav.overlays.start);
}

TEST_F(FrameTest, ModalTestOrder) {
  ScopedEnv page("KAVRI_GUI_PAGE", nullptr);
  App& app = make();
  // With no flag set the answer is false, so each true below comes from the single flag that round
  // sets.
  EXPECT_FALSE(modal_open(app, {}));
  for (bool ModalTest::*f : {&ModalTest::speed_test_window, &ModalTest::security_chooser, &ModalTest::tag_claim_due,
                             &ModalTest::page_dialog, &ModalTest::incoming_offer, &ModalTest::sas_prompt}) {
    ModalTest t;
    t.*f = true;
    EXPECT_TRUE(modal_open(app, t));
  }
  for (bool ModalFlags::*f : {&ModalFlags::stop_confirm, &ModalFlags::profile_reset, &ModalFlags::diagnostics_clear,
                              &ModalFlags::firewall_window, &ModalFlags::connection_window, &ModalFlags::account_window}) {
    // Without this reset the flag from the previous round would keep the answer true and hide a
    // flag that is not tested.
    app.nav.modals = {};
    app.nav.modals.*f = true;
    EXPECT_TRUE(modal_open(app, {}));
  }
}

TEST_F(FrameTest, BusySessionKeepsTheWindowRepaintingEvery150ms) {
  ScopedEnv page("KAVRI_GUI_PAGE", nullptr);
  App& app = make();
  gui_->settle(draw());
  test_gui::set_session_status(app, agent::SessionStatus::Connecting);
  (void)queue_.take_due(window::Clock::now() + std::chrono::hours(1));
  // Taken before the frame, while the frame asks for its repaint a little later. A frame that
  // takes 5 ms must therefore give a wait between 150 and 155 ms, which is what the two bounds
  // allow.
  auto before = window::Clock::now();
  frame();
  auto s = queue_.sleep_for(before);
  ASSERT_TRUE(s.has_value());
  EXPECT_GE(*s, std::chrono::milliseconds(150));
  EXPECT_LE(*s, std::chrono::milliseconds(150) + (window::Clock::now() - before));
  // The drain that follows looks an hour ahead, so it also takes the 150 ms request that is not
  // due yet. A wait found after the next frame would then be a new one.
  test_gui::set_session_status(app, agent::SessionStatus::Disconnected);
  (void)queue_.take_due(window::Clock::now() + std::chrono::hours(1));
  frame();
  EXPECT_FALSE(queue_.sleep_for(window::Clock::now()).has_value());
}

TEST_F(FrameTest, GuiPageAtCreation) {
  {
    // The blanks and the capital letter go through the trimming and lowering of `parse_gui_page`.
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
    // Opens the same overlay as "speedtest"; the tab flag is the only difference.
    ScopedEnv page("KAVRI_GUI_PAGE", "speedtest-hardware");
    App& app = make();
    EXPECT_EQ(app.nav.overlays, (Overlays{.speed_test = true}));
    EXPECT_TRUE(app.nav.speed_test_hardware_tab);
  }
  {
    // Lowering gives "speed test", and the blank inside is not trimmed, so no name matches and
    // creation keeps its default start overlay.
    ScopedEnv page("KAVRI_GUI_PAGE", "Speed Test");
    App& app = make();
    EXPECT_EQ(app.nav.overlays, (Overlays{.start = true}));
  }
}

TEST_F(FrameTest, CommandLineCodeWinsOverGuiPage) {
  ScopedEnv page("KAVRI_GUI_PAGE", "cloud");
  // 26 characters, while a generated code has 30, so the field cannot match by holding a generated
  // one.
  std::string code(26, 'K');
  App& app = make(ReceiveCode{code});
  EXPECT_EQ(app.nav.page, Page::Receive);
  EXPECT_EQ(app.transfer.code, code);
}

// A code belongs to its side of the transfer. Pages such as Cloud leave it untouched, going from
// Send to Receive empties it, and coming back to Send makes a new one.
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
  // Emptied by hand so that a code generated on the way back to Send would be seen: the field
  // would hold 30 characters instead of none.
  app.transfer.code.clear();
  app.set_page(Page::Receive);
  app.set_page(Page::Send);
  EXPECT_TRUE(app.transfer.code.empty());  // a busy session leaves the field alone
}

// At launch the start page covers the Send page: the shortcuts still switch from it.
TEST_F(FrameTest, ShortcutsWorkOverTheStartPage) {
  ScopedEnv page("KAVRI_GUI_PAGE", nullptr);
  App& app = make();
  // Set explicitly, so the test does not depend on the setting that shows the start page at
  // launch.
  app.nav.overlays.open_only(Overlay::Start);
  gui_->settle(draw());
  press(Key::Comma, true);
  EXPECT_EQ(app.nav.overlays, (Overlays{.settings = true}));
  // The first shortcut closed the start page, so it is opened again to give the second one the
  // same starting point.
  app.nav.overlays.open_only(Overlay::Start);
  gui_->settle(draw());
  press(Key::Num5, true);
  EXPECT_EQ(app.nav.overlays, (Overlays{.activity = true}));
}
