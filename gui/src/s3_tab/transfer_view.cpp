// The progress block's numbers and texts.
#include "s3_tab/transfer_view.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "format/format.hpp"
#include "i18n/i18n.hpp"

namespace kavri::gui {

namespace {

// Lower bound of an elapsed time in seconds, so that a rate divided by it never divides by zero.
constexpr double kMinElapsed = 0.000001;

// A clock that reads earlier than the start gives the floor, not a negative time. Rates stay
// finite and never negative: 5 bytes over the floor give 5,000,000 bytes per second.
double seconds_since(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) {
  if (now < start) return kMinElapsed;
  return std::max(std::chrono::duration<double>(now - start).count(), kMinElapsed);
}

// Clamps to the largest signed value; a plain cast of a bigger count would turn negative.
std::int64_t capped(std::uint64_t n) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

std::string eta_text(std::optional<double> seconds) {
  if (!seconds || std::isnan(*seconds)) return "—";
  std::uint64_t s = 0;
  // The literal rounds to 2^64 as a double. Casting that or anything larger to 64 bits is
  // undefined, so such values, infinity included, saturate here.
  if (*seconds >= 18446744073709551615.0) {
    s = std::numeric_limits<std::uint64_t>::max();
  } else if (*seconds > 0) {
    s = static_cast<std::uint64_t>(std::floor(*seconds));
  }
  // 7384 gives 2 hours, (123 % 60) = 3 minutes and 4 seconds: "2:03:04". 3599.9 was floored to
  // 3599 and stays in the short form, "59:59".
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

TransferView transfer_view(const S3Transfer& t, std::chrono::steady_clock::time_point now) {
  TransferView v;
  ProgressCell::Snapshot snap;
  if (t.progress) snap = t.progress->snapshot(now);
  const std::uint64_t done = snap.done, total = snap.total;
  // Capped at 1 because done can exceed the total: 10 of 5 gives 1, not 2. A zero total gives 0
  // instead of dividing by it.
  v.fraction = total > 0 ? static_cast<float>(std::min(static_cast<double>(done) / static_cast<double>(total), 1.0)) : 0.f;
  // The rate of the last seconds, so a change or a stop is seen as it happens; the average
  // since the start until a window of samples exists.
  // A resumed transfer's rate counts only the bytes it moved itself.
  const std::uint64_t moved = done > t.resumed_from ? done - t.resumed_from : 0;
  v.rate = snap.recent_rate.value_or(static_cast<double>(moved) / seconds_since(t.started, now));
  // The first test keeps the unsigned subtraction from wrapping. At one byte per second or less
  // the time counts as unknown. Example: 50,000,000 bytes left at 5,000,000 per second give 10 s.
  if (done <= total && v.rate > 1.0) v.time_left = static_cast<double>(total - done) / v.rate;
  // A total of zero counts as unfinished, so such a transfer can still be reported as stalled; a
  // complete one cannot.
  const bool unfinished = total == 0 || done < total;
  v.finishing = snap.finishing;
  // While the store assembles the object no byte moves, and none is waited for.
  if (!v.finishing && unfinished && snap.last_change != ProgressCell::Time{} && now - snap.last_change >= kStallShownAfter) {
    v.stalled_for = std::chrono::duration<double>(now - snap.last_change).count();
    v.rate = 0;
    v.time_left.reset();
  }
  v.title = fmt::format("{} {} · {}", t.upload ? "⬆" : "⬇", t.label, t.integration);
  const std::string done_text = format_bytes(capped(done));
  const std::string total_text = format_bytes(capped(total));
  v.progress_text = tr_fill("s3.progress_frac", "{done} / {total}", {{"done", done_text}, {"total", total_text}});
  if (v.finishing) {
    v.rate_line = tr_or("s3.finishing", "Finishing \u2014 waiting for the store\u2026");
    v.time_left.reset();
  } else if (v.stalled_for) {
    const auto secs = static_cast<std::uint64_t>(std::floor(*v.stalled_for));
    v.rate_line = tr_fill("s3.no_data_for", "No data for {secs} s — waiting for the server", {{"secs", std::to_string(secs)}});
  } else {
    const std::string speed = format_rate(v.rate);
    const std::string eta = eta_text(v.time_left);
    v.rate_line = tr_fill("s3.rate_line2", "{speed} · ETA {eta}", {{"speed", speed}, {"eta", eta}});
  }
  if (t.lanes) {
    std::vector<std::string> addrs;
    std::vector<std::uint64_t> bytes;
    std::chrono::steady_clock::time_point started;
    {
      // The lock covers only the copying; the formatting below works on the copies. A null counter
      // counts as 0 bytes.
      std::lock_guard lk(t.lanes->m);
      if (t.lanes->record) {
        addrs = t.lanes->record->addrs;
        started = t.lanes->record->started;
        for (const auto& c : t.lanes->record->counters) bytes.push_back(c ? c->load() : 0);
      }
    }
    if (!addrs.empty() || !bytes.empty()) {
      const double lane_elapsed = seconds_since(started, now);
      const std::size_t n = std::min(addrs.size(), bytes.size());
      for (std::size_t i = 0; i < n; ++i) {
        // An average since the lanes started, unlike the recent rate above: 500 bytes after 2 s
        // show as 250 B/s.
        const double lane_rate = static_cast<double>(bytes[i]) / lane_elapsed;
        // The cap lies just under the signed 64-bit maximum, which keeps the cast defined for a
        // huge rate.
        const auto whole = static_cast<std::uint64_t>(std::min(std::floor(lane_rate), 9.2e18));
        v.lane_lines.push_back(fmt::format("    \u21c4 {}: {}/s ({})", addrs[i], format_bytes(capped(whole)),
                                           format_bytes(capped(bytes[i]))));
      }
    }
  }
  return v;
}

}  // namespace kavri::gui
