#include "kavri/test_gui/shots.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <kavri/auth/session.hpp>

#include "kavri/test_gui/empty_store.hpp"

namespace kavri::test_gui {

namespace fs = std::filesystem;

ShotProfile::ShotProfile(const std::string& name)
    : root_(fs::temp_directory_path() / ("kavri_" + name + "_" + std::to_string(::getpid()))) {
  fs::remove_all(root_);
  fs::create_directories(root_);
  ::setenv("KAVRI_CONFIG_ROOT", (root_ / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  ::unsetenv("KAVRI_GUI_PAGE");
  auth::set_session_store(std::make_shared<EmptyTokenStore>());
}

ShotProfile::~ShotProfile() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void AppShot::app_frame(window::Frame& frame) {
  frame.viewport.focused = true;
  app_->update(frame);
  frame.request_repaint_after(std::chrono::milliseconds(20));
}

Result<void> run_app(window::Vec2 inner_size, const AppPrepare& prepare, const MakeShot& make) {
  window::WindowOptions opts;
  opts.app_id = "kavri-test";
  opts.inner_size = inner_size;
  return window::run_window("Kavri", opts, [&](window::CreationContext& ctx) -> std::unique_ptr<window::Application> {
    auto app = gui::app_new(ctx, gui::Nothing{});
    app->settings.security_profile = agent::SecurityLevel::Standard;
    if (prepare) prepare(*app);
    return make(std::move(app));
  });
}

void ShotRun::clear_windows(gui::App& app) {
  app.nav.modals = {};
  app.nav.overlays.close_all();
}

fs::path shot_path(const ShotRun& run, const Scene& scene) { return run.out / (scene.name + ".png"); }

namespace {

class Scenes final : public AppShot {
 public:
  Scenes(std::unique_ptr<gui::App> app, const ShotRun& run, std::vector<Scene> scenes)
      : AppShot(std::move(app)), run_(run), scenes_(std::move(scenes)) {}

  void update(window::Frame& frame) override {
    if (index_ == scenes_.size()) {  // no scenes
      frame.close();
      return;
    }
    const Scene& s = scenes_[index_];
    if (frames_ == 0 && held_ == 0) {
      if (run_.start) run_.start(*app_);
      if (s.set_up) s.set_up(*app_);
    }
    if (s.before) s.before(*app_, frames_);
    app_frame(frame);
    if (s.after && !s.after(*app_, frames_)) {
      if (++held_ == run_.hold_limit) {
        ADD_FAILURE() << s.name << ": " << (s.waits_for.empty() ? "the scene was never ready" : s.waits_for);
        frame.close();
      }
      return;
    }
    ++frames_;
    if (frames_ == run_.capture_at) frame.capture_to_png(shot_path(run_, s).string());
    if (frames_ == run_.next_at) {
      frames_ = 0;
      held_ = 0;
      if (++index_ == scenes_.size()) frame.close();
    }
  }

 private:
  const ShotRun& run_;
  std::vector<Scene> scenes_;
  std::size_t index_ = 0;
  int frames_ = 0;
  int held_ = 0;
};

}  // namespace

Result<void> run_scenes(const ShotRun& run, std::vector<Scene> scenes) {
  fs::create_directories(run.out);
  for (const auto& s : scenes) fs::remove(shot_path(run, s));
  return run_app(run.inner_size, run.prepare, [&](std::unique_ptr<gui::App> app) -> std::unique_ptr<window::Application> {
    return std::make_unique<Scenes>(std::move(app), run, std::move(scenes));
  });
}

std::string shoot_one(const ShotRun& run, Scene scene) {
  std::string png = shot_path(run, scene).string();
  auto r = run_scenes(run, {std::move(scene)});
  EXPECT_TRUE(r) << r.error().message;
  EXPECT_TRUE(fs::exists(png)) << png;
  return png;
}

void expect_panel_fill(const window::RgbaImage& img, bool dark, bool behind_backdrop, const std::string& name) {
  ASSERT_GT(img.width, 20) << name;
  ASSERT_GT(img.height, 60) << name;
  const int red = pixel(img, static_cast<int>(img.width) - 20, 60)[0];
  const int fill = dark ? 0x20 : 0xf3;
  if (behind_backdrop) {
    EXPECT_LT(red, fill) << name << ": behind the backdrop";
  } else {
    EXPECT_NEAR(red, fill, 3) << name;
  }
}

}  // namespace kavri::test_gui
