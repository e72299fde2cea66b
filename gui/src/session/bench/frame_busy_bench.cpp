// The cost of one frame while a transfer runs: the App in a headless ImGui context on the
// Receive and Send pages with a connected session, a progress record mid-file and a catalog of
// N files on the receiving side (rows requested, half saved), against the idle Send page.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <filesystem>

#include <kavri/auth/session.hpp>
#include <kavri/runtime/fatal.hpp>
#include <kavri/test_gui/bench_app.hpp>
#include <kavri/test_gui/headless.hpp>

#include "shell/app.hpp"

using namespace kavri;

namespace {

void busy_session(gui::App& app, std::size_t files) {
  auto& s = app.transfer.session;
  runtime::locked(s->m, [&] {
    s->status = agent::SessionStatus::Connected;
    s->sas = "12345678";
    s->connected_since = agent::ShareClock::now();
    for (std::size_t i = 0; i < files; ++i) {
      core::FileManifest m;
      m.name = "file_" + std::to_string(i) + ".bin";
      m.rel_path = "folder/" + m.name;
      m.size = 1'000'000 + static_cast<std::int64_t>(i);
      s->catalog_files.push_back(m);
    }
  });
  auto page = std::make_shared<agent::FinishedFilePage>();
  for (std::size_t i = 0; i < files; ++i)
    page->rows->rows.push_back({"file_" + std::to_string(i) + ".bin", "folder/file_" + std::to_string(i) + ".bin",
                                0, static_cast<std::uint8_t>(i % 2 ? 3 : 1)});
  app.transfer.control.finished_page = page;
  auto& p = *app.transfer.progress;
  p.total_bytes = 4ull << 30;
  p.done_bytes = 1ull << 30;
  p.total_chunks = 1024;
  p.done_chunks = 256;
  agent::progress_set_current_file(p, "file_0.bin");
}

void run(benchmark::State& state, gui::Page page, bool busy) {
  test_gui::BenchApp b;
  auto& app = b.app;
  auto& gui = b.gui;
  app->settings.security_profile = agent::SecurityLevel::Standard;
  app->set_page(page);
  app->nav.overlays.close_all();
  if (busy) {
    app->nav.session_page = page;
    busy_session(*app, static_cast<std::size_t>(state.range(0)));
  }
  auto draw = b.draw();
  gui.settle(draw);
  for (auto _ : state) {
    app->transfer.progress->done_bytes += 1 << 20;  // the transfer moves between frames
    gui.frame(draw);
  }
  state.counters["vertices"] = ImGui::GetDrawData()->TotalVtxCount;
}

void BM_IdleSendPage(benchmark::State& state) { run(state, gui::Page::Send, false); }
void BM_ReceivingPage(benchmark::State& state) { run(state, gui::Page::Receive, true); }
void BM_SendingPage(benchmark::State& state) { run(state, gui::Page::Send, true); }
BENCHMARK(BM_IdleSendPage)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReceivingPage)->Arg(4)->Arg(1000)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SendingPage)->Arg(4)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
