/*
 * Runs the real GUI app in a window through a list of scenes, saves a PNG of each and reads pixels
 * back for tests. run_scenes deletes old captures and has run_app open the window; the Scenes
 * application then counts frames, captures at capture_at, moves on at next_at and closes after the
 * last scene. shoot_all and shoot_one wrap such a run, and PageShots gives it a temporary profile.
 * Scenes of one run share one app, so each starts from what the previous one left unless start or
 * set_up resets it.
 */
#include "kavri/test_gui/shots.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <kavri/auth/session.hpp>

#include "account/account_tasks.hpp"
#include "kavri/test_gui/empty_store.hpp"

namespace kavri::test_gui {

namespace fs = std::filesystem;

// The process id keeps test processes that run side by side apart. The environment and the session
// store are process-wide, so the profile built last is the one in force.
ShotProfile::ShotProfile(const std::string& name)
    : root_(fs::temp_directory_path() / ("kavri_" + name + "_" + std::to_string(::getpid()))) {
  // A directory left by an earlier process with the same id would otherwise supply old settings.
  fs::remove_all(root_);
  fs::create_directories(root_);
  ::setenv("KAVRI_CONFIG_ROOT", (root_ / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  ::unsetenv("KAVRI_GUI_PAGE");
  auth::set_session_store(std::make_shared<EmptyTokenStore>());
}

ShotProfile::~ShotProfile() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the process.
  fs::remove_all(root_, ec);
}

void AppShot::app_frame(window::Frame& frame) {
  // The app is drawn as focused whatever window the desktop has in front, so captures don't depend
  // on it.
  frame.viewport.focused = true;
  app_->update(frame);
  // Scenes advances by counting frames, so an idle window has to keep asking for the next one or
  // the run would stall before its capture.
  frame.request_repaint_after(std::chrono::milliseconds(20));
}

Result<void> run_app(window::Vec2 inner_size, const AppPrepare& prepare, const MakeShot& make) {
  window::WindowOptions opts;
  opts.app_id = "kavri-test";
  opts.inner_size = inner_size;
  // No account poll: the scenes set the sign-in state by hand, and a pass over the test's
  // keychain would undo it at any moment, so that a scene would be drawn signed out.
  gui::set_account_poll_enabled(false);
  // The destructor turns the poll back on on every way out, an error result or an exception
  // included.
  struct PollBack {
    ~PollBack() { gui::set_account_poll_enabled(true); }
  } poll_back;
  return window::run_window("Kavri", opts, [&](window::CreationContext& ctx) -> std::unique_ptr<window::Application> {
    auto app = gui::app_new(ctx, gui::Nothing{});
    app->settings.security_profile = agent::SecurityLevel::Standard;
    // Runs after the default security profile is set, so prepare can override it, and before make
    // takes the app away.
    if (prepare) prepare(*app);
    return make(std::move(app));
  });
}

void ShotRun::clear_windows(gui::App& app) {
  app.nav.modals = {};
  app.nav.overlays.close_all();
}

fs::path shot_path(const ShotRun& run, const Scene& scene) { return run.out / (scene.name + ".png"); }

fs::path fresh_capture(const fs::path& out, const std::string& name) {
  fs::create_directories(out);
  fs::path png = out / (name + ".png");
  // With the old file gone, a file found after the run was written by that run. Removing a missing
  // file is no error.
  fs::remove(png);
  return png;
}

std::optional<window::RgbaImage> read_capture(const fs::path& png, window::Vec2 size) {
  auto img = window::read_png(png.string());
  if (!img) {
    ADD_FAILURE() << png.string() << ": " << img.error().message;
    return std::nullopt;
  }
  // The match is exact: a 1280x860 window captured at twice the scale gives 2560x1720 and is
  // refused.
  if (img->width != static_cast<int>(size.x) || img->height != static_cast<int>(size.y)) {
    ADD_FAILURE() << png.string() << ": " << img->width << "x" << img->height << ", not the window's " << size.x
                  << "x" << size.y;
    return std::nullopt;
  }
  return std::move(*img);
}

namespace {

// frames_ counts the finished frames of the current scene and held_ those spent waiting; both
// restart at zero with the next scene.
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
    // Testing frames_ alone would repeat the set-up on each held frame, since frames_ stays 0
    // while the scene waits at its start.
    if (frames_ == 0 && held_ == 0) {
      if (run_.start) run_.start(*app_);
      if (s.set_up) s.set_up(*app_);
    }
    if (s.before) s.before(*app_, frames_);
    app_frame(frame);
    // The settings of an account that just signed in are read off the GUI thread: the scene
    // holds until they are in force.
    if (app_->settings_book.loading || (s.after && !s.after(*app_, frames_))) {
      // held_ isn't reset when the wait ends, so the limit covers all waiting within one scene.
      // Held frames don't move frames_, which puts the capture off until the scene is ready.
      if (++held_ == run_.hold_limit) {
        ADD_FAILURE() << s.name << ": " << (s.waits_for.empty() ? "the scene was never ready" : s.waits_for);
        frame.close();
      }
      return;
    }
    ++frames_;
    // With 40 and 43, the capture is requested on the 40th counted frame and the scene stays up
    // for three more. A capture_at above next_at would never be reached.
    if (frames_ == run_.capture_at) frame.capture_to_png(shot_path(run_, s).string());
    if (frames_ == run_.next_at) {
      frames_ = 0;
      held_ = 0;
      if (++index_ == scenes_.size()) frame.close();
    }
  }

 private:
  // Held by reference: the caller's ShotRun has to outlive the window.
  const ShotRun& run_;
  std::vector<Scene> scenes_;
  std::size_t index_ = 0;
  int frames_ = 0;
  int held_ = 0;
};

}  // namespace

