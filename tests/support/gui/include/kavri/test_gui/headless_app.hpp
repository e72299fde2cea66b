// The App on headless frames, for tests of its pages: a config root of the test's own (a fresh
// temporary folder), no KAVRI_GUI_PAGE, a keychain with nothing stored that is locked after the
// start-up read (NothingStoredThenLocked), and the App made on a HeadlessGui in English with a
// security level chosen (no first-start chooser) and no overlay open. The App writes a settings
// change without the quiet time, off the GUI thread as always (settle_settings waits for it). Tests of what creation
// itself does make the App with create_app and set what they need.
//
//   class MyPage : public test_gui::HeadlessAppTest {
//    protected:
//     void SetUp() override {
//       HeadlessAppTest::SetUp();
//       app_->nav.overlays.settings = true;
//       gui_->settle(app_draw(), 3);
//     }
//   };
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <kavri/test/scoped_env.hpp>

#include "kavri/test_gui/headless.hpp"
#include "kavri/window/repaint.hpp"
#include "shell/app.hpp"

namespace kavri::test {
struct TempDir;
}  // namespace kavri::test

namespace kavri::test_gui {

class HeadlessAppTest : public ::testing::Test {
 protected:
  // The profile, then the App.
  void SetUp() override;
  // The App and its context go, then the folder.
  void TearDown() override;

  // A fresh folder of the test's own (temp/kavri-<name>-XXXXXX) as the config root, or its
  // sub-folder `config` when given (the test's files then go beside it); KAVRI_GUI_PAGE unset;
  // a keychain with nothing stored, locked after the App's start-up read.
  void set_up_profile(const std::string& name = "app", const std::string& config = "");
  // A new headless context and the App on it as creation leaves it: the settings read from the
  // config root, the page KAVRI_GUI_PAGE or the arguments ask for.
  gui::App& create_app(gui::LaunchArgs args = gui::Nothing{}, gui::LaunchProblems problems = {});
  // create_app, then English, a level chosen, no overlay open.
  gui::App& make_app(gui::LaunchArgs args = gui::Nothing{}, gui::LaunchProblems problems = {});
  // One frame of the App.
  HeadlessGui::Draw app_draw();
  // Frames until every settings change has reached the file (no write held, none in flight
  // off the GUI thread); false when that did not happen within the hang guard.
  bool settle_settings();
  // The same with the test's own frames: until no settings write is held and no off-thread job
  // is running, and the frame after that has taken what finished. A test that checks the window
  // rests calls it first, since a job finishing later asks for a frame of its own.
  bool settle_work(const HeadlessGui::Draw& draw);

  std::shared_ptr<test::TempDir> dir_;  // the folder, removed with everything in it
  std::filesystem::path root_;         // the test's folder
  std::filesystem::path config_root_;  // KAVRI_CONFIG_ROOT: root_, or the sub-folder asked for
  std::optional<test::ScopedEnv> env_, page_;
  std::optional<HeadlessGui> gui_;
  window::RepaintQueue queue_;
  std::unique_ptr<gui::App> app_;
};

}  // namespace kavri::test_gui
