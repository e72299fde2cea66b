// The hardware tab in the real window under Xvfb, captured to PNG artefacts: a report with the
// droop warning and a failure text, in the light and the dark theme, and the empty tab.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <kavri/auth/session.hpp>
#include <kavri/core/token_store.hpp>

#include "i18n/i18n.hpp"
#include "kavri/test_gui/xvfb.hpp"
#include "kavri/window/capture.hpp"
#include "main/benchmark/bench_view.hpp"
#include "main/shell/app.hpp"

using namespace kavri;
using namespace kavri::gui;

namespace {

namespace fs = std::filesystem;

class EmptyStore final : public core::TokenStore {
 public:
  core::KeychainRead read(std::string_view) override { return std::optional<std::string>(); }
  core::KeychainDone write(std::string_view, std::string_view) override { return {}; }
  core::KeychainDone remove(std::string_view) override { return {}; }
};

struct Scene {
  std::string name;
  std::function<void(App&)> set_up;
};

// Shows each scene for a few frames (the tab in the central panel's place) and captures it.
class Shots final : public window::Application {
 public:
  Shots(std::unique_ptr<App> app, fs::path dir, std::vector<Scene> scenes)
      : app_(std::move(app)), dir_(std::move(dir)), scenes_(std::move(scenes)) {}
  void update(window::Frame& frame) override {
    frame.viewport.focused = true;
    if (frames_ == 0) {
      app_->nav.modals = {};
      app_->nav.overlays.close_all();
      app_->nav.overlays.speed_test = true;  // the tab's page: its own body stays empty here
      scenes_[index_].set_up(*app_);
      resolve_ui_language(app_->settings.language);
    }
    app_->update(frame);
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(230, 20));
    ImGui::SetNextWindowSize(ImVec2(io.DisplaySize.x - 250, io.DisplaySize.y - 80));
    ImGui::Begin("##hardware_tab_shot", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    hardware_tab(*app_);
    ImGui::End();
    ++frames_;
    if (frames_ == 8) frame.capture_to_png((dir_ / (scenes_[index_].name + ".png")).string());
    if (frames_ == 10) {
      frames_ = 0;
      if (++index_ == scenes_.size()) frame.close();
    }
    frame.request_repaint_after(std::chrono::milliseconds(20));
  }
  std::array<float, 4> clear_color(const ImGuiStyle& s) const override { return app_->clear_color(s); }

 private:
  std::unique_ptr<App> app_;
  fs::path dir_;
  std::vector<Scene> scenes_;
  std::size_t index_ = 0;
  int frames_ = 0;
};

agent::BenchReport report() {
  agent::BenchReport r;
  r.when_ms = 1'700'000'000'000;
  r.mib = 1024;
  r.dir = "/data";
  r.disk = {1.45e9, 3.1e9, 2.0e9, 1.3e9, 8.2e8, 12512, 6.1e8, 9308};
  r.hash_bps = 2.2e9;
  r.crypto_bps = 2.6e9;
  r.crypto_chacha_bps = 1.8e9;
  return r;
}

std::function<void(App&)> scene(const char* theme, const char* lang, bool with_report, bool with_error) {
  return [=](App& a) {
    a.settings.theme = theme;
    a.settings.language = lang;
    if (with_report) a.settings.bench_report = report();
    else a.settings.bench_report.reset();
    if (with_error) a.bench.error = "write: No space left on device";
    else a.bench.error.reset();
  };
}

}  // namespace

TEST(BenchViewXvfb, HardwareTabInBothThemes) {
  if (auto status = test_gui::rerun_under_xvfb()) {
    EXPECT_EQ(*status, 0) << "the test under its own Xvfb server";
    return;
  }
  auto root = fs::temp_directory_path() / ("kavri_bench_xvfb_" + std::to_string(::getpid()));
  fs::create_directories(root);
  ::setenv("KAVRI_CONFIG_ROOT", root.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::unsetenv("KAVRI_GUI_PAGE");
  auth::set_session_store(std::make_shared<EmptyStore>());
  fs::path out = fs::path(KAVRI_ARTEFACTS) / "benchmark";
  fs::create_directories(out);
  std::vector<Scene> scenes = {
      {"hardware_report_light", scene("light", "en", true, true)},
      {"hardware_report_dark", scene("dark", "en", true, false)},
      {"hardware_empty_dark", scene("dark", "en", false, false)},
      {"hardware_report_de_light", scene("light", "de", true, false)},
  };
  for (const auto& s : scenes) fs::remove(out / (s.name + ".png"));
  window::WindowOptions opts;
  opts.app_id = "kavri-test";
  opts.inner_size = {1280, 800};
  auto r = window::run_window("Kavri", opts, [&](window::CreationContext& ctx) -> std::unique_ptr<window::Application> {
    auto app = app_new(ctx, Nothing{});
    app->settings.security_profile = agent::SecurityLevel::Standard;
    return std::make_unique<Shots>(std::move(app), out, scenes);
  });
  ASSERT_TRUE(r) << r.error().message;
  for (const auto& s : scenes) {
    auto img = window::read_png((out / (s.name + ".png")).string());
    ASSERT_TRUE(img) << s.name;
    EXPECT_EQ(img->width, 1280) << s.name;
  }
  fs::remove_all(root);
}
