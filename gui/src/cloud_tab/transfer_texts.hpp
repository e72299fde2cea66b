// The pure texts of a transfer row: the short elapsed (or remaining) time, the progress bar's
// fraction and text, and which state line the row shows.
#pragma once

#include <cstdint>
#include <string>

#include "cloud_tab/cloud_state.hpp"

namespace kavri::gui {

// Below 0 counts as 0; then whole days, hours, minutes or seconds with their letter: 59s, 1m,
// 59m, 1h, 1d.
std::string format_elapsed_short(std::int64_t seconds);
// Fractions dropped, a value beyond the signed range as the largest value.
std::string format_elapsed_short(double seconds);

struct TransferBar {
  float fraction = 0.0f;
  std::string text;
};
// Paste rows count items ("3 / 10"); others bytes ("1.0 MB / 2.0 MB", only the bytes received
// while the total is unknown).
TransferBar transfer_bar(TransferKind kind, std::uint64_t done, std::uint64_t total);

enum class TransferState : std::uint8_t {
  Stopping,   // a paste asked to stop: spinner, stopping text, Cancel disabled
  Elapsed,    // a paste: the elapsed time, Cancel
  Finishing,  // an upload with every byte handed over: spinner, finishing text, elapsed, Cancel
  Rate,       // the average rate, elapsed, Cancel
};
TransferState transfer_state(TransferKind kind, bool stop_requested, std::uint64_t done, std::uint64_t total);

// The kind's icon: "⬆", "⬇" or "⇄".
const char* transfer_icon(TransferKind kind);

}  // namespace kavri::gui
