// The speed-test page: the Network tab (settings card, live and result card, history card
// with its filter, order and exports) and the Hardware tab (the benchmark view). The page
// draws from its view and returns what the user asked for; the run and the exports are
// started after drawing, from a context of the few services they use (the Hardware tab's
// intent, from the benchmark's context).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <kavri/agent/speedtest_types.hpp>
#include <kavri/nat/interfaces.hpp>
#include <kavri/runtime/runtime.hpp>

#include "benchmark/bench_view.hpp"
#include "kavri/window/repaint.hpp"
#include "offthread/off_thread.hpp"
#include "settings/settings_state.hpp"
#include "shell/flash.hpp"
#include "speedtest/speedtest_rules.hpp"

namespace kavri::gui {

// What the page draws from: its own state and the speed-test settings (both edited in place,
// as widgets do), the machine's interfaces for the links picker, and the Hardware tab's view,
// which the benchmark's own tab draws inside the page's card (none: the card stays empty).
struct SpeedtestView {
  SpeedtestPage& page;
  SpeedtestSettings& settings;
  const std::vector<nat::NetInterface>& interfaces;
  const BenchView* hardware = nullptr;
};

// What the user asked for on the page this frame, carried out after drawing.
struct SpeedtestIntent {
  bool start = false;                // Start test
  bool stop = false;                 // Stop, while a run is live
  std::optional<bool> export_html;   // an export of the history: true HTML, false CSV
  bool repaint_soon = false;         // a run is live: frames keep coming for its gauge
  BenchIntent hardware;              // what the Hardware tab asked for
  bool operator==(const SpeedtestIntent&) const = default;
};
inline constexpr std::chrono::milliseconds kSpeedtestLiveRepaint{120};

// Draws the page for one frame.
SpeedtestIntent speedtest_page(const SpeedtestView& view);

// What carrying the intent out uses: the page's state, the settings of a run, the runtime a
// run is spawned on, the window's off-thread work (the export's dialog and write), the flash
// slot that tells the export's outcome, and a repaint request.
struct SpeedtestContext {
  SpeedtestPage& page;
  const SpeedtestSettings& settings;
  runtime::Executor executor;
  OffThread& work;
  std::optional<FlashMessage>& flash;
  window::RepaintHandle repaint;
};
void apply_speedtest_intent(SpeedtestContext& c, const SpeedtestIntent& intent);

// Start and Stop as the page's buttons carry them out.
void start_speedtest(SpeedtestContext& c);
void stop_speedtest(SpeedtestPage& page);
// The run shown in the result card: none while running; the selected run; the newest after
// a finished run.
std::optional<std::size_t> shown_run(const SpeedtestPage& page, agent::SpeedtestPhase phase, std::size_t runs);
// The page state built afresh for a new profile; a run of the previous one is stopped.
void reset_speedtest_page(SpeedtestPage& page);
// Writes one export (html or csv) of the history to `path`; the toast's text.
std::string export_history_to(const std::vector<agent::SpeedtestResult>& runs, bool html, const std::string& path);

}  // namespace kavri::gui
