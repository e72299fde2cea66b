// One download or upload phase: one worker per stream moves data until the deadline,
// counting bytes into shared atomic counters (total and per link); a sampler publishes the
// live rate every 100 ms and keeps the peak of its windowed rate.
#include <algorithm>

#include <kavri/agent/speedtest.hpp>
#include <kavri/runtime/log.hpp>
#include <kavri/transport/peer_conn.hpp>

namespace kavri::agent {

namespace asio = boost::asio;
using runtime::Clock;

namespace {

using Counter = std::atomic<std::uint64_t>;

// Shared by the workers, their reader tasks and the sampler through a shared_ptr, so a reader that
// outlives its worker still counts into valid memory. The vector gets its final size in the
// constructor, since atomics cannot be moved by a later growth, and has at least one entry so that
// index 0 exists.
struct Counters {
  Counter total{0};
  std::vector<Counter> per_link;
  std::atomic<bool> stop{false};
  explicit Counters(std::size_t links) : per_link(std::max<std::size_t>(links, 1)) {}
  // link is not range-checked. Relaxed order is enough because the counters announce no other
  // data; a reader may briefly see the total ahead of the per-link value.
  void add(std::size_t link, std::uint64_t n) {
    total.fetch_add(n, std::memory_order_relaxed);
    per_link[link].fetch_add(n, std::memory_order_relaxed);
  }
};
using CountersPtr = std::shared_ptr<Counters>;

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool timed_out(const Error& e) { return e.is(ErrorKind::kTimedOut); }

// Loops because one read may return fewer bytes than asked for. The end of the stream before the
// buffer is full is an error, so success means that every byte was filled in.
runtime::Task<Result<std::size_t>> read_exact(transport::RecvHalf& r, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await r.read(buf.subspan(got));
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return fail("early eof");
    got += *n;
  }
  co_return got;
}

// The status byte; a refusal reads its body once and fails with the server's reason.
runtime::Task<Result<void>> read_status(transport::RecvHalf& r, const SpeedTimeouts& t) {
  std::uint8_t b = 0;
  auto s = co_await runtime::with_deadline(t.status, read_exact(r, std::span(&b, 1)));
  if (!s) {
    // Keeps the time-out kind on the error, which run_speed_phase passes on with the first
    // failure.
    if (timed_out(s.error())) co_return fail(ErrorKind::kTimedOut, "status: timeout");
    co_return fail("status: {}", s.error().message);
  }
  if (b == 1) co_return Result<void>{};
  std::vector<std::uint8_t> body(kRefusalMax + 1);
  // If this read fails or times out, the body is emptied and the refusal is still reported.
  auto n = co_await runtime::with_deadline(t.status, r.read(body));
  body.resize(n ? *n : 0);
  co_return fail("server refused: {}", refusal_reason(body));
}

// Reads and counts until the end of the stream or a read error.
runtime::Task<void> drain(std::shared_ptr<transport::RecvHalf> r, CountersPtr c, std::size_t link) {
  std::vector<std::uint8_t> buf(kSpeedPiece);
  while (true) {
    auto n = co_await r->read(buf);
    // An error and a normal end look alike to the caller; bytes counted so far stand.
    if (!n || *n == 0) co_return;
    c->add(link, *n);
  }
}

// Counts the increases of the server's cumulative acknowledgement counters.
runtime::Task<void> ack_reader(std::shared_ptr<transport::RecvHalf> r, CountersPtr c, std::size_t link,
                               runtime::Duration ack_deadline) {
  std::uint64_t last = 0;
  while (true) {
    std::array<std::uint8_t, 8> b{};
    // The deadline starts afresh for each counter, so it limits the silence between
    // acknowledgements and not the whole upload.
    auto n = co_await runtime::with_deadline(ack_deadline, read_exact(*r, b));
    if (!n) co_return;
    std::uint64_t v = 0;
    // Eight bytes, most significant first: six zeros, then 1 and 0 give 256.
    for (auto x : b) v = (v << 8) | x;
    // Only growth counts: after 1000, a 1500 adds 500. A repeated or smaller value is ignored,
    // which also keeps the unsigned subtraction from wrapping.
    if (v > last) {
      c->add(link, v - last);
      last = v;
    }
  }
}

// Waits for `h` until `until` or the cancel flag, looking every `slice`; true when it ended.
runtime::Task<bool> wait_task(const runtime::JoinHandle<void>& h, Clock::time_point until, const CancelFlag& cancel,
                              runtime::Duration slice, bool watch_cancel) {
  while (!h.is_finished()) {
    auto now = Clock::now();
    if (now >= until || (watch_cancel && cancel && cancel->load())) co_return false;
    // Sleeps at most up to the limit, so a long slice does not overshoot it.
    co_await runtime::sleep(std::min<runtime::Duration>(slice, until - now));
  }
  co_return true;
}

// What one stream needs to know: its index into Counters::per_link, the end time shared by all
// streams of the phase, and the direction.
struct Worker {
  std::size_t link = 0;
  Clock::time_point deadline;
  bool upload = false;
};

// Common to both planes once the stream is open. Downloads count the bytes read; uploads count
// what the server acknowledges, because a finished write may only have reached a local buffer.
// Once the status byte is accepted the stream counts as a success, even if the transfer breaks off
// later.
runtime::Task<Result<void>> stream_flow(transport::StreamPair s, Worker w, CountersPtr c, CancelFlag cancel,
                                        SpeedTimeouts t) {
  if (auto st = co_await read_status(*s.recv, t); !st) co_return fail(st.error());
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<transport::RecvHalf> recv(std::move(s.recv));
  if (!w.upload) {
    // The reader runs on its own; the worker looks at the deadline and the cancel flag
    // every read slice and ends the reader when either says stop.
    auto reader = runtime::spawn(ex, drain(recv, c, w.link));
    co_await wait_task(reader, w.deadline + t.download_grace, cancel, t.read_slice, true);
    // A read waiting for data would not notice the deadline by itself, hence the abort; the join
    // then waits until the task has really ended.
    reader.abort();
    (void)co_await reader.join();
    co_return Result<void>{};
  }
  auto acks = runtime::spawn(ex, ack_reader(recv, c, w.link, t.ack));
  auto payload = speedtest_payload();
  bool go = true;
  // Sends the payload over and over, in pieces of kSpeedPiece with a shorter last one if it does
  // not divide evenly, and looks at the clock and the flag before each piece.
  while (go) {
    for (std::size_t off = 0; off < payload.size(); off += kSpeedPiece) {
      if (Clock::now() >= w.deadline || (cancel && cancel->load())) {
        go = false;
        break;
      }
      auto piece = payload.subspan(off, std::min(kSpeedPiece, payload.size() - off));
      std::size_t done = 0;
      while (done < piece.size()) {
        auto n = co_await s.send->write(piece.subspan(done));
        // A broken stream ends the sending but is not reported as an error; the bytes acknowledged
        // before it remain counted.
        if (!n || *n == 0) {
          go = false;
          break;
        }
        done += *n;
      }
      if (!go) break;
    }
  }
  (void)co_await s.send->shutdown();
  // The reader may outlive this wait; it keeps its own references.
  co_await wait_task(acks, Clock::now() + t.ack_wait, cancel, t.read_slice, false);
  co_return Result<void>{};
}

runtime::Task<Result<void>> quic_worker(quic::Connection conn, Worker w, std::uint64_t secs, CountersPtr c,
                                        CancelFlag cancel, SpeedTimeouts t) {
  auto s = co_await open_quic_stream(conn, w.upload ? "up" : "down", secs);
  if (!s) co_return fail(s.error());
  transport::StreamPair p;
  // Wrapping the two QUIC halves in the transport types lets stream_flow treat them like a TLS
  // stream.
  p.send = std::make_unique<transport::QuicSendHalf>(std::move(s->send));
  p.recv = std::make_unique<transport::QuicRecvHalf>(std::move(s->recv));
  co_return co_await stream_flow(std::move(p), w, std::move(c), std::move(cancel), t);
}

// Each worker opens a TLS connection of its own, so several streams are several TCP connections.
runtime::Task<Result<void>> tls_worker(SpeedPlane plane, SpeedLink link, Worker w, std::uint64_t secs,
                                       CountersPtr c, CancelFlag cancel) {
  auto s = co_await open_tls_stream(plane.server, plane.pin, plane.server_name, w.upload ? "up" : "down",
                                    std::move(link), secs, plane.timeouts);
  if (!s) co_return fail(s.error());
  co_return co_await stream_flow(transport::split_lane(std::move(s->stream)), w, std::move(c), std::move(cancel),
                                 plane.timeouts);
}

runtime::Task<double> rate_sampler(CountersPtr c, SpeedLivePtr live, std::size_t window) {
  RateWindow rw(window);
  while (true) {
    if (auto cur = rw.add(Clock::now(), c->total.load())) {
      std::lock_guard lk(live->m);
      live->v.live_rate = *cur;
    }
    // Checked after the sample is taken, so one last reading is made once stop is set. The peak
    // travels back through the task's join.
    if (c->stop.load()) co_return rw.peak();
    co_await runtime::sleep(std::chrono::milliseconds(100));
  }
}

}  // namespace

