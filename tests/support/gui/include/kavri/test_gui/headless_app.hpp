// The App on headless frames, for tests of its pages: a config root of the test's own (a fresh
// temporary folder), an empty keychain, and the App made on a HeadlessGui in English with a
// security level chosen (no first-start chooser) and no overlay open.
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
#include "main/shell/app.hpp"

namespace kavri::test_gui {

class HeadlessAppTest : public ::testing::Test {
 protected:
  // The profile, then the App.
  void SetUp() override;
  // The App and its context go, then the folder.
  void TearDown() override;

  // A fresh folder as the config root (temp/kavri-<name>-XXXXXX) and an empty keychain.
  void set_up_profile(const std::string& name = "app");
  // A new headless context and the App on it, in English, a level chosen, no overlay open.
  gui::App& make_app();
  // One frame of the App.
  HeadlessGui::Draw app_draw();

  std::filesystem::path root_;
  std::optional<test::ScopedEnv> env_;
  std::optional<HeadlessGui> gui_;
  window::RepaintQueue queue_;
  std::unique_ptr<gui::App> app_;
};

}  // namespace kavri::test_gui
