// The cost of one frame of the App as it stands (the Send page), in a headless ImGui
// context: the whole update with its layout, drawn into ImGui's draw lists without a GPU.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <filesystem>

#include <kavri/test_gui/bench_app.hpp>
#include <kavri/test_gui/headless.hpp>

#include "shell/app.hpp"
#include "kit/widgets.hpp"

using namespace kavri;

namespace {
void BM_SendPageFrame(benchmark::State& state) {
  test_gui::BenchApp b;
  b.app->set_page(gui::Page::Send);
  auto draw = b.draw();
  b.gui.settle(draw);
  for (auto _ : state) b.gui.frame(draw);
  state.counters["vertices"] = ImGui::GetDrawData()->TotalVtxCount;
}
BENCHMARK(BM_SendPageFrame)->Unit(benchmark::kMicrosecond);

void BM_FontAtlasBuild(benchmark::State& state) {
  for (auto _ : state) {
    test_gui::HeadlessGui gui;
    window::RepaintQueue queue;
    gui::install_text_styles(*ImGui::GetIO().Fonts, 1.0f);
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    state.counters["atlas_w"] = w;
    state.counters["atlas_h"] = h;
  }
}
BENCHMARK(BM_FontAtlasBuild)->Unit(benchmark::kMillisecond)->Iterations(3);
}  // namespace

BENCHMARK_MAIN();
