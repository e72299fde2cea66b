// The shared progress record of a transfer and its token-bucket limiter.
#include "kavri/agent/progress.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include <kavri/runtime/log.hpp>

namespace kavri::agent {

namespace {

// A copy of one of the progress texts, taken under its own lock.
template <class T>
T copy_under(std::mutex& m, const T& text) {
  // The return value is copied before lk is released, so the caller holds its own text and a
  // concurrent store_under cannot change it midway.
  std::lock_guard lk(m);
  return text;
}

// Replaces one of the progress texts under its own lock.
template <class T>
void store_under(std::mutex& m, T& text, T value) {
  std::lock_guard lk(m);
  text = std::move(value);
}

}  // namespace

// A rate of 0 turns the limiter off by clearing last, which rate_limit_step tests first. Another
// rate starts with a full bucket of one second's worth, so the first r bytes pass without a wait.
void rate_limit_set(RateLimiter& lim, std::uint64_t r, ProgressClock::time_point now) {
  if (r == 0) {
    lim.last.reset();
    return;
  }
  lim.rate = static_cast<double>(r);
  lim.tokens = lim.rate;
  lim.last = now;
}

// Returns nullopt when n bytes may go now, and only then takes their tokens. Otherwise it returns
// how long to wait and charges nothing, so the caller must ask again with the same n. With rate
// 1000, 200 tokens left and n = 700, the missing 500 give a wait of 0.5 s.
std::optional<std::chrono::nanoseconds> rate_limit_step(RateLimiter& lim, std::uint64_t n,
                                                        ProgressClock::time_point now) {
  if (!lim.last) return std::nullopt;
  double elapsed = 0;
  // A now that is not later than last counts as no time passed, so readings taken out of order
  // cannot remove tokens.
  if (now > *lim.last) elapsed = std::chrono::duration<double>(now - *lim.last).count();
  const double need = static_cast<double>(n);
  // The bucket holds one second's worth, or n when that is larger. Without the second bound a
  // request above the rate could never be met: at rate 1000 a request for 4000 from a bucket of
  // 1000 waits 3 s and then passes.
  lim.tokens = std::min(lim.tokens + elapsed * lim.rate, std::max(lim.rate, need));
  lim.last = now;
  if (lim.tokens >= need) {
    lim.tokens -= need;
    return std::nullopt;
  }
  const double secs = (need - lim.tokens) / lim.rate;
  // Round up so the next check finds enough tokens, and never spin on a zero sleep.
  auto ns = static_cast<std::int64_t>(std::ceil(secs * 1e9));
  return std::chrono::nanoseconds(std::max<std::int64_t>(ns, 1));
}

SharedProgress make_progress() { return std::make_shared<TransferProgress>(); }

// Names keep the order in which they were first added. A repeated name is skipped, whether it came
// from an earlier call or from the same span.
void progress_add_files(TransferProgress& p, std::span<const std::string> names) {
  if (names.empty()) return;
  std::lock_guard lk(p.file_names_m);
  for (const auto& n : names) {
    if (std::find(p.file_names.begin(), p.file_names.end(), n) == p.file_names.end()) {
      p.file_names.push_back(n);
    }
  }
}

std::vector<std::string> progress_file_names(const TransferProgress& p) {
  return copy_under(p.file_names_m, p.file_names);
}

std::optional<std::string> progress_public_ip(const TransferProgress& p) {
  return copy_under(p.public_ip_m, p.public_ip);
}
void progress_set_public_ip(TransferProgress& p, std::optional<std::string> ip) {
  store_under(p.public_ip_m, p.public_ip, std::move(ip));
  // The bell rings after the new value is stored and its lock released, so whoever wakes can read
  // the new address.
  p.changed.ring();
}

void progress_request_speedtest(TransferProgress& p) {
  // The flag must be set before the ring, or a woken waiter could look too early and miss the
  // request.
  p.speedtest_requested.store(true);
  p.changed.ring();
}
std::optional<std::string> progress_peer_ip(const TransferProgress& p) { return copy_under(p.peer_ip_m, p.peer_ip); }
void progress_set_peer_ip(TransferProgress& p, std::optional<std::string> ip) {
  store_under(p.peer_ip_m, p.peer_ip, std::move(ip));
}
std::string progress_current_file(const TransferProgress& p) { return copy_under(p.current_file_m, p.current_file); }
void progress_set_current_file(TransferProgress& p, std::string_view name) {
  store_under(p.current_file_m, p.current_file, std::string(name));
}

// Each counter is cleared on its own, so a concurrent reader may see old and new values mixed.
// File names, both addresses, the rate limiter and a pending speed test request are left as they
// are.
void progress_reset(TransferProgress& p) {
  p.total_chunks.store(0);
  p.done_chunks.store(0);
  p.total_bytes.store(0);
  p.done_bytes.store(0);
  p.speedtest_running.store(false);
  store_under(p.current_file_m, p.current_file, std::string());
  for (auto* c : {&p.read_ns, &p.read_bytes, &p.encode_ns, &p.hash_ns, &p.compress_ns,
                  &p.compress_in_bytes, &p.send_ns, &p.wire_bytes}) {
    c->store(0);
  }
  for (auto& c : p.level_probe) c.store(0);
  p.resumed_bytes.store(0);
  p.recv_bytes_extra.store(0);
  for (auto& c : p.link_bytes) c.store(0);
}

// The new rate applies from the next step in rate_limit_wait. A sleep already under way is not cut
// short.
void set_rate_limit(TransferProgress& p, std::uint64_t bytes_per_sec) {
  std::lock_guard lk(p.rate_limiter_m);
  rate_limit_set(p.rate_limiter, bytes_per_sec, ProgressClock::now());
}

runtime::Task<void> rate_limit_wait(TransferProgress& p, std::uint64_t n) {
  for (;;) {
    std::optional<std::chrono::nanoseconds> wait;
    {
      // The lock covers only the bookkeeping and is released before co_await: held across the
      // suspension, it would block other users of the limiter.
      std::lock_guard lk(p.rate_limiter_m);
      wait = rate_limit_step(p.rate_limiter, n, ProgressClock::now());
    }
    if (!wait) co_return;
    // Tokens are not reserved during the sleep. Another waiter may have taken them, so the loop
    // checks again.
    co_await runtime::sleep(*wait);
  }
}

// Units are powers of 1024 and the largest one that fits is used: 1023 gives "1023 B" and 1536
// gives "1.5 KB".
std::string format_byte_size(std::int64_t b) {
  constexpr std::int64_t kKb = 1024, kMb = kKb * 1024, kGb = kMb * 1024;
  if (b >= kGb) return fmt::format("{:.1f} GB", static_cast<double>(b) / kGb);
  if (b >= kMb) return fmt::format("{:.1f} MB", static_cast<double>(b) / kMb);
  if (b >= kKb) return fmt::format("{:.1f} KB", static_cast<double>(b) / kKb);
  return fmt::format("{} B", b);
}

std::uint64_t progress_monotonic_ms() {
  // The origin is fixed by the first call, so values are milliseconds since then and compare only
  // within this process.
  static const auto origin = ProgressClock::now();
  auto d = ProgressClock::now() - origin;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string link_status_line(const LinkStatusInputs& in) {
  std::string links;
  std::optional<std::vector<LinkStatusRow>> rows;
  if (in.links) rows = in.links();
  // A missing callback and one that returns nullopt both print WEDGED, whereas an empty list of
  // rows prints no link text at all.
  if (rows) {
    for (std::size_t i = 0; i < rows->size(); ++i) {
      const auto& r = (*rows)[i];
      if (i) links += ' ';
      links += fmt::format("L{}:r={}K,u={},resc={}", i, static_cast<std::uint64_t>(r.rate_bps / 1024),
                           r.inflight, r.rescue ? "true" : "false");
    }
  } else {
    links = "links=WEDGED";
  }
  auto probe = [](const std::function<std::optional<std::size_t>()>& f) -> std::string {
    std::optional<std::size_t> v;
    if (f) v = f();
    return v ? fmt::format("{}", *v) : std::string("WEDGED");
  };
  const std::uint64_t inflight = in.outstanding ? in.outstanding() : 0;
  return fmt::format("[mc-debug] hb q={} rem={} inflight={} {}", probe(in.queue_len),
                     probe(in.in_flight_entries), inflight, links);
}

// The detached thread owns the inputs, so whatever the callbacks refer to must outlive it. A stop
// request is noticed only after the current sleep, up to about five seconds later.
void start_link_status_thread(LinkStatusInputs in) {
  std::thread([in = std::move(in)] {
    for (;;) {
      // sleep_for resumes after signals on its own.
      std::this_thread::sleep_for(std::chrono::seconds(5));
      // Without a stop flag the thread ends here after its first sleep and logs nothing.
      if (!in.stop || in.stop->load()) return;
      auto line = link_status_line(in);
      runtime::log_raw(runtime::LogLevel::info, line);
    }
  }).detach();
}

}  // namespace kavri::agent
