#include "benchmark/bench_host.hpp"

#include "shell/app.hpp"

namespace kavri::gui {

BenchView bench_view(App& app) {
  const bool running = bench_running(app.bench);
  return {app.settings.bench_report, app.bench.error, app.bench.sort, running,
          running ? bench_stage(app.bench) : std::string()};
}

BenchContext bench_context(App& app) {
  return {app.bench, app.settings.out_dir, app.rt.handle(), app.rt.work(), app.shell.repaint};
}

void bench_pickup_step(App& app) { bench_pickup(*app.bench.handles.result, app.settings.bench_report, app.bench.error); }

}  // namespace kavri::gui
