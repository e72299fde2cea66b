// The hardware tab in the real window under Xvfb, captured to PNG artefacts: a report with the
// droop warning and a failure text, in the light and the dark theme, and the empty tab.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <kavri/runtime/runtime.hpp>

#include "i18n/i18n.hpp"
#include "kavri/test_gui/shots.hpp"
#include "kavri/test_gui/xvfb.hpp"
#include "kavri/window/capture.hpp"
#include "shell/hosts.hpp"
#include "shell/app.hpp"
#include "sample_report.hpp"

using namespace kavri;
using namespace kavri::gui;

namespace {

namespace fs = std::filesystem;

// The tab in the central panel's place, drawn over the App's frame.
bool draw_tab(App& app, int) {
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(230, 20));
  ImGui::SetNextWindowSize(ImVec2(io.DisplaySize.x - 250, io.DisplaySize.y - 80));
  ImGui::Begin("##hardware_tab_shot", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  const BenchView view = app.hosts->bench.view();
  const BenchIntent intent = hardware_tab(view);
  ImGui::End();
  BenchContext c = app.hosts->bench.context();
  apply_bench_intent(c, intent);
  return true;
}

std::function<void(App&)> scene(const char* theme, const char* lang, bool with_report, bool with_error) {
  return [=](App& a) {
    a.settings.theme = theme;
    a.settings.language = lang;
    if (with_report) a.settings.bench_report = test_bench::sample_report();
    else a.settings.bench_report.reset();
    if (with_error) a.bench.error = "write: No space left on device";
    else a.bench.error.reset();
    resolve_ui_language(a.settings.language);
  };
}

KAVRI_TESTS_UNDER_XVFB()

}  // namespace

TEST(BenchViewXvfb, HardwareTabInBothThemes) {
  test_gui::ShotProfile profile("bench_xvfb");
  test_gui::ShotRun run{.out = fs::path(KAVRI_ARTEFACTS) / "benchmark", .inner_size = {1280, 800}};
  run.start = [](App& a) {
    test_gui::ShotRun::clear_windows(a);
    a.nav.overlays.speed_test = true;  // the tab's page: its own body stays empty here
  };
  std::vector<test_gui::Scene> scenes = {
      {"hardware_report_light", scene("light", "en", true, true), {}, draw_tab},
      {"hardware_report_dark", scene("dark", "en", true, false), {}, draw_tab},
      {"hardware_empty_dark", scene("dark", "en", false, false), {}, draw_tab},
      {"hardware_report_de_light", scene("light", "de", true, false), {}, draw_tab},
  };
  // Each capture is read back at the window's size.
  EXPECT_EQ(test_gui::shoot_all(run, scenes).size(), scenes.size());
}

// The tab as the speed-test page draws it, in its card under the page's tabs, in the App's own
// frame: with a report and a failure, and while a run goes on (its stage beside the button).
TEST(BenchViewXvfb, TheSpeedtestPagesHardwareTab) {
  test_gui::ShotProfile profile("bench_page_xvfb");
  test_gui::ShotRun run{.out = fs::path(KAVRI_ARTEFACTS) / "benchmark", .inner_size = {1280, 800}};
  run.start = [](App& a) {
    test_gui::ShotRun::clear_windows(a);
    a.nav.overlays.open_only(Overlay::SpeedTest);
    a.speedtest.tab = 1;
  };
  auto running = [](const char* theme, const char* lang) {
    return [set = scene(theme, lang, true, false)](App& a) {
      set(a);
      {
        std::lock_guard lk(a.bench.handles.stage->m);
        a.bench.handles.stage->stage = "hash";
      }
      a.bench.task = runtime::spawn(a.rt.handle(), []() -> runtime::Task<void> {
        co_await runtime::sleep(std::chrono::hours(1));
      }());
    };
  };
  std::vector<test_gui::Scene> scenes = {
      {"speedtest_hardware_report_light", scene("light", "en", true, true)},
      {"speedtest_hardware_empty_dark", scene("dark", "en", false, false)},
      {"speedtest_hardware_running_dark", running("dark", "en")},
      {"speedtest_hardware_running_de_light", running("light", "de")},
  };
  EXPECT_EQ(test_gui::shoot_all(run, scenes).size(), scenes.size());
}

// At the window's minimum size, in every language and both themes, after a run and while the
// next one runs (its stage beside the button): the order box stays inside the panel.
TEST(BenchViewXvfb, HardwareTabAtTheMinimumSizeInEveryLanguage) {
  test_gui::ShotProfile profile("bench_min_xvfb");
  test_gui::ShotRun run{.out = fs::path(KAVRI_ARTEFACTS) / "benchmark", .inner_size = {900, 600}};
  run.start = [](App& a) {
    test_gui::ShotRun::clear_windows(a);
    a.nav.overlays.speed_test = true;
  };
  std::vector<test_gui::Scene> scenes;
  for (const auto& lang : language_table())
    for (const char* theme : {"light", "dark"})
      for (bool running : {false, true}) {
        const std::string code(lang.code);
        auto set_up = [set = scene(theme, lang.code.data(), true, false), running](App& a) {
          set(a);
          {
            std::lock_guard lk(a.bench.handles.stage->m);
            a.bench.handles.stage->stage = "crypto";
          }
          if (running)
            a.bench.task = runtime::spawn(a.rt.handle(), []() -> runtime::Task<void> {
              co_await runtime::sleep(std::chrono::hours(1));
            }());
          else if (a.bench.task)
            a.bench.task->abort();
        };
        scenes.push_back({"hardware_min_" + code + "_" + theme + (running ? "_running" : ""), set_up, {}, draw_tab});
      }
  EXPECT_EQ(test_gui::shoot_all(run, scenes).size(), scenes.size());
}
