// What a running storage transfer's progress block shows, computed from its progress cell and
// lane counters at one instant; the draw code only draws it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "s3_tab/s3_state.hpp"

namespace kavri::gui {

struct TransferView {
  float fraction = 0;
  double rate = 0;                   // bytes per second
  std::optional<double> time_left;   // seconds; nothing when unknown
  std::optional<double> stalled_for; // seconds without a byte, once that is kStallShownAfter
  std::string title;                 // "⬆ Uploading a · Integration"
  std::string progress_text;         // "{done} / {total}"
  std::string rate_line;             // "{speed} · ETA {eta}", or the store assembling the object
  bool finishing = false;
  std::vector<std::string> lane_lines;
};

// A transfer that moved no byte for this long says so instead of its rate.
inline constexpr std::chrono::seconds kStallShownAfter{5};

// "2:03:04" from 3600 s on, else "1:05"; "—" when unknown.
std::string eta_text(std::optional<double> seconds);

TransferView transfer_view(const S3Transfer& t, std::chrono::steady_clock::time_point now);

}  // namespace kavri::gui
