#include "kavri/agent/progress.hpp"

#include <gtest/gtest.h>

using namespace kavri::agent;
using namespace std::chrono_literals;

namespace {

// Drives one sender through the limiter over simulated time; returns the simulated time
// it took to pass `total` bytes in chunks of `chunk`.
std::chrono::nanoseconds simulate(RateLimiter& lim, ProgressClock::time_point& now, std::uint64_t total,
                                  std::uint64_t chunk) {
  auto start = now;
  for (std::uint64_t sent = 0; sent < total; sent += chunk) {
    for (int guard = 0; guard < 1000; ++guard) {
      auto wait = rate_limit_step(lim, chunk, now);
      if (!wait) break;
      now += *wait;
    }
  }
  return now - start;
}

}  // namespace

TEST(RateLimiter, NoLimitPassesAtOnce) {
  RateLimiter lim;
  EXPECT_FALSE(rate_limit_step(lim, 1u << 30, ProgressClock::now()));
}

TEST(RateLimiter, LargeRequestOnFreshBucketWaitsHalfSecond) {
  RateLimiter lim;
  auto now = ProgressClock::time_point{} + 100s;
  rate_limit_set(lim, 1000, now);
  auto wait = rate_limit_step(lim, 1500, now);
  ASSERT_TRUE(wait);
  EXPECT_NEAR(std::chrono::duration<double>(*wait).count(), 0.5, 1e-6);
  now += *wait;
  EXPECT_FALSE(rate_limit_step(lim, 1500, now));
}

TEST(RateLimiter, SustainedRateMatchesLimit) {
  struct Case {
    std::uint64_t rate, chunk, total;
  };
  for (auto c : {Case{1'000'000, 65'536, 50'000'000}, Case{125'000, 16'384, 5'000'000},
                 Case{10'000'000, 4'194'304, 400'000'000}}) {
    RateLimiter lim;
    auto now = ProgressClock::time_point{} + 10s;
    rate_limit_set(lim, c.rate, now);
    auto took = std::chrono::duration<double>(simulate(lim, now, c.total, c.chunk)).count();
    // The first second's bucket is free; the rest flows at the rate.
    double expected = static_cast<double>(c.total - c.rate) / c.rate;
    EXPECT_NEAR(took, expected, expected * 0.02 + 0.01) << c.rate;
  }
}

TEST(RateLimiter, IdleTimeDoesNotBankMoreThanOneSecond) {
  RateLimiter lim;
  auto now = ProgressClock::time_point{} + 10s;
  rate_limit_set(lim, 1000, now);
  EXPECT_FALSE(rate_limit_step(lim, 1000, now));
  now += 60s;
  EXPECT_FALSE(rate_limit_step(lim, 1000, now));
  EXPECT_TRUE(rate_limit_step(lim, 1, now));
}

TEST(RateLimiter, ClockGoingBackwardsAddsNothing) {
  RateLimiter lim;
  auto now = ProgressClock::time_point{} + 10s;
  rate_limit_set(lim, 1000, now);
  EXPECT_FALSE(rate_limit_step(lim, 1000, now));
  EXPECT_TRUE(rate_limit_step(lim, 10, now - 5s));
}

TEST(RateLimiter, ClearingLetsWaitersThrough) {
  kavri::runtime::Runtime rt(2, 1);
  auto p = make_progress();
  set_rate_limit(*p, 10);  // 10 B/s: a 1000-byte wait would take ~99 s
  auto h = rt.spawn([](SharedProgress p) -> kavri::runtime::Task<void> {
    co_await rate_limit_wait(*p, 1000);
  }(p));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(h.is_finished());
  set_rate_limit(*p, 0);
  // The sleeping wait re-checks after its own sleep; a fresh one passes at once.
  auto h2 = rt.spawn([](SharedProgress p) -> kavri::runtime::Task<void> {
    co_await rate_limit_wait(*p, 1u << 30);
  }(p));
  EXPECT_TRUE(h2.wait().has_value());
  h.abort();
}

TEST(Progress, AddFilesSkipsDuplicates) {
  TransferProgress p;
  std::vector<std::string> a{"a", "b"};
  progress_add_files(p, a);
  std::vector<std::string> b{"b", "c", "c"};
  progress_add_files(p, b);
  EXPECT_EQ(progress_file_names(p), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Progress, ResetKeepsWhatOutlivesASelection) {
  TransferProgress p;
  p.total_chunks = 5;
  p.done_bytes = 7;
  p.wire_bytes = 9;
  p.level_probe[2] = 3;
  p.link_bytes[1] = 4;
  p.acked_bytes = 11;
  p.complete_deliveries = 2;
  p.speedtest_rate = 12;
  p.speedtest_running = true;
  p.peer_accepts_speedtest = true;
  progress_set_current_file(p, "x/y");
  progress_set_peer_ip(p, "1.2.3.4");
  progress_reset(p);
  EXPECT_EQ(p.total_chunks, 0u);
  EXPECT_EQ(p.done_bytes, 0u);
  EXPECT_EQ(p.wire_bytes, 0u);
  EXPECT_EQ(p.level_probe[2], 0u);
  EXPECT_EQ(p.link_bytes[1], 0u);
  EXPECT_FALSE(p.speedtest_running);
  EXPECT_EQ(progress_current_file(p), "");
  EXPECT_EQ(p.acked_bytes, 11u);
  EXPECT_EQ(p.complete_deliveries, 2u);
  EXPECT_EQ(p.speedtest_rate, 12);
  EXPECT_TRUE(p.peer_accepts_speedtest);
  EXPECT_EQ(progress_peer_ip(p), "1.2.3.4");
}

TEST(Progress, FormatByteSize) {
  EXPECT_EQ(format_byte_size(0), "0 B");
  EXPECT_EQ(format_byte_size(1023), "1023 B");
  EXPECT_EQ(format_byte_size(1024), "1.0 KB");
  EXPECT_EQ(format_byte_size(1048576), "1.0 MB");
  EXPECT_EQ(format_byte_size(1073741824), "1.0 GB");
  EXPECT_EQ(format_byte_size(1610612736), "1.5 GB");
}

TEST(Progress, HeartbeatReportsWedgedLocks) {
  LinkStatusInputs in;
  in.links = [] { return std::optional<std::vector<LinkStatusRow>>{}; };
  in.queue_len = [] { return std::optional<std::size_t>(3); };
  in.in_flight_entries = [] { return std::optional<std::size_t>(); };
  in.outstanding = [] { return std::uint64_t{7}; };
  EXPECT_EQ(link_status_line(in), "[mc-debug] hb q=3 rem=WEDGED inflight=7 links=WEDGED");
  in.links = [] {
    return std::optional<std::vector<LinkStatusRow>>({{2, 2048, false}, {0, 512000, true}});
  };
  EXPECT_EQ(link_status_line(in),
            "[mc-debug] hb q=3 rem=WEDGED inflight=7 L0:r=2K,u=2,resc=false L1:r=500K,u=0,resc=true");
}
