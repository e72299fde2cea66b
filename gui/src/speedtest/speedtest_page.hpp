// The speed-test page: the Network tab (settings card, live and result card, history card
// with its filter, order and exports) and the Hardware tab (the benchmark view).
#pragma once

#include <optional>

#include <kavri/agent/speedtest_types.hpp>

#include "kavri/window/window.hpp"
#include "speedtest/speedtest_rules.hpp"

namespace kavri::gui {

class App;

// Draws the page for one frame.
void speedtest_page(App& app, window::Frame& frame);
// Start and Stop as the page's buttons carry them out.
void start_speedtest(App& app);
void stop_speedtest(App& app);
// The run shown in the result card: none while running; the selected run; the newest after
// a finished run.
std::optional<std::size_t> shown_run(const SpeedtestPage& page, agent::SpeedtestPhase phase, std::size_t runs);
// The page state built afresh for a new profile; a run of the previous one is stopped.
void reset_speedtest_page(App& app);
// Writes one export (html or csv) of the history to `path`; the toast's text.
std::string export_history_to(const std::vector<agent::SpeedtestResult>& runs, bool html, const std::string& path);

}  // namespace kavri::gui
