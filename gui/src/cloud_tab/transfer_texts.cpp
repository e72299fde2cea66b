/*
 * Turns a transfer's kind, counters and running time into what its row shows, without drawing or
 * keeping state. The two time functions work as a pair: the floating-point one brings its input
 * into range and the integer one picks the unit.
 */
#include "cloud_tab/transfer_texts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "format/format.hpp"
#include "i18n/i18n.hpp"

namespace kavri::gui {

// The whole number with its unit, in the user's language ("6d" in English, "6 T." in German).
std::string format_elapsed_short(std::int64_t s) {
  if (s < 0) s = 0;
  auto with_unit = [](const char* key, const char* english, std::int64_t n) {
    const std::string v = std::to_string(n);
    return tr_fill(key, english, {{"n", v}});
  };
  // Only the largest unit is kept and the rest is cut off: 3599 gives 59 minutes, 90061 gives 1
  // day.
  if (s >= 86400) return with_unit("unit.days_short", "{n}d", s / 86400);
  if (s >= 3600) return with_unit("unit.hours_short", "{n}h", s / 3600);
  if (s >= 60) return with_unit("unit.minutes_short", "{n}m", s / 60);
  return with_unit("unit.seconds_short", "{n}s", s);
}

std::string format_elapsed_short(double seconds) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // NaN has to be caught here: it compares false with everything and would reach the cast.
  if (std::isnan(seconds) || seconds <= 0) return format_elapsed_short(std::int64_t{0});
  // The limit lies just below 2^63; casting a double beyond the integer's range is undefined.
  if (seconds >= 9.2e18) return format_elapsed_short(kMax);
  return format_elapsed_short(static_cast<std::int64_t>(seconds));
}

TransferBar transfer_bar(TransferKind kind, std::uint64_t done, std::uint64_t total) {
  TransferBar bar;
  bool paste = kind == TransferKind::Paste;
  if (total > 0) {
    // Capped at 1 in case more was counted than announced; 3 of 10 gives 0.3.
    bar.fraction = std::min(1.0f, static_cast<float>(static_cast<double>(done) / static_cast<double>(total)));
    bar.text = paste ? fmt::format("{} / {}", done, total)
                     : fmt::format("{} / {}", format_byte_count(done), format_byte_count(total));
  } else {
    bar.text = paste ? fmt::format("{} / 0", done) : format_byte_count(done);
  }
  return bar;
}

TransferState transfer_state(TransferKind kind, bool stop_requested, std::uint64_t done, std::uint64_t total) {
  if (kind == TransferKind::Paste) return stop_requested ? TransferState::Stopping : TransferState::Elapsed;
  // Without the test for a total, an upload of still unknown size (0 of 0) would count as
  // finishing.
  if (kind == TransferKind::Upload && total > 0 && done >= total) return TransferState::Finishing;
  return TransferState::Rate;
}

const char* transfer_icon(TransferKind kind) {
  switch (kind) {
    case TransferKind::Upload: return "⬆";
    case TransferKind::Download: return "⬇";
    case TransferKind::Paste: return "⇄";
  }
  return "";
}

}  // namespace kavri::gui
