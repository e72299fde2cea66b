/*
 * Joins the benchmark's state with the settings that keep its report, for drawing the tab,
 * starting a run and taking in its outcome.
 */
#include "benchmark/bench_host.hpp"

#include "settings/settings_state.hpp"

namespace kavri::gui {

BenchView BenchHost::view() {
  const bool running = bench_running(bench);
  return {settings.bench_report, bench.error, bench.sort, running, running ? bench_stage(bench) : std::string()};
}

BenchContext BenchHost::context() { return {bench, settings.out_dir, work.runtime, work.work, work.repaint}; }

void BenchHost::pickup_step() { bench_pickup(*bench.handles.result, settings.bench_report, bench.error); }

}  // namespace kavri::gui
