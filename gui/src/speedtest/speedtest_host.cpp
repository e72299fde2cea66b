#include "speedtest/speedtest_host.hpp"

#include "benchmark/bench_host.hpp"
#include "shell/app.hpp"
#include "speedtest/peer_window.hpp"

namespace kavri::gui {

SpeedtestContext speedtest_context(App& app) {
  return {app.speedtest, app.settings.speedtest, app.rt.handle(), app.rt.work(), app.messages.flash_message,
          app.shell.repaint};
}

PageSlot speedtest_page_slot(App& app) {
  return {NavTarget::SpeedTest, "speedtest.title", PageHead::Title, [&app](PageContext& c) {
            if (app.nav.speed_test_hardware_tab) {
              app.speedtest.tab = 1;
              app.nav.speed_test_hardware_tab = false;
            }
            const BenchView hardware = bench_view(app);
            const SpeedtestView view{app.speedtest, app.settings.speedtest, app.transfer.interfaces, &hardware};
            const SpeedtestIntent intent = speedtest_page(view);
            if (intent.repaint_soon) c.frame.request_repaint_after(kSpeedtestLiveRepaint);
            if (intent.hardware.repaint_soon) c.frame.request_repaint_after(kBenchLiveRepaint);
            SpeedtestContext ctx = speedtest_context(app);
            apply_speedtest_intent(ctx, intent);
            BenchContext bench = bench_context(app);
            apply_bench_intent(bench, intent.hardware);
            return PageIntent{};
          }};
}

void peer_speedtest_window_step(App& app, bool escape) {
  auto& slot = app.transfer.control.peer_speed_test;
  if (!slot) return;
  PeerSpeedTest& rec = *slot;
  auto progress = app.transfer.progress;
  const bool running = progress && progress->speedtest_running.load();
  const double final_rate = progress ? static_cast<double>(progress->speedtest_rate.load()) : 0.0;
  PeerWindowView view;
  view.values =
      peer_window_values(rec, running, final_rate, app.transfer.control.rate_meter.smoothed_bps, SessionClock::now());
  view.own_ip = read_cell(rec.own_ip);
  view.own_place = read_cell(rec.own_place);
  view.peer_place = read_cell(rec.peer_place);
  view.peer_ip = rec.peer_ip;
  if (app.transfer.session) {
    if (auto path = agent::session_path_info(*app.transfer.session); path && path->rtt)
      view.rtt_ms = static_cast<float>(std::chrono::duration<double, std::milli>(*path->rtt).count());
  }
  view.host = app.nav.session_page.value_or(app.nav.page) == Page::Send;
  view.escape = escape;
  const PeerWindowIntent intent = peer_window_intent(peer_speedtest_window(view), view.values, running);
  if (intent.stop_test && progress) progress->speedtest_stop.store(true);
  if (intent.close) slot.reset();
  if (intent.repaint_soon) app.shell.repaint.request_repaint_after(kPeerWindowRepaint);
}

}  // namespace kavri::gui
