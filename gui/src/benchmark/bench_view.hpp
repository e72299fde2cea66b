// The hardware tab of the speed-test page: the start button and stage of a run, the failure of
// the last run, the current report's eight rows with proportional bars (the two ceiling rows
// dimmed), the write-rate droop warning and the hint. Also the per-frame pick-up of a finished
// run's outcome, which keeps the report and publishes its cipher rates to the transport.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <kavri/agent/bench_report.hpp>
#include <kavri/agent/hardware_bench.hpp>
#include <kavri/runtime/runtime.hpp>

namespace kavri::gui {

class App;

// The benchmark's state on the App.
struct BenchGroup {
  agent::BenchHandles handles;               // shared with the running task
  std::optional<std::string> error;          // the last failed run's text
  std::uint8_t sort = 0;                     // 0 table order, 1 by speed, 2 by name; not saved
  std::optional<runtime::JoinHandle<void>> task;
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
void bench_pickup_step(App& app);

// A run is alive; a finished task's handle is released.
bool bench_running(App& app);
// Clears the error and the cancel flag and spawns a run on the download folder (the default
// download folder when the setting is empty).
void start_benchmark(App& app);
// Draws the tab into the current area.
void hardware_tab(App& app);

}  // namespace kavri::gui
