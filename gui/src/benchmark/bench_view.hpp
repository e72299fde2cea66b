// The hardware tab of the speed-test page: the start button and stage of a run, the failure of
// the last run, the current report's eight rows with proportional bars (the two ceiling rows
// dimmed), the write-rate droop warning and the hint. The tab draws from its view and returns
// what the user asked for; a run is started after drawing, from a context of the few services
// it uses. Also the pick-up of a finished run's outcome, which keeps the report and publishes
// its cipher rates to the transport.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <kavri/agent/bench_report.hpp>
#include <kavri/agent/hardware_bench.hpp>
#include <kavri/runtime/runtime.hpp>

#include "kavri/window/repaint.hpp"
#include "offthread/off_thread.hpp"

namespace kavri::gui {

// The benchmark's state on the App.
struct BenchGroup {
  agent::BenchHandles handles;               // shared with the running task
  std::optional<std::string> error;          // the last failed run's text
  std::uint8_t sort = 0;                     // 0 table order, 1 by speed, 2 by name; not saved
  std::optional<runtime::JoinHandle<void>> task;
  // A run asked for whose folder is still being found off the GUI thread (the default
  // download folder, made when missing): it counts as alive.
  bool starting = false;
};

struct BenchRow {
  std::string name;
  std::string value;
  const char* tip_key = "";
  double bar = 0;
  bool ceiling = false;
};

// The eight rows of a report in the order `sort` asks for.
std::vector<BenchRow> bench_result_rows(const agent::BenchReport& r, std::uint8_t sort);
// The largest of the six measured rows' bars and 1.0 (values that are not numbers passed over).
double bench_bar_scale(const std::vector<BenchRow>& rows);
// The droop warning's text, none when the write rate sank by 30 % or less.
std::optional<std::string> bench_droop_text(const agent::DiskBench& d);
// The translation key of a sort order's name.
const char* bench_sort_key(std::uint8_t sort);

// Takes a finished run's outcome (once): a failure replaces `error`; a report replaces `report`,
// clears `error` and publishes its cipher rates.
void bench_pickup(agent::BenchResultSlot& slot, std::optional<agent::BenchReport>& report,
                  std::optional<std::string>& error);

// A run is alive (asked for, or its task not finished); a finished task's handle is released.
bool bench_running(BenchGroup& bench);
// The stage of the running task ("disk", "hash", "crypto"), copied under its lock; empty before
// the task has set its first one.
std::string bench_stage(const BenchGroup& bench);

// What the tab draws from: the report shown (a setting: it is saved with the settings), the
// last run's failure, the order of the rows, whether a run is alive and the stage it is in
// (both found before drawing).
struct BenchView {
  const std::optional<agent::BenchReport>& report;
  const std::optional<std::string>& error;
  std::uint8_t sort = 0;
  bool running = false;
  std::string stage;
};

// What the user asked for on the tab this frame, carried out after drawing.
struct BenchIntent {
  bool start = false;                 // Start test, while no run is alive
  std::optional<std::uint8_t> sort;   // an order chosen in the order box
  bool repaint_soon = false;          // a run is alive: its stage, then its result, show up
  bool operator==(const BenchIntent&) const = default;
};
inline constexpr std::chrono::milliseconds kBenchLiveRepaint{120};

// Draws the tab into the current area.
BenchIntent hardware_tab(const BenchView& view);

// What carrying the intent out uses: the benchmark's state, the download folder setting (the
// folder measured), the runtime a run is spawned on, the window's off-thread work (finding the
// default download folder when the setting is empty) and a repaint request (a run's end).
struct BenchContext {
  BenchGroup& bench;
  const std::string& out_dir;
  runtime::Executor executor;
  OffThread& work;
  window::RepaintHandle repaint;
};
void apply_bench_intent(BenchContext& c, const BenchIntent& intent);
// Clears the error and the cancel flag and spawns a run on the download folder (the default
// download folder, found off the GUI thread, when the setting is empty).
void start_benchmark(BenchContext& c);

}  // namespace kavri::gui
