// The App on headless frames for the benchmarks: a config root of its own (a fresh temporary
// folder, removed at the end), no KAVRI_GUI_PAGE, an empty keychain, and the App as creation
// leaves it (each benchmark sets the page, level and overlays it measures).
//
//   test_gui::BenchApp b;
//   b.app->set_page(gui::Page::Send);
//   b.gui.settle(b.draw());
//   for (auto _ : state) b.gui.frame(b.draw());
#pragma once

#include <stdlib.h>

#include <memory>

#include <kavri/auth/session.hpp>
#include <kavri/test/temp_dir.hpp>

#include "kavri/test_gui/empty_store.hpp"
#include "kavri/test_gui/headless.hpp"
#include "kavri/window/repaint.hpp"
#include "shell/app.hpp"

namespace kavri::test_gui {

struct BenchApp {
  test::TempDir dir{"bench"};
  HeadlessGui gui;
  window::RepaintQueue queue;
  std::unique_ptr<gui::App> app;  // goes first, before its context

  BenchApp() {
    ::setenv("KAVRI_CONFIG_ROOT", dir.path.c_str(), 1);
    ::unsetenv("KAVRI_GUI_PAGE");
    auth::set_session_store(std::make_shared<EmptyTokenStore>());
    window::CreationContext ctx{gui.context(), queue.handle(), 1.0f};
    app = gui::app_new(ctx, gui::Nothing{});
  }
  // One frame of the App.
  HeadlessGui::Draw draw() {
    return [this] {
      window::Frame f(queue.handle());
      app->update(f);
    };
  }
};

}  // namespace kavri::test_gui
