// The Send page's file dialogs against a dbusmock desktop portal on a private session bus: the
// dialog runs on a thread of its own while frames keep being drawn, the chosen files land in
// the send list; with no portal on the bus the page says so in a notice. "Auto (system)" takes
// the desktop's colour scheme from the portal's settings.
#include <gtest/gtest.h>
#include <imgui.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <kavri/test/scoped_env.hpp>
#include <kavri/test_gui/headless_app.hpp>

#include "shell/app.hpp"
#include "kit/text.hpp"
#include "kit/system_theme.hpp"
#include "mock_bus.hpp"

using namespace kavri;
using namespace kavri::gui;
using kavri::test::ScopedEnv;
using kavri::test_gui::HeadlessGui;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class PagesPortal : public test_gui::HeadlessAppTest {
 protected:
  void SetUp() override {
    set_up_profile("pages-portal", "config");
    fs::create_directories(root_ / "files");
    std::ofstream(root_ / "files" / "first.txt") << "1";
    std::ofstream(root_ / "files" / "second.txt") << "22";
  }
  App& make() {
    App& app = make_app();  // in English, a level chosen, no overlay
    app.set_page(Page::Send);
    return app;
  }
  HeadlessGui::Draw draw() { return app_draw(); }
  bool click(std::string_view label) { return gui_->click_button_in(label, "##central", draw()); }
  // Frames until `done` holds (bounded far beyond any answer of the mock portal).
  bool frames_until(const std::function<bool()>& done) {
    for (int i = 0; i < 3000 && !done(); ++i) {
      gui_->frame(draw());
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }
  std::size_t listed() { return agent::live_catalog_snapshot(*app_->transfer.live_catalog).size(); }
};

}  // namespace

TEST_F(PagesPortal, ChosenFilesAreAddedWhileFramesGoOn) {
  dbus::test::MockBus bus;
  bus.start({"--template", KAVRI_PORTAL_MOCK, "-p",
             fmt::format(R"({{"uris": ["file://{}", "file://{}"]}})", (root_ / "files/first.txt").string(),
                         (root_ / "files/second.txt").string())},
            "org.freedesktop.portal.Desktop");
  make();
  gui_->settle(draw());
  ASSERT_TRUE(click("Add files\u2026"));
  ASSERT_TRUE(frames_until([&] { return listed() == 2; }));
  auto rows = agent::live_catalog_snapshot(*app_->transfer.live_catalog);
  EXPECT_EQ(rows[0].name, "first.txt");
  EXPECT_EQ(rows[1].name, "second.txt");
  EXPECT_EQ(app_->transfer.send_list.size(), 2u);
  EXPECT_TRUE(app_->transfer.pages.own_notices[0].empty());
}

TEST_F(PagesPortal, WithoutAPortalANoticeSaysSoAndDropsStillWork) {
  dbus::test::MockBus bus;  // a bus with no portal on it
  make();
  gui_->settle(draw());
  ASSERT_TRUE(click("Add folder\u2026"));
  ASSERT_TRUE(frames_until([&] { return !app_->transfer.pages.own_notices[0].empty(); }));
  // In words, without the bus's own text (that goes to the log).
  EXPECT_EQ(app_->transfer.pages.own_notices[0].back(),
            "No file dialog could be opened. Drop files on the window or pass them on the command line instead.");
  gui_->frame([this] {
    window::Frame f(queue_.handle());
    f.dropped_files = {(root_ / "files/first.txt").string()};
    app_->update(f);
  });
  EXPECT_EQ(listed(), 1u);
}

// "Auto (system)" takes the desktop's colour scheme from the portal's settings, each time it is
// chosen, instead of keeping the theme chosen last.
TEST_F(PagesPortal, AutoThemeFollowsTheDesktopsColourScheme) {
  set_system_theme(std::nullopt);
  dbus::test::MockBus bus;
  bus.start({"--template", KAVRI_PORTAL_MOCK, "-p", R"({"color_scheme": 2})"}, "org.freedesktop.portal.Desktop");
  App& app = make();
  app.settings.theme = "dark";
  app.nav.overlays.settings = true;
  gui_->settle(draw());
  ASSERT_TRUE(app.settings.dark_mode);
  auto choose = [&](const std::string& label) {
    const auto* it = gui_->find(window::ItemKind::Selectable, label);
    ASSERT_TRUE(it) << label;
    gui_->click_at(it->rect.center(), draw());
  };
  choose(tr("settings.theme_auto_opt"));
  EXPECT_EQ(app.settings.theme, "auto");
  EXPECT_TRUE(frames_until([&] { return !app.settings.dark_mode; })) << "the desktop's light scheme";
  choose(tr("settings.theme_dark_opt"));
  gui_->settle(draw());
  EXPECT_TRUE(app.settings.dark_mode);
  choose(tr("settings.theme_auto_opt"));
  EXPECT_TRUE(frames_until([&] { return !app.settings.dark_mode; }));
  set_system_theme(std::nullopt);
}
