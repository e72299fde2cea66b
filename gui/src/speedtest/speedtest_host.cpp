/*
 * Joins the drawing code to the shell's state, frame by frame. Each step builds a view, lets the
 * page or window draw from it and then applies the returned intent, so a run, a stop or a close
 * does not happen halfway through drawing. The page slot's callback captures the host, which must
 * therefore outlive it. The peer window lives as long as its record in the transfer state, and
 * resetting that record closes it.
 */
#include "speedtest/speedtest_host.hpp"

#include "speedtest/peer_window.hpp"

namespace kavri::gui {

SpeedtestContext SpeedtestHost::context() {
  return {page, settings.speedtest, work.runtime, work.work, flash, work.repaint};
}

PageSlot SpeedtestHost::page_slot() {
  return {NavTarget::SpeedTest, "speedtest.title", PageHead::Title, [this](PageContext& c) {
            // The request is cleared once taken, so the user can leave the Hardware tab on the
            // next frame.
            if (nav.speed_test_hardware_tab) {
              page.tab = 1;
              nav.speed_test_hardware_tab = false;
            }
            const BenchView hardware = bench.view();
            const SpeedtestView view{page, settings.speedtest, transfer.interfaces, &hardware};
            const SpeedtestIntent intent = speedtest_page(view);
            if (intent.repaint_soon) c.frame.request_repaint_after(kSpeedtestLiveRepaint);
            if (intent.hardware.repaint_soon) c.frame.request_repaint_after(kBenchLiveRepaint);
            SpeedtestContext ctx = context();
            apply_speedtest_intent(ctx, intent);
            BenchContext bench_ctx = bench.context();
            apply_bench_intent(bench_ctx, intent.hardware);
            return PageIntent{};
          }};
}

void SpeedtestHost::peer_window_step(bool escape) {
  auto& slot = transfer.control.peer_speed_test;
  if (!slot) return;
  PeerSpeedTest& rec = *slot;
  auto progress = transfer.progress;
  // Without progress the test counts as not running and its final rate as 0.
  const bool running = progress && progress->speedtest_running.load();
  const double final_rate = progress ? static_cast<double>(progress->speedtest_rate.load()) : 0.0;
  PeerWindowView view;
  view.values =
      peer_window_values(rec, running, final_rate, transfer.control.rate_meter.smoothed_bps, SessionClock::now());
  view.own_ip = read_cell(rec.own_ip);
  view.own_place = read_cell(rec.own_place);
  view.peer_place = read_cell(rec.peer_place);
  view.peer_ip = rec.peer_ip;
  if (transfer.session) {
    if (auto path = agent::session_path_info(*transfer.session); path && path->rtt)
      view.rtt_ms = static_cast<float>(std::chrono::duration<double, std::milli>(*path->rtt).count());
  }
  view.host = nav.session_page.value_or(nav.page) == Page::Send;
  view.escape = escape;
  const PeerWindowIntent intent = peer_window_intent(peer_speedtest_window(view), view.values, running);
  if (intent.stop_test && progress) progress->speedtest_stop.store(true);
  // `rec` refers into the slot, so the reset must come after its last use.
  if (intent.close) slot.reset();
  if (intent.repaint_soon) work.repaint.request_repaint_after(kPeerWindowRepaint);
}

}  // namespace kavri::gui
