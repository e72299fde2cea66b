// The frame cost of the transfer pages with long lists, in a headless ImGui context: the whole
// App update of the Send page holding n listed files, and of a connected Receive page whose
// host offers n files, and the per-frame copy of n receive rows. Only the rows on screen are
// drawn, so the frame should barely grow with n; the copies grow linearly.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <filesystem>

#include <kavri/auth/session.hpp>
#include <kavri/test_gui/bench_app.hpp>
#include <kavri/test_gui/headless.hpp>
#include <kavri/test_gui/session_status.hpp>

#include "shell/app.hpp"
#include "transfer_tab/receive_rows.hpp"

using namespace kavri;
using namespace kavri::gui;

namespace {

struct Fixture : test_gui::BenchApp {
  Fixture() {
    app->nav.overlays.close_all();
    app->settings.security_profile = agent::SecurityLevel::Standard;
  }
  void frame() { gui.frame(draw()); }
  // Two frames to settle, then the measured frames; the last frame's vertex count kept.
  void measure(benchmark::State& state) {
    frame();
    frame();
    for (auto _ : state) frame();
    state.counters["vertices"] = ImGui::GetDrawData()->TotalVtxCount;
  }
};

std::vector<core::FileManifest> files(std::int64_t n) {
  std::vector<core::FileManifest> out;
  for (std::int64_t i = 0; i < n; ++i) {
    core::FileManifest m;
    m.name = "file" + std::to_string(i) + ".bin";
    m.rel_path = "folder/sub/" + m.name;
    m.size = 1'000'000 + i;
    out.push_back(m);
  }
  return out;
}

void BM_SendPageFrame(benchmark::State& state) {
  Fixture fx;
  fx.app->set_page(Page::Send);
  {
    auto& cat = *fx.app->transfer.live_catalog;
    std::lock_guard lk(cat.entries_m);
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      agent::PendingEntry e;
      e.name = "file" + std::to_string(i) + ".bin";
      e.rel_path = "folder/sub/" + e.name;
      e.size = 1'000'000;
      e.id = cat.next_id.fetch_add(1);
      e.progress = std::make_shared<std::atomic<std::int64_t>>(5000);
      cat.entries.emplace_back(std::move(e));
    }
  }
  fx.measure(state);
}
BENCHMARK(BM_SendPageFrame)->Arg(10)->Arg(1000)->Arg(4096)->Unit(benchmark::kMicrosecond);

void BM_ReceivePageFrame(benchmark::State& state) {
  Fixture fx;
  fx.app->set_page(Page::Receive);
  fx.app->nav.session_page = Page::Receive;
  auto page = std::make_shared<agent::FinishedFilePage>();
  fx.app->transfer.control.finished_page = page;
  test_gui::set_session_status(*fx.app, agent::SessionStatus::Connected);
  on_catalog_files_hook(fx.app->transfer.session, page, nullptr)(files(state.range(0)));
  fx.measure(state);
}
BENCHMARK(BM_ReceivePageFrame)->Arg(10)->Arg(1000)->Arg(4096)->Unit(benchmark::kMicrosecond);

void BM_ReceiveRowsCopy(benchmark::State& state) {
  auto shared = std::make_shared<agent::SessionShared>();
  auto page = std::make_shared<agent::FinishedFilePage>();
  on_catalog_files_hook(shared, page, nullptr)(files(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(receive_rows_copy(*shared, page.get()));
}
BENCHMARK(BM_ReceiveRowsCopy)->Arg(10)->Arg(1000)->Arg(4096)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
