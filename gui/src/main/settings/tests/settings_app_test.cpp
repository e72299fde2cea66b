// The settings in the running application: loaded at creation, saved by the frame when they
// changed and at exit, and reloaded before any save after the account changed.
#include <gtest/gtest.h>

#include <filesystem>

#include <kavri/core/userdirs.hpp>
#include <kavri/test/scoped_env.hpp>
#include <kavri/test_gui/headless_app.hpp>

#include "main/settings/app_settings.hpp"
#include "main/shell/app.hpp"
#include "profile_root.hpp"

namespace kavri::gui {
namespace {

namespace fs = std::filesystem;
using test_gui::HeadlessGui;

class SettingsInApp : public test_gui::HeadlessAppTest {
 protected:
  void SetUp() override { set_up_profile("settings-app"); }
  void TearDown() override {
    HeadlessAppTest::TearDown();
    core::set_current_user(std::nullopt);
  }

  App& make() { return create_app(); }
  void frame() { gui_->frame(app_draw()); }
  fs::path file() const { return root_ / "gui_settings.json"; }

};

TEST_F(SettingsInApp, AChangeIsSavedByTheNextFrameAndReadAtTheNextStart) {
  App& app = make();
  frame();
  EXPECT_FALSE(fs::exists(file()));  // nothing changed: nothing written
  app.settings.relay = true;
  app.settings.language = "de";
  frame();
  ASSERT_TRUE(fs::exists(file()));
  auto stored = parse_app_settings(test::slurp(file()));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->relay, true);

  App& again = make();
  EXPECT_TRUE(again.settings.relay);
  EXPECT_EQ(again.settings.language, "de");
}

TEST_F(SettingsInApp, ExitWritesAChangeNoFrameSaw) {
  App& app = make();
  frame();
  app.settings.speedtest.secs = 15;
  app.on_exit();
  App& again = make();
  EXPECT_EQ(again.settings.speedtest.secs, 15u);
}

TEST_F(SettingsInApp, AnAccountChangeReloadsBeforeTheFrameSaves) {
  App& app = make();
  frame();
  app.settings.relay = true;
  core::set_current_user("bob");
  frame();
  EXPECT_FALSE(app.settings.relay);  // bob's settings, not the change made for nobody
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(root_ / "users" / "bob" / "gui_settings.json"));
  EXPECT_EQ(app.settings_book.owner, std::optional<std::string>("bob"));
}

}  // namespace
}  // namespace kavri::gui