Result<void> run_scenes(const ShotRun& run, std::vector<Scene> scenes) {
  // Done for all scenes before the window opens, so a run that stops early leaves files missing
  // instead of stale. Scenes with the same name share one file.
  for (const auto& s : scenes) fresh_capture(run.out, s.name);
  return run_app(run.inner_size, run.prepare, [&](std::unique_ptr<gui::App> app) -> std::unique_ptr<window::Application> {
    return std::make_unique<Scenes>(std::move(app), run, std::move(scenes));
  });
}

PageShots::PageShots(const std::string& profile, const fs::path& out)
    : profile_(profile), run_{.out = out, .inner_size = {1280, 860}, .capture_at = 40, .next_at = 43} {
  run_.start = nullptr;
  run_.prepare = [root = profile_.root()](gui::App& app) {
    app.nav.overlays.close_all();
    app.settings.out_dir = (root / "downloads").string();
  };
}

void PageShots::shoot(Scene scene) {
  // The scene's own hook goes first; the profile is then filled in on each frame, so that one
  // emptied midway is set again before drawing.
  scene.before = [before = std::move(scene.before)](gui::App& app, int frame) {
    if (before) before(app, frame);
    if (!app.settings.security_profile) app.settings.security_profile = agent::SecurityLevel::Standard;
  };
  const std::string png = shoot_one(run_, std::move(scene));
  // A missing file counts as 0 bytes and fails here, where file_size would throw. A single-colour
  // picture compresses to a few kilobytes, so the floor tells a drawn page from a blank one.
  EXPECT_GT(fs::exists(png) ? fs::file_size(png) : 0, 10'000u) << png;
}

std::vector<Capture> shoot_all(const ShotRun& run, std::vector<Scene> scenes) {
  std::vector<std::string> names;
  // The names are copied first because the scenes are moved into the run. The result is all or
  // nothing: one unreadable capture returns an empty list.
  for (const auto& s : scenes) names.push_back(s.name);
  if (auto r = run_scenes(run, std::move(scenes)); !r) {
    ADD_FAILURE() << r.error().message;
    return {};
  }
  std::vector<Capture> shots;
  for (const auto& name : names) {
    auto img = read_capture(run.out / (name + ".png"), run.inner_size);
    if (!img) return {};
    shots.push_back({name, std::move(*img)});
  }
  return shots;
}

std::string shoot_one(const ShotRun& run, Scene scene) {
  // Taken before the scene is moved away. The path is returned even when the run failed, so
  // callers can't assume that the file exists.
  std::string png = shot_path(run, scene).string();
  auto r = run_scenes(run, {std::move(scene)});
  EXPECT_TRUE(r) << r.error().message;
  EXPECT_TRUE(fs::exists(png)) << png;
  return png;
}

// The rectangle excludes x1 and y1 and is clipped to the image: x from -5 to 10 counts columns 0
// to 9. Each channel must be within the tolerance, inclusive, so 32 with tolerance 3 accepts 29 to
// 35. Alpha is ignored.
int count_near(const window::RgbaImage& img, int x0, int y0, int x1, int y1, Rgb8 want, int tolerance) {
  int n = 0;
  for (int y = std::max(y0, 0); y < std::min(y1, img.height); ++y)
    for (int x = std::max(x0, 0); x < std::min(x1, img.width); ++x) {
      const std::uint8_t* p = pixel(img, x, y);
      n += std::abs(p[0] - want[0]) <= tolerance && std::abs(p[1] - want[1]) <= tolerance &&
           std::abs(p[2] - want[2]) <= tolerance;
    }
  return n;
}

int count_near(const window::RgbaImage& img, Rgb8 want, int tolerance) {
  return count_near(img, 0, 0, img.width, img.height, want, tolerance);
}

// Samples the red channel of one pixel, 20 from the right edge and 60 down; the asserts return
// before a smaller image is read out of range. The dark fill passes at 29 to 35, the light one at
// 240 to 246, and behind the backdrop red must be below 32 or 243.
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
