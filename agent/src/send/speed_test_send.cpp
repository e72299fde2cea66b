// Peer speed test, sending side.
#include "kavri/agent/speed_test_send.hpp"

#include <chrono>
#include <cmath>
#include <limits>

namespace kavri::agent {

// Measures how fast this side can push filler bytes to a peer. The request is clamped and split
// into one share per stream; the runner then opens a stream for each share, spawns a writer on it
// and joins the writers once all opens have succeeded. Writers meet only in shared atomics: the
// progress counters, the stop flag and a byte total from which the rate is computed.
SpeedTestPlan speed_test_plan(const core::SpeedTest& req) {
  SpeedTestPlan p;
  p.size = static_cast<std::uint64_t>(std::clamp<std::int64_t>(req.size, 0, kSpeedTestMaxBytes));
  const auto n = static_cast<std::uint64_t>(std::clamp<std::int64_t>(req.streams, 1, kSpeedTestMaxStreams));
  const std::uint64_t each = p.size / n;
  p.shares.assign(n, each);
  // The last stream takes the division remainder, so the shares add up to the size exactly: 10
  // bytes over 4 streams give 2, 2, 2 and 4.
  p.shares.back() = p.size - (n - 1) * each;
  return p;
}

// The limits are tested before the cast, because converting an out-of-range double to an integer
// is undefined. Zero bytes in zero seconds is NaN and gives 0; some bytes in zero seconds is
// infinite and gives the maximum.
std::int64_t speed_test_rate(std::uint64_t written, double seconds) {
  const double r = static_cast<double>(written) / seconds;
  if (std::isnan(r)) return 0;
  if (r >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) return std::numeric_limits<std::int64_t>::max();
  if (r <= 0) return 0;
  return static_cast<std::int64_t>(r);
}

runtime::Task<Result<void>> speedtest_stream_writer(SharedProgress progress, transport::SendHalfPtr send,
                                                    std::uint64_t share,
                                                    std::shared_ptr<std::atomic<std::uint64_t>> written,
                                                    std::chrono::milliseconds peer_wait,
                                                    runtime::TaskClockPtr clock) {
  if (!clock) clock = runtime::machine_clock();
  std::vector<std::uint8_t> buf(kSpeedTestBlock, kSpeedTestByte);
  std::uint64_t remaining = share;
  // The stop flag is read between blocks only, so a block already begun is still written out.
  while (remaining > 0 && !progress->speedtest_stop.load()) {
    const std::size_t block = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kSpeedTestBlock));
    std::size_t off = 0;
    bool failed = false;
    while (off < block) {
      // The deadline covers a single write, not the whole share, so a slow stream that keeps
      // moving does not time out.
      auto w = co_await runtime::with_deadline(
          *clock, peer_wait, send->write(std::span<const std::uint8_t>(buf.data() + off, block - off)));
      if (!w || *w == 0) {
        failed = true;
        break;
      }
      off += *w;
    }
    if (failed) break;
    // Counted only once the whole block is written; a block that fails partway adds nothing.
    progress->done_bytes.fetch_add(block);
    progress->acked_bytes.fetch_add(block);
    written->fetch_add(block);
    remaining -= block;
  }
  co_return co_await runtime::with_deadline(*clock, peer_wait, send->finish());
}

runtime::Task<Result<void>> run_speed_test(transport::PeerConnPtr conn, SharedProgress progress,
                                           core::SpeedTest req, std::chrono::milliseconds peer_wait,
                                           runtime::TaskClockPtr clock) {
  if (!clock) clock = runtime::machine_clock();
  auto ex = co_await boost::asio::this_coro::executor;
  const SpeedTestPlan plan = speed_test_plan(req);
  auto& p = *progress;
  progress_reset(p);
  p.total_chunks.store(0);
  p.total_bytes.store(plan.size);
  p.speedtest_running.store(true);
  const auto start = std::chrono::steady_clock::now();
  // Cleared before any writer starts, since a flag left set would end each loop at once.
  p.speedtest_stop.store(false);

  auto written = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<runtime::JoinHandle<Result<void>>> writers;
  // A test cancelled with its session stops its writers; after a failed open they are left
  // to finish on their own.
  struct StopWriters {
    std::vector<runtime::JoinHandle<Result<void>>>& w;
    bool leave = false;
    ~StopWriters() {
      if (!leave) {
        for (auto& h : w) h.abort();
      }
    }
  } guard{writers};
  std::optional<Error> open_error;
  for (auto share : plan.shares) {
    auto s = co_await runtime::with_deadline(*clock, peer_wait, conn->open_bi());
    if (!s) {
      open_error = s.error();
      break;
    }
    s->recv.reset();
    writers.push_back(runtime::spawn(ex, speedtest_stream_writer(progress, std::move(s->send), share, written, peer_wait, clock)));
  }
  if (!open_error) {
    // Writer results are dropped: a stream that failed simply adds fewer bytes to the total.
    for (auto& w : writers) (void)co_await w.join();
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Elapsed time includes opening the streams. For 1,000,000 bytes in 0.5 s this stores 2,000,000;
  // at 0.05 s or less the earlier rate stays.
  if (!open_error && elapsed > 0.05) p.speedtest_rate.store(speed_test_rate(written->load(), elapsed));
  p.speedtest_running.store(false);
  progress_reset(p);
  if (open_error) {
    guard.leave = true;
    co_return std::unexpected(*open_error);
  }
  co_return Result<void>{};
}

}  // namespace kavri::agent
