// Peer speed test, receiving side: accept up to 16 test streams (10 s each), drain them with
// one 256 KiB buffer per stream, and sample the byte counter every 100 ms for the peak rate.
#include "kavri/agent/speed_test_recv.hpp"

#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <vector>

namespace kavri::agent {

using runtime::Task;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Samples the counter about every 100 ms and returns the best rate seen over a sliding window. The
// result is 0 if the test was too short for a single measurement.
Task<double> speed_test_ticker(std::shared_ptr<std::atomic<std::uint64_t>> counter,
                               std::shared_ptr<std::atomic<bool>> finished) {
  std::deque<std::pair<Clock::time_point, std::uint64_t>> window;
  double peak = 0;
  for (;;) {
    const auto now = Clock::now();
    const std::uint64_t bytes = counter->load();
    window.emplace_back(now, bytes);
    // Keeps six samples, so the oldest lies about five intervals, or 0.5 s, back. If 12500000
    // bytes arrived in that time, the rate is 25000000 per second.
    if (window.size() == 7) window.pop_front();
    const auto [t, b] = window.front();
    const double span = std::chrono::duration<double>(now - t).count();
    // Spans under 0.4 s are skipped, so a short burst at the start does not pass for the peak.
    if (bytes > b && span >= 0.4) {
      const double rate = static_cast<double>(bytes - b) / span;
      if (!std::isnan(rate)) peak = std::max(peak, rate);
    }
    // Checked after the sample is taken, so the last bytes still count.
    if (finished->load()) co_return peak;
    co_await runtime::sleep(100ms);
  }
}

namespace {

struct DrainRead {
  transport::RecvHalfPtr stream;
  std::vector<std::uint8_t> buf;
};

// One read that owns its stream and buffer, so abandoning a wait for it loses no bytes: the
// next wait picks up the same read.
Task<Result<std::size_t>> read_once(std::shared_ptr<DrainRead> d) {
  co_return co_await d->stream->read(std::span<std::uint8_t>(d->buf));
}

}  // namespace

// Reads until the stream ends, fails or the test is stopped, and returns the bytes of this stream.
// The shared counter feeds the ticker, the progress feeds the display and the returned total feeds
// the average.
Task<std::uint64_t> speed_test_drain(SharedProgress progress, transport::RecvHalfPtr stream,
                                     std::shared_ptr<std::atomic<std::uint64_t>> counter) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto d = std::make_shared<DrainRead>();
  d->stream = std::move(stream);
  d->buf.assign(kSpeedTestDrainBuffer, 0);
  std::uint64_t total = 0;
  std::optional<runtime::JoinHandle<Result<std::size_t>>> pending;
  // A stop can leave a read outstanding; it is aborted on the way out.
  struct AbortOnExit {
    std::optional<runtime::JoinHandle<Result<std::size_t>>>* h;
    ~AbortOnExit() { if (*h) (*h)->abort(); }
  } guard{&pending};
  for (;;) {
    if (progress && progress->speedtest_stop.load()) co_return total;
    if (!pending) pending = runtime::spawn(ex, read_once(d));
    // The short wait is there so that the stop flag is looked at again while the peer is silent.
    auto r = co_await runtime::with_deadline(300ms, pending->join());
    if (failed_with(r, ErrorKind::kTimedOut)) {
      // The wait was abandoned, not the read: keep it for the next round.
      if (!pending->is_finished()) continue;
      // The read finished just as the wait ran out. Its result is fetched here, or its bytes would
      // be missing from the count.
      if (auto t = pending->try_result()) r = std::move(*t);
    }
    pending.reset();
    if (!r || *r == 0) co_return total;
    const std::uint64_t n = *r;
    total += n;
    counter->fetch_add(n);
    if (progress) {
      progress->done_bytes += n;
      progress->acked_bytes += n;
    }
  }
}

namespace {

Task<Result<transport::StreamPair>> accept_stream(transport::PeerConnPtr conn) { return conn->accept_bi(); }

// NaN passes both comparisons, so it is caught first. From 2^63 on, a double no longer fits the
// result and the cast would be undefined, so the value is capped.
std::int64_t rate_to_int(double rate) {
  if (std::isnan(rate) || rate <= 0) return 0;
  if (rate >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(rate);
}

}  // namespace

// Drains run side by side while one ticker watches their common counter. The rate is the peak, or
// the average when no peak was measured.
Task<void> receive_speed_test(std::int64_t size, std::uint64_t streams, transport::PeerConnPtr conn,
                              SharedProgress progress, runtime::TaskClockPtr clock) {
  auto ex = co_await boost::asio::this_coro::executor;
  const std::uint64_t n = streams == 0 ? 1 : std::min<std::uint64_t>(streams, kSpeedTestMaxStreams);
  if (progress) {
    progress_reset(*progress);
    progress->speedtest_stop = false;
    progress->total_chunks = 0;
    progress->total_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
    progress->speedtest_running = true;
  }
  const auto start = Clock::now();
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto ticker = runtime::spawn(ex, speed_test_ticker(counter, finished));
  std::vector<runtime::JoinHandle<std::uint64_t>> drains;
  // Tasks this test started end with it, also when the caller stops waiting.
  struct AbortAll {
    runtime::JoinHandle<double>* t;
    std::vector<runtime::JoinHandle<std::uint64_t>>* d;
    ~AbortAll() {
      t->abort();
      for (auto& h : *d) h.abort();
    }
  } guard{&ticker, &drains};
  for (std::uint64_t i = 0; i < n; ++i) {
    if (progress && progress->speedtest_stop.load()) break;
    auto s = co_await runtime::with_deadline(*clock, 10s, accept_stream(conn));
    // A timeout or a failed accept ends the accepting only; streams already taken are still
    // measured.
    if (!s) break;
    // The test only reads, so the sending half is let go at once.
    s->send.reset();
    drains.push_back(runtime::spawn(ex, speed_test_drain(progress, std::move(s->recv), counter)));
  }
  std::uint64_t total = 0;
  for (auto& d : drains) {
    auto r = co_await d.join();
    if (r) total += *r;
  }
  // Taken before the ticker is joined, whose last sleep would otherwise lengthen the time and
  // lower the average.
  const double elapsed = std::max(0.0, std::chrono::duration<double>(Clock::now() - start).count());
  finished->store(true);
  auto peak_r = co_await ticker.join();
  const double peak = peak_r ? *peak_r : 0.0;
  if (progress) {
    // A stopped test publishes no rate.
    if (!progress->speedtest_stop.load()) {
      const double average = elapsed > 0 ? static_cast<double>(total) / elapsed : 0.0;
      progress->speedtest_rate = rate_to_int(peak > 0 ? peak : average);
    }
    // Cleared after the rate is stored, so whoever sees the test over finds its result in place.
    progress->speedtest_running = false;
  }
}

}  // namespace kavri::agent
