// The App's side of the hardware tab: the tab's view and the context its intent is carried out
// with, taken from the App, and the frame's pick-up of a finished run's outcome.
#pragma once

#include "benchmark/bench_view.hpp"

namespace kavri::gui {

class App;

// The tab's view: the benchmark's state, the stored report, whether a run is alive (a finished
// task's handle is released) and its stage.
BenchView bench_view(App& app);
// What starting a run uses, taken from the App.
BenchContext bench_context(App& app);
// The frame's step: a finished run's report (saved with the settings) or failure.
void bench_pickup_step(App& app);

}  // namespace kavri::gui
