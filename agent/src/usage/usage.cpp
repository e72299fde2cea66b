// The usage reporter and the ledger file-name parser.
#include "kavri/agent/usage.hpp"

#include <atomic>
#include <charconv>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <kavri/signal/session.hpp>

namespace kavri::agent {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
std::atomic<bool> share_usage_v{true};
std::atomic<bool> share_diag_v{true};

struct Reporter {
  std::string url;
  std::uint8_t role;
  std::string label;
  SharedProgress progress;
  std::vector<signal::RungOutcome> rungs;
  std::uint64_t base = 0;

  signal::StatsPayload next(bool with_rungs) {
    signal::StatsPayload s;
    s.transport = progress->speedtest_running.load() ? "speedtest" : label;
    const std::uint64_t now = progress->acked_bytes.load();
    s.bytes = now > base ? now - base : 0;
    base = std::max(base, now);
    if (with_rungs) s.rungs = std::move(rungs);
    return s;
  }
};

runtime::Task<void> report(Reporter r, runtime::OneShotReceiver<bool> stop) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string room = fmt::format("live-{:016x}", rng());
  auto joined = co_await signal::signal_join(r.url, room,
                                             r.role == 0 ? signal::SignalRole::Sender : signal::SignalRole::Receiver,
                                             false);
  if (!joined) co_return;
  signal::SignalConn conn = std::move(*joined);
  r.base = r.progress->acked_bytes.load();
  (void)signal::send_stats(conn, r.next(true));
  runtime::Interval iv(co_await asio::this_coro::executor, 2s);
  auto stopped = stop.recv();
  for (;;) {
    using namespace asio::experimental::awaitable_operators;
    auto tick = iv.tick();
    auto which = co_await (std::move(tick) || std::move(stopped));
    if (which.index() == 1) break;
    stopped = stop.recv();
    // A failed send is not retried; the next tick carries on.
    (void)signal::send_stats(conn, r.next(false));
  }
  (void)signal::send_stats(conn, r.next(false));
  signal::Json bye = {{"message", ""}};
  (void)conn.sender().send_envelope(signal::SignalType::Bye, bye);
  // Dropping the connection aborts its writer at once: let the last two messages leave.
  co_await runtime::sleep(200ms);
}

}  // namespace

void set_share_usage(bool on) { share_usage_v.store(on); }
bool share_usage() { return share_usage_v.load(); }
void set_share_diagnostics(bool on) { share_diag_v.store(on); }
bool share_diagnostics() { return share_diag_v.load(); }

std::string truncate_to_24(std::string_view s) {
  if (s.size() <= 24) return std::string(s);
  std::size_t n = 24;
  // Step back over UTF-8 continuation bytes so the cut falls on a character boundary.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

std::vector<signal::RungOutcome> trim_rung_outcomes(std::vector<signal::RungOutcome> rungs) {
  if (rungs.size() > 8) rungs.resize(8);
  for (auto& r : rungs) {
    r.rung = truncate_to_24(r.rung);
    r.err = truncate_to_24(r.err);
    r.ms = std::min<std::uint64_t>(r.ms, 4294967295ULL);
  }
  return rungs;
}

std::optional<UsageReporter> spawn_usage_reporter(const runtime::Executor& ex, std::string signal_url,
                                                  std::uint8_t role, std::string label, SharedProgress progress,
                                                  std::vector<signal::RungOutcome> rungs) {
  if (!share_usage()) return std::nullopt;
  Reporter r{std::move(signal_url), role, std::move(label), std::move(progress), {}, 0};
  if (share_diagnostics()) r.rungs = trim_rung_outcomes(std::move(rungs));
  auto [tx, rx] = runtime::oneshot<bool>();
  auto task = runtime::spawn(ex, report(std::move(r), std::move(rx)));
  return UsageReporter(std::move(task), std::move(tx));
}

std::optional<std::uint64_t> parse_ledger_file_name(std::string_view name) {
  constexpr std::string_view kPrefix = "ledger-", kSuffix = ".kvp";
  if (name.size() < 11 || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  auto mid = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  mid = mid.substr(0, mid.find('-'));
  if (!mid.empty() && mid.front() == '+') mid.remove_prefix(1);
  if (mid.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(mid.data(), mid.data() + mid.size(), n);
  if (ec != std::errc() || p != mid.data() + mid.size()) return std::nullopt;
  return n;
}

}  // namespace kavri::agent