// Window length in samples, 100 ms apart. The longer window smooths uploads and multi-link runs,
// whose totals may rise in steps.
std::size_t sampler_window(bool upload, std::size_t link_counters) { return upload || link_counters > 1 ? 16 : 6; }

// Compares the new total with the oldest one kept. A full window of 6 spans five intervals, 0.5 s,
// and passes the 0.45 s minimum; growth from 1,000,000 to 6,000,000 bytes then gives 10,000,000
// bytes per second. A window still too short, or without growth, gives nullopt and leaves the peak
// alone.
std::optional<double> RateWindow::add(Clock::time_point now, std::uint64_t total) {
  ring_.emplace_back(now, total);
  if (ring_.size() > window_) ring_.erase(ring_.begin());
  auto [t0, b0] = ring_.front();
  // A time before the oldest sample counts as zero, which the minimum span below rejects.
  auto d = now >= t0 ? now - t0 : Clock::duration::zero();
  // window × 0.1 s × 0.75, in whole microseconds so 16 gives exactly 1.2 s.
  if (total <= b0 || d < std::chrono::microseconds(75'000 * window_)) return std::nullopt;
  double span = seconds_of(d);
  double cur = static_cast<double>(total - b0) / span;
  peak_ = std::max(peak_, cur);
  return cur;
}

void set_phase(SpeedLive& live, SpeedtestPhase phase) {
  std::lock_guard lk(live.m);
  live.v.phase = phase;
  // Cleared so that the last rate of one phase is not shown as the first of the next.
  live.v.live_rate = 0;
}

// Joins every worker before it stops the sampler, so the counters have seen the whole transfer.
// One working stream is enough for a result; the phase fails when none worked or the run was
// cancelled.
runtime::Task<Result<PhaseResult>> run_speed_phase(SpeedPlane plane, std::uint64_t secs, bool upload,
                                                   SpeedLivePtr live, CancelFlag cancel) {
  auto ex = co_await asio::this_coro::executor;
  QuicLinks qlinks;
  if (plane.quic) {
    // Done before the clock starts, so QUIC handshakes do not use up phase time. TLS workers
    // connect inside the timed span.
    auto q = co_await connect_quic_links(plane.server, plane.quic_config, plane.links, cancel, plane.timeouts);
    if (!q) co_return fail(q.error());
    qlinks = std::move(*q);
  }
  auto counters = std::make_shared<Counters>(plane.links.size());
  std::size_t nlinks = counters->per_link.size();
  auto sampler = runtime::spawn(ex, rate_sampler(counters, live, sampler_window(upload, nlinks)));
  auto start = Clock::now();
  auto deadline = start + std::chrono::seconds(secs);
  std::vector<runtime::JoinHandle<Result<void>>> workers;
  if (plane.quic) {
    for (auto& [conn, idx] : qlinks.conns) {
      Worker w{idx, deadline, upload};
      workers.push_back(runtime::spawn(ex, quic_worker(conn, w, secs, counters, cancel, plane.timeouts)));
    }
  } else {
    for (std::uint64_t i = 0; i < plane.streams; ++i) {
      // Streams go round the links in turn: five streams on two links use 0, 1, 0, 1, 0.
      std::size_t idx = i % nlinks;
      SpeedLink link = idx < plane.links.size() ? plane.links[idx] : SpeedLink{};
      Worker w{idx, deadline, upload};
      workers.push_back(runtime::spawn(ex, tls_worker(plane, link, w, secs, counters, cancel)));
    }
  }
  std::size_t ok = 0;
  std::optional<Error> first_error;  // its kind goes with it (a stream's status time-out)
  for (auto& h : workers) {
    auto r = co_await h.join();
    if (r) {
      ++ok;
    } else if (!first_error) {
      // An aborted stream says so ("task: task aborted"); any other failure as it came.
      first_error = r.error().is(ErrorKind::kAborted) ? r.error().context("task") : r.error();
    }
  }
  double elapsed = seconds_of(Clock::now() - start);
  // Written as a negation so that NaN is caught too; it keeps the divisions below away from zero.
  if (!(elapsed >= 0.001)) elapsed = 0.001;
  // Must come before the join, as the sampler loops until it sees this flag.
  counters->stop.store(true);
  auto peak_r = co_await sampler.join();
  double peak = peak_r ? *peak_r : 0.0;
  if (plane.quic) close_quic_links(qlinks);
  // Comes before the stream count, so that a cancel which made every stream fail is still reported
  // as a cancel.
  if (cancel && cancel->load()) co_return fail(ErrorKind::kCancelled, "{}", kSpeedCancelled);
  if (ok == 0) co_return fail(first_error ? *first_error : Error("all streams failed"));
  PhaseResult out;
  // The average over the elapsed time serves when no window was long enough to set a peak.
  out.rate = peak > 0 ? peak : static_cast<double>(counters->total.load()) / elapsed;
  // Time spent past the deadline on grace or acknowledgement waits is left out: 10.4 s of a 10 s
  // phase divides by 10, while one that broke off after 4 s divides by 4. Per-link figures are
  // averages, so their sum can differ from the peak in rate.
  double div = std::max(std::min(elapsed, static_cast<double>(secs)), 0.001);
  for (auto& c : counters->per_link) out.per_link.push_back(static_cast<double>(c.load()) / div);
  co_return out;
}

}  // namespace kavri::agent
