// Timings that tests shorten through the testing seam.
#include <atomic>

#include "kavri/signal/testing.hpp"
#include "ws.hpp"

namespace kavri::signal {

namespace {
constexpr std::chrono::milliseconds kPingPeriod{25'000};
constexpr std::chrono::milliseconds kTagLimitsWait{10'000};
constexpr std::chrono::milliseconds kDropFlushLimit{2'000};
std::atomic<std::int64_t> g_ping_ms{kPingPeriod.count()};
std::atomic<std::int64_t> g_tag_wait_ms{kTagLimitsWait.count()};
std::atomic<std::int64_t> g_drop_flush_ms{kDropFlushLimit.count()};
}  // namespace

namespace detail {
std::chrono::milliseconds ping_period() { return std::chrono::milliseconds(g_ping_ms.load()); }
std::chrono::milliseconds tag_limits_wait() { return std::chrono::milliseconds(g_tag_wait_ms.load()); }
std::chrono::milliseconds drop_flush_limit() { return std::chrono::milliseconds(g_drop_flush_ms.load()); }
}  // namespace detail

namespace testing {
void set_ping_period(std::chrono::milliseconds period) { g_ping_ms.store(period.count()); }
void set_tag_limits_wait(std::chrono::milliseconds wait) { g_tag_wait_ms.store(wait.count()); }
void set_drop_flush_limit(std::chrono::milliseconds limit) { g_drop_flush_ms.store(limit.count()); }
void reset() {
  g_ping_ms.store(kPingPeriod.count());
  g_tag_wait_ms.store(kTagLimitsWait.count());
  g_drop_flush_ms.store(kDropFlushLimit.count());
  set_extra_root_certificates(std::nullopt);
}
}  // namespace testing

}  // namespace kavri::signal
