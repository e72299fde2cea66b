// The App in a real window (under Xvfb), shown in one scene after another and captured to PNG
// files for people to look at and for the test to check pixels of.
//
//   test_gui::ShotProfile profile("settings_xvfb");
//   test_gui::ShotRun run{.out = fs::path(KAVRI_ARTEFACTS) / "settings"};
//   auto r = test_gui::run_scenes(run, {{"general_dark", [](gui::App& a) { a.settings.theme = "dark"; }}});
//   ASSERT_TRUE(r) << r.error().message;
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavri/window/capture.hpp"
#include "kavri/window/window.hpp"
#include "shell/app.hpp"

namespace kavri::test_gui {

// A profile of the test's own: a fresh config root, fresh window memory (imgui.ini with the
// windows' places), no page forced from the environment and an empty keychain. The folder
// (temp/kavri_<name>_<pid>) is removed with the profile.
class ShotProfile {
 public:
  explicit ShotProfile(const std::string& name);
  ~ShotProfile();
  ShotProfile(const ShotProfile&) = delete;
  ShotProfile& operator=(const ShotProfile&) = delete;
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// The App as a window's application: focused (toasts, no desktop notifications), drawn in the
// App's own clear colour. Tests that drive their frames themselves derive from it.
class AppShot : public window::Application {
 public:
  explicit AppShot(std::unique_ptr<gui::App> app) : app_(std::move(app)) {}
  std::array<float, 4> clear_color(const ImGuiStyle& s) const override { return app_->clear_color(s); }

 protected:
  // One frame of the App, focused; the next one 20 ms later.
  void app_frame(window::Frame& frame);
  std::unique_ptr<gui::App> app_;
};

using AppPrepare = std::function<void(gui::App&)>;
using MakeShot = std::function<std::unique_ptr<window::Application>(std::unique_ptr<gui::App>)>;

// Opens the real window (app id "kavri-test", `inner_size` points), makes the App in it, sets
// the security level chosen before (no first-start chooser), lets `prepare` set it up further
// and `make` wrap it; runs until the window closes. The App runs no account poll: the sign-in
// state is the one the test sets.
Result<void> run_app(window::Vec2 inner_size, const AppPrepare& prepare, const MakeShot& make);

struct Scene {
  std::string name;                          // the PNG's name, without ".png"
  std::function<void(gui::App&)> set_up;     // at the scene's first frame
  // Before each of the scene's App frames (frame counts from 0).
  std::function<void(gui::App&, int frame)> before = {};
  // After each of the scene's App frames; false holds the scene at this frame until it is
  // true (at most ShotRun::hold_limit frames: then the test fails with `waits_for`). A scene
  // is also held while the App reads the settings of an account that just signed in.
  std::function<bool(gui::App&, int frame)> after = {};
  std::string waits_for = {};
};

struct ShotRun {
  std::filesystem::path out;        // the PNGs' folder: made, and the scenes' old PNGs removed
  window::Vec2 inner_size{1280, 900};
  int capture_at = 8;               // the scene's frame after which it is captured
  int next_at = 10;                 // ... and after which the next scene starts
  // At each scene's start, before its set_up (default: no modal window and no overlay open).
  std::function<void(gui::App&)> start = clear_windows;
  AppPrepare prepare = {};          // once, on the new App
  int hold_limit = 3000;

  static void clear_windows(gui::App& app);
};

// Runs the scenes one after another in one real window: each one's start and set_up, then
// frames 20 ms apart; <out>/<name>.png is written after frame `capture_at`; after the last
// scene the window closes.
Result<void> run_scenes(const ShotRun& run, std::vector<Scene> scenes);

// One scene in a window of its own (run_scenes with it alone); expects the run to succeed and
// the capture to be written, and returns the capture's path.
std::string shoot_one(const ShotRun& run, Scene scene);

// Screenshot tests of pages a sign-in shows, one scene a window: a profile of the test's own
// with the downloads in it, nothing closed at a scene's start (the scenes open what they
// show), a 1280x860 window captured at frame 40.
class PageShots : public ::testing::Test {
 protected:
  PageShots(const std::string& profile, const std::filesystem::path& out);
  // shoot_one, and expects the capture to hold a drawn page (over 10 kB). After each of the
  // scene's own `before` steps the security level stays chosen (a sign-in reloads the
  // per-user settings, and the scenes are past the first-start chooser).
  void shoot(Scene scene);

  ShotProfile profile_;
  ShotRun run_;
};

// The scene's capture, as written by run_scenes.
std::filesystem::path shot_path(const ShotRun& run, const Scene& scene);

// <out>/<name>.png, with the folder made and an old capture of that name removed.
std::filesystem::path fresh_capture(const std::filesystem::path& out, const std::string& name);

// A capture read back; a test failure (and nothing) when it is missing, unreadable or not of
// the window's size.
std::optional<window::RgbaImage> read_capture(const std::filesystem::path& png, window::Vec2 size);

struct Capture {
  std::string name;
  window::RgbaImage img;
};

// run_scenes, then each scene's capture read back (read_capture), in the scenes' order. A
// failed run or a capture not read is a test failure, and the list is then empty.
std::vector<Capture> shoot_all(const ShotRun& run, std::vector<Scene> scenes);

// The RGBA bytes of one pixel of a capture.
inline const std::uint8_t* pixel(const window::RgbaImage& img, int x, int y) {
  return &img.rgba[(static_cast<std::size_t>(y) * img.width + static_cast<std::size_t>(x)) * 4];
}

using Rgb8 = std::array<int, 3>;

// How many pixels of the box [x0, x1) x [y0, y1), cut to the image, are within `tolerance`
// of `want` in each of red, green and blue.
int count_near(const window::RgbaImage& img, int x0, int y0, int x1, int y1, Rgb8 want, int tolerance = 0);
// The same over the whole image.
int count_near(const window::RgbaImage& img, Rgb8 want, int tolerance = 0);

// Checks the central panel of a capture near its right edge, where the pages draw nothing: the
// theme's panel fill (red 0x20 dark, 0xf3 light, within 3), or darker than that behind the
// backdrop of an open window. `name` names the capture in a failure.
void expect_panel_fill(const window::RgbaImage& img, bool dark, bool behind_backdrop, const std::string& name);

}  // namespace kavri::test_gui
