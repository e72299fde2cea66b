// The cost of the settings overlay: one whole frame of the App with each section open, in a
// headless ImGui context, and the settings fingerprint the frame takes twice per frame to ask
// for the frame that saves a change.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <filesystem>

#include <kavri/auth/session.hpp>
#include <kavri/test_gui/bench_app.hpp>
#include <kavri/test_gui/headless.hpp>

#include "settings_tab/settings_page.hpp"
#include "shell/app.hpp"

using namespace kavri;

namespace {

void BM_SettingsSectionFrame(benchmark::State& state) {
  test_gui::BenchApp b;
  auto& app = b.app;
  auto& gui = b.gui;
  app->settings.security_profile = agent::SecurityLevel::Standard;
  app->nav.overlays.close_all();
  app->nav.overlays.settings = true;
  app->settings_page.section = static_cast<std::uint8_t>(state.range(0));
  auto draw = b.draw();
  gui.settle(draw);
  for (auto _ : state) gui.frame(draw);
  state.counters["vertices"] = ImGui::GetDrawData()->TotalVtxCount;
}
// General, Connection, Security.
BENCHMARK(BM_SettingsSectionFrame)->Arg(0)->Arg(3)->Arg(4)->Unit(benchmark::kMicrosecond);

void BM_SettingsFingerprint(benchmark::State& state) {
  gui::SettingsState s = gui::default_settings_state("/tmp");
  for (auto _ : state) benchmark::DoNotOptimize(gui::settings_fingerprint(s));
}
BENCHMARK(BM_SettingsFingerprint)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
