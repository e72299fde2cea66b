// The settings in the running application: loaded at creation, saved by the frame when they
// changed and at exit, and reloaded before any save after the account changed.
#include <gtest/gtest.h>

#include <filesystem>

#include <kavri/auth/session.hpp>
#include <kavri/core/userdirs.hpp>
#include <kavri/test/scoped_env.hpp>
#include <kavri/test_gui/empty_store.hpp>
#include <kavri/test_gui/headless.hpp>

#include "main/settings/app_settings.hpp"
#include "main/shell/app.hpp"
#include "profile_root.hpp"

namespace kavri::gui {
namespace {

namespace fs = std::filesystem;
using test_gui::HeadlessGui;

class SettingsInApp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/kavri-settings-app-XXXXXX";
    root_ = ::mkdtemp(tmpl.data());
    env_.emplace("KAVRI_CONFIG_ROOT", root_.c_str());
    auth::set_session_store(std::make_shared<test_gui::EmptyTokenStore>());
  }
  void TearDown() override {
    app_.reset();
    gui_.reset();
    core::set_current_user(std::nullopt);
    fs::remove_all(root_);
  }

  App& make() {
    app_.reset();
    gui_.emplace();
    window::CreationContext ctx{gui_->context(), queue_.handle(), 1.0f};
    app_ = app_new(ctx, Nothing{});
    return *app_;
  }
  void frame() {
    gui_->frame([this] {
      window::Frame f(queue_.handle());
      app_->update(f);
    });
  }
  fs::path file() const { return root_ / "gui_settings.json"; }

  fs::path root_;
  std::optional<test::ScopedEnv> env_;
  std::optional<HeadlessGui> gui_;
  window::RepaintQueue queue_;
  std::unique_ptr<App> app_;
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
