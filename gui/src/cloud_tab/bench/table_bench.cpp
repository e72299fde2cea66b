// The folder table in headless frames: one frame of a folder of 100, 1,000 and 10,000 entries
// (only the rows in view are drawn), and the time from a listing's reply to the first frame
// that shows it (the drain replacing the entries, carrying the selection over, then the frame).
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <imgui.h>

#include <string>

#include <kavri/test_gui/headless.hpp>

#include "cloud_tab/cloud_page.hpp"

namespace {

using namespace kavri::gui;

std::vector<Entry> folder(int n) {
  std::vector<Entry> v;
  v.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    v.push_back(Entry{(i % 5 == 0 ? "folder " : "file ") + std::to_string(i) + ".dat", static_cast<std::uint64_t>(i) * 4096,
                      i % 5 == 0, 1700000000 + i});
  return v;
}

struct Page {
  explicit Page(int n) {
    tab.reload_speed_record = false;
    tab.status_loaded = true;
    tab.current_path = "bench";
    tab.entries = folder(n);
    tab.selection = {1, 2, 3};
    gui.settle(frame, 3);
  }
  boost::asio::io_context io;  // never run: nothing the frames start reaches the network
  CloudTab tab = cloud_tab_new("/tmp");
  kavri::test_gui::HeadlessGui gui{{1280, 900}};
  const kavri::test_gui::HeadlessGui::Draw frame = [this] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1280, 900));
    ImGui::Begin("##bench", nullptr, ImGuiWindowFlags_NoDecoration);
    CloudActionSlot slot;
    draw_cloud_page(tab, true, slot);
    ImGui::End();
  };
};

void BM_CloudTableFrame(benchmark::State& state) {
  Page p(static_cast<int>(state.range(0)));
  for (auto _ : state) p.gui.frame(p.frame);
}
BENCHMARK(BM_CloudTableFrame)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_CloudListingToFrame(benchmark::State& state) {
  Page p(static_cast<int>(state.range(0)));
  const auto reply = folder(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = reply;
    state.ResumeTiming();
    post_cloud(p.tab.results_tx, cmsg::Listing{"bench", 0, std::move(copy)});
    drain_cloud_results(p.tab, p.io.get_executor(), "wss://bench/ws", CloudClock::now());
    p.gui.frame(p.frame);
  }
}
BENCHMARK(BM_CloudListingToFrame)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
