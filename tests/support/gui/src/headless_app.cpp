/*
 * Gives a test an App that draws into a headless ImGui context and keeps its profile in a
 * temporary folder. The profile is set up first, so that the config root and the session store are
 * in place when the App is created. Settling draws frames until neither settings writes nor
 * background work are pending.
 */
#include "kavri/test_gui/headless_app.hpp"

#include <chrono>
#include <thread>

#include <kavri/auth/session.hpp>
#include <kavri/test/temp_dir.hpp>

#include "i18n/i18n.hpp"
#include "kavri/test_gui/empty_store.hpp"

namespace kavri::test_gui {

namespace fs = std::filesystem;

void HeadlessAppTest::SetUp() {
  set_up_profile();
  make_app();
}

void HeadlessAppTest::TearDown() {
  // The App goes before the ImGui context it was created with, and the folder goes last.
  app_.reset();
  gui_.reset();
  dir_.reset();
}

void HeadlessAppTest::set_up_profile(const std::string& name, const std::string& config) {
  dir_ = std::make_shared<test::TempDir>(name);
  root_ = dir_->path;
  config_root_ = config.empty() ? root_ : root_ / config;
  fs::create_directories(config_root_);
  env_.emplace("KAVRI_CONFIG_ROOT", config_root_.c_str());
  page_.emplace("KAVRI_GUI_PAGE", nullptr);
  auth::set_session_store(std::make_shared<NothingStoredThenLocked>());
}

gui::App& HeadlessAppTest::create_app(gui::LaunchArgs args, gui::LaunchProblems problems) {
  // An earlier App must be gone before its context is replaced on the next line.
  app_.reset();
  gui_.emplace();
  window::CreationContext ctx{gui_->context(), queue_.handle(), 1.0f};
  app_ = gui::app_new(ctx, std::move(args), std::move(problems));
  app_->settings_writes.quiet = std::chrono::milliseconds(0);
  return *app_;
}

gui::App& HeadlessAppTest::make_app(gui::LaunchArgs args, gui::LaunchProblems problems) {
  create_app(std::move(args), std::move(problems));
  gui::resolve_ui_language("en");
  app_->settings.language = "en";
  app_->settings.security_profile = agent::SecurityLevel::Standard;
  app_->nav.overlays.close_all();
  return *app_;
}

// Captures the fixture and not the App, so the callback draws whichever App is held when it runs.
HeadlessGui::Draw HeadlessAppTest::app_draw() {
  return [this] {
    window::Frame f(queue_.handle());
    app_->update(f);
  };
}

bool HeadlessAppTest::settle_settings() { return settle_work(app_draw()); }

// Idle has to be seen on both sides of an extra frame, because handing over finished work can
// start more. Returns false once 30 seconds have passed without that.
bool HeadlessAppTest::settle_work(const HeadlessGui::Draw& draw) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    gui_->frame(draw);
    if (!app_->settings_writes.holding() && app_->rt.work().in_flight() == 0) {
      gui_->frame(draw);  // hands over what finished
      if (!app_->settings_writes.holding() && app_->rt.work().in_flight() == 0) return true;
    }
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace kavri::test_gui
