// The frame's housekeeping: code reset of finished contact-offer sessions, the rate meter, the
// interface list, the avatar trigger.
#include <kavri/core/code.hpp>
#include <kavri/nat/interfaces.hpp>
#include <kavri/runtime/fatal.hpp>

#include "session/session_control.hpp"
#include "shell/app.hpp"

namespace kavri::gui {

namespace {

constexpr std::chrono::seconds kInterfaceRefresh{2};
constexpr std::chrono::seconds kRateWindow{10};

double seconds(SessionClock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

bool needs_code_reset(std::string_view code) { return code.size() > 1 && code.starts_with("t#"); }

// Called once per step with the current totals. Connected with a known total feeds the meter,
// Disconnected or Error freezes its average, and other statuses leave it untouched, so a reconnect
// continues the same measurement.
void rate_meter_step(RateMeter& m, agent::SessionStatus status, std::uint64_t total_bytes,
                     std::uint64_t transferred, SessionClock::time_point now) {
  using S = agent::SessionStatus;
  if (status == S::Disconnected || status == S::Error) {
    // Steps keep coming after the end; `finished` makes sure the elapsed time and the average are
    // taken only once.
    if (m.start && !m.finished) {
      m.elapsed_secs = seconds(now - *m.start);
      m.finished = true;
      // The counters are unsigned, so a count below the start would wrap to a huge number without
      // this test.
      const double moved = transferred > m.start_bytes ? static_cast<double>(transferred - m.start_bytes) : 0.0;
      m.average_bps = m.elapsed_secs > 0 ? moved / m.elapsed_secs : 0;
    }
    return;
  }
  if (status != S::Connected) return;
  if (total_bytes == 0) {
    m.start.reset();
    m.samples.clear();
    m.smoothed_bps = 0;
    m.finished = false;
    return;
  }
  if (!m.start) {
    m.start = now;
    // Bytes already counted when the meter starts are left out of the average.
    m.start_bytes = transferred;
    m.samples.clear();
    m.smoothed_bps = 0;
  }
  m.samples.emplace_back(now, transferred);
  while (m.samples.size() > 2 && now - m.samples.front().first > kRateWindow) m.samples.pop_front();
  // The front is the oldest sample kept, so the rate is the mean over roughly the last 10 s: 30 MB
  // gained in 10 s gives 3 MB/s.
  const auto& [t0, b0] = m.samples.front();
  const double age = seconds(now - t0);
  // Within the first second a few bytes more or less would swing the rate, so the earlier value
  // stands.
  if (age >= 1.0) {
    const double rate = (transferred > b0 ? static_cast<double>(transferred - b0) : 0.0) / age;
    // The first rate is taken whole; later ones count for a fifth: 100 followed by a measured 50
    // gives 0.2 * 50 + 0.8 * 100 = 90.
    m.smoothed_bps = m.smoothed_bps <= 0 ? rate : 0.2 * rate + 0.8 * m.smoothed_bps;
  }
  m.finished = false;
}

void path_watch_step(PathWatch& w, const PathInputs& in, SessionClock::time_point now) {
  using S = agent::SessionStatus;
  // This stays set until `start_session` replaces the watch, and tells a reconnect from the first
  // connection attempt.
  if (in.status == S::Connected) w.was_connected = true;
  const bool running = agent::is_busy(in.status);
  // A paused row alone is not enough: while another requested file is in flight, the session does
  // not count as paused.
  w.paused = running && in.receiving && in.paused_row && !in.file_in_flight;
  // The last block with a total is kept, so it outlives a progress record that reads zero.
  if (in.block.total > 0) w.last_block = in.block;
  const bool moving = in.receiving && in.status == S::Connected && in.file_in_flight && !w.paused &&
                      in.block.total > 0 && in.block.done < in.block.total;
  bool stalled = false;
  if (moving) {
    // Any change of the done count, even downwards, restarts the stall clock.
    if (!w.moved_at || in.block.done != w.last_done) {
      w.moved_at = now;
      w.last_done = in.block.done;
    }
    stalled = now - *w.moved_at >= kStallWordAfter;
  } else {
    // Without the reset, time spent paused or idle would count as a stall as soon as data is
    // expected again.
    w.moved_at.reset();
  }
  // `delivered` keeps a session that goes back to Connecting after a full delivery from being
  // shown as reconnecting.
  w.reconnecting = stalled || (in.status == S::Connecting && w.was_connected && !in.delivered);
}

namespace {

// The frame's view of the session for the path watch.
PathInputs path_inputs(const SessionHost& host, agent::SessionStatus status) {
  PathInputs in;
  in.status = status;
  // The session's own page decides the role, so looking at another page meanwhile does not change
  // it.
  in.receiving = host.nav.session_page ? *host.nav.session_page != Page::Send : host.nav.page != Page::Send;
  std::string current;
  if (const auto& p = host.transfer.progress) {
    in.block = {p->done_bytes.load(), p->total_bytes.load(), p->done_chunks.load(), p->total_chunks.load()};
    in.delivered = p->complete_deliveries.load() > 0 && (in.block.total == 0 || in.block.done >= in.block.total);
    current = agent::progress_current_file(*p);
  }
  if (!in.receiving) return in;
  std::shared_ptr<agent::FileRows> rows;
  if (const auto& page = host.transfer.control.finished_page) {
    // The page lock is held just long enough to copy the pointer. The copy keeps the rows alive if
    // the page gets new ones, and the two locks are not held together.
    std::lock_guard lk(page->mu);
    rows = page->rows;
  }
  if (!rows) return in;
  std::lock_guard lk(rows->mu);
  for (const auto& r : rows->rows) {
    if (r.state == 2) in.paused_row = true;
    // The row being received: requested, and the file the record names (its path, else its name).
    if (r.state == 1 && !current.empty() && (r.rel_path.empty() ? r.name : r.rel_path) == current) in.file_in_flight = true;
  }
  return in;
}

}  // namespace

void housekeeping_step(SessionHost& host, SessionClock::time_point now) {
  TransferState& t = host.transfer;
  SessionControl& c = t.control;
  // 1. Code reset.
  if (!session_busy(t.session) && needs_code_reset(t.code)) {
    if (host.nav.page == Page::Send) {
      t.code = host.settings.gen_words ? core::random_word_code() : core::random_transfer_code();
    } else {
      t.code.clear();
    }
  }
  // 2. Rate meter.
  if (t.session && t.progress) {
    // One copy of the status serves both the meter and the path watch, so they act on the same
    // state.
    const auto status = runtime::locked(t.session->m, [&] { return t.session->status; });
    rate_meter_step(c.rate_meter, status, t.progress->total_bytes.load(), t.progress->done_bytes.load(), now);
    // 2a. The path watch. A paused file, or a path being rebuilt, moves nothing: the rate is
    //     0 at once, not the last rate fading over the meter's window.
    path_watch_step(c.path, path_inputs(host, status), now);
    if (c.path.paused || c.path.reconnecting) {
      // This has to follow `rate_meter_step`, which has just set a rate. Dropping the samples
      // keeps the idle stretch out of the rate after resuming.
      c.rate_meter.smoothed_bps = 0;
      c.rate_meter.samples.clear();
    }
  }
  // 3. Interface list.
  if (now - t.interfaces_at >= kInterfaceRefresh) {
    t.interfaces = nat::list_interfaces();
    t.interfaces_at = now;
  }
  // 4. Avatar.
  std::optional<std::string> picture = runtime::locked(host.sign_in->m, [&] {
    const auto& s = host.sign_in->value;
    // Without an account the picture counts as none, so signing out also clears the avatar
    // address.
    return s.account_id ? s.picture : std::nullopt;
  });
  bool changed = false;
  runtime::locked(c.avatar_url->m, [&] {
    if (c.avatar_url->value != picture) {
      c.avatar_url->value = picture;
      changed = true;
    }
  });
  // The callback runs after the cell's lock is released, so it may take that lock itself, and only
  // when the address really changed.
  if (changed && c.avatar_changed) c.avatar_changed(picture);
}

}  // namespace kavri::gui
