// The speed-test page's state and its rules as plain functions: the gauge scale, the short
// transport text of a run, the history filter and order, and the HTML and CSV exports.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kavri/runtime/result.hpp>
#include <kavri/agent/speedtest_types.hpp>
#include <kavri/runtime/runtime.hpp>

#include "format/format.hpp"

namespace kavri::gui {

// The service's own speed-test server: (label, URL).
struct BuiltinSpeedServer {
  const char* label;
  const char* url;
};
const std::vector<BuiltinSpeedServer>& builtin_speedtest_servers();

// The page's state, one per signed-in profile. Server, transport, streams, seconds and the
// multiconnect flag are settings and live in SettingsState::speedtest.
struct SpeedtestPage {
  std::optional<std::size_t> selected_run;
  std::vector<std::string> multiconnect_addresses;
  std::string filter;
  agent::SpeedLivePtr live = std::make_shared<agent::SpeedLive>();
  agent::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  agent::SpeedHistoryPtr history = std::make_shared<agent::SpeedHistory>();
  std::optional<runtime::JoinHandle<void>> task;
  std::uint8_t tab = 0;  // 0 network, 1 hardware
  bool custom_server = false;
  bool sort_descending = true;
  std::uint8_t transport_filter = 0;  // 0 all, 1 QUIC, 2 HTTPS
  std::uint8_t sort_column = 0;       // 0 date, 1 transport, 2 download, 3 upload, 4 ping
  // Where the public-address lookup of a run goes; none: the built-in echo service (tests
  // point it at a double).
  std::optional<std::string> address_echo_url;
  // Where the export writes: the save dialog's answer; tests put a path here.
  std::optional<std::string> export_path_override;
  // The save dialog of an export (html: the HTML export), run off the GUI thread: the chosen
  // path, none when cancelled, or the dialog's failure. Empty: the desktop portal's; tests hold
  // a dialog of their own open.
  std::function<Result<std::optional<std::string>>(bool html)> export_dialog;
  bool export_running = false;  // a dialog or an export write is under way: one at a time
};

// The full scale of a gauge for a rate in bytes per second, in the display unit.
double gauge_scale(double bytes_per_second, SpeedUnit unit);
// "QUIC ×8", "HTTPS · 2×4".
std::string transport_text(const agent::SpeedtestResult& r);
// The filter text prepared: trimmed and lower-cased.
std::string prepare_filter(std::string_view text);
bool history_matches(const agent::SpeedtestResult& r, std::uint8_t transport_filter, std::string_view prepared);
bool compare_runs(const agent::SpeedtestResult& a, const agent::SpeedtestResult& b, std::uint8_t column,
                  bool descending);
// The listed history indices in table order.
std::vector<std::size_t> listed_runs(const std::vector<agent::SpeedtestResult>& runs, const SpeedtestPage& page);
// The column title with its sort arrow.
std::string sortable_title(std::string_view title, std::uint8_t column, const SpeedtestPage& page);
// The header click: flips the direction on the sort column, else sorts by it descending.
void sort_click(SpeedtestPage& page, std::uint8_t column);

// The exports of the whole history (newest first), the export time given.
std::string history_html(const std::vector<agent::SpeedtestResult>& runs, std::int64_t now_ms);
std::string history_csv(const std::vector<agent::SpeedtestResult>& runs);
// One CSV text cell: a leading = + - @ tab or CR gets a single quote before it, then the
// whole cell is quoted with inner quotes doubled.
std::string csv_text(std::string_view text);

}  // namespace kavri::gui
