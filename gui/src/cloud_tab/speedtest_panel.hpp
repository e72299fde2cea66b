// The Skyvel speed test on the page: starting it, its window with the panel (the phase while
// it runs, then the three gauges and the result lines), closing it (a running test is aborted,
// and the test's own clean-up removes its remote and scratch folders), and the texts the panel
// and the stored measurement line show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <kavri/cloud/resume.hpp>
#include <kavri/cloud/speedtest.hpp>

#include "format/format.hpp"

#include "cloud_tab/cloud_actions.hpp"

namespace kavri::gui {

// Running flag and window set, the result, the page's error and notice lines and the phase
// emptied, then the test spawned on the page's client (with the page's test options).
void spawn_cloud_speedtest(CloudTab& tab, const CloudEnv& env);
runtime::Task<void> cloud_speedtest_page_task(CloudSender tx, CloudClient client,
                                              std::shared_ptr<cloud::SpeedtestPhaseCell> phase,
                                              cloud::SpeedTestOptions options);
// The panel's close request (its button, Escape or the window's close control): a running
// test is aborted (no result arrives) and the window closed; the last result stays.
void close_speedtest_panel(CloudTab& tab);

// The phase line of a running test ("testing…" for an empty or unknown label).
std::string speedtest_phase_text(std::string_view phase);
// The gauges' shared scale top, in the speed unit: 1,000 up to 980, 10,000 up to 9,800 ...
double speedtest_scale_top(const cloud::CloudSpeedResult& r, SpeedUnit unit);
// "{ago}" of the stored measurement line at `now` (Unix seconds).
std::string speed_record_ago(std::int64_t at, std::int64_t now);
// The stored measurement line.
std::string speed_record_line(const std::optional<cloud::SpeedtestRecord>& record, std::int64_t now);

// The window and the panel, while `speedtest_open`; true while it asks for frames every 100 ms.
bool draw_speedtest_window(CloudTab& tab);

// Carries out RunSpeedTest; false for every other action.
bool dispatch_speedtest_action(CloudTab& tab, CloudAction& action, const CloudEnv& env);

}  // namespace kavri::gui
