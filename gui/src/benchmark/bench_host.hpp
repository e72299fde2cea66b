// The hardware tab's host: the tab's view and the context its intent is carried out with,
// taken from the benchmark's state and the settings that hold its report, and the frame's
// pick-up of a finished run's outcome.
#pragma once

#include "benchmark/bench_view.hpp"
#include "offthread/window_work.hpp"

namespace kavri::gui {

struct SettingsState;

struct BenchHost {
  BenchGroup& bench;
  SettingsState& settings;  // the stored report and the download folder a run measures
  WindowWork work;

  // The tab's view: the benchmark's state, the stored report, whether a run is alive (a
  // finished task's handle is released) and its stage.
  BenchView view();
  // What starting a run uses.
  BenchContext context();
  // The frame's step: a finished run's report (saved with the settings) or failure.
  void pickup_step();
};

}  // namespace kavri::gui
