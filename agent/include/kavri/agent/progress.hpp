// The progress record of one transfer, shared between the engine's tasks and the GUI: file
// names and notices, own and peer public address, the current file, atomic chunk, byte,
// stage-time and speed-test counters and flags, and the token-bucket bandwidth limiter that
// every sending lane consults. Also the byte-size text of notices and the multiconnect
// debug heartbeat thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kavri/agent/wakeup.hpp"
#include "kavri/runtime/runtime.hpp"

namespace kavri::agent {

using ProgressClock = std::chrono::steady_clock;

// Token bucket: `last` absent means no limit.
struct RateLimiter {
  double rate = 0;    // bytes per second
  double tokens = 0;  // bytes available now
  std::optional<ProgressClock::time_point> last;
};

// One step of the limiter at `now`: takes n bytes and returns nullopt when they may pass,
// otherwise returns how long to sleep before trying again (the caller releases the lock
// while sleeping). Pure, so that tests can drive it over simulated time.
std::optional<std::chrono::nanoseconds> rate_limit_step(RateLimiter& lim, std::uint64_t n,
                                                        ProgressClock::time_point now);
// Sets (r > 0: a full one-second bucket) or clears (r == 0) the limit at `now`.
void rate_limit_set(RateLimiter& lim, std::uint64_t r, ProgressClock::time_point now);

inline constexpr std::size_t kProgressLinkSlots = 16;

// The catalog files the host has sent in full to one receiver, over every session of the
// transfer with it (a receiver that reconnects asks only for what it still misses). Read and
// written by the send session through its delivery bookkeeping, under `m`.
struct DeliveryTally {
  std::mutex m;
  std::string receiver;              // the receiver's certificate fingerprint; empty: not known
  std::set<std::uint64_t> entry_ids;  // ids of the live catalog's entries it was sent
  bool counted = false;              // its complete delivery is counted already
};

// Shared (std::shared_ptr) and never moved while shared. Counters are plain atomics
// updated with single additions and stores; each text has its own mutex.
struct TransferProgress {
  // Texts: use the progress_* operations below.
  mutable std::mutex file_names_m;
  std::vector<std::string> file_names;
  mutable std::mutex public_ip_m;
  std::optional<std::string> public_ip;
  mutable std::mutex peer_ip_m;
  std::optional<std::string> peer_ip;
  mutable std::mutex current_file_m;
  std::string current_file;

  std::atomic<std::uint64_t> total_chunks{0};
  std::atomic<std::uint64_t> done_chunks{0};
  std::atomic<std::uint64_t> total_bytes{0};
  std::atomic<std::uint64_t> done_bytes{0};
  std::atomic<std::int64_t> speedtest_rate{0};  // bytes per second

  std::mutex rate_limiter_m;
  RateLimiter rate_limiter;  // created with no limit

  std::atomic<std::uint64_t> complete_deliveries{0};
  DeliveryTally delivered;  // what makes a complete delivery; kept by progress_reset

  // Sending pipeline stage totals (nanoseconds / bytes).
  std::atomic<std::uint64_t> read_ns{0};
  std::atomic<std::uint64_t> read_bytes{0};
  std::atomic<std::uint64_t> encode_ns{0};  // hashing and compressing
  std::atomic<std::uint64_t> hash_ns{0};
  std::atomic<std::uint64_t> compress_ns{0};
  std::atomic<std::uint64_t> compress_in_bytes{0};
  std::atomic<std::uint64_t> send_ns{0};
  std::atomic<std::uint64_t> wire_bytes{0};  // bytes handed to the wire by the send lanes
  std::array<std::atomic<std::uint64_t>, 3> level_probe{};

  std::atomic<std::uint64_t> peer_download_rate{0};  // bytes per second, at most 2^40
  std::atomic<std::uint64_t> resumed_bytes{0};
  // The bytes-moved counter: bytes acknowledged by the receiver on the sending side, bytes
  // committed on the receiving side; speed tests count into it too. Never reset, so usage
  // reports read it.
  std::atomic<std::uint64_t> acked_bytes{0};
  std::atomic<std::uint64_t> recv_bytes_extra{0};

  // Receiving side.
  std::atomic<std::uint64_t> root_hash_ns{0};
  std::atomic<std::uint64_t> last_file_bytes{0};  // stored, not added
  std::atomic<std::uint64_t> last_file_ms{0};     // stored, not added
  std::atomic<std::uint64_t> recv_verify_ns{0};
  std::atomic<std::uint64_t> disk_write_ns{0};
  std::atomic<std::uint64_t> disk_written_bytes{0};
  // Milliseconds since a process-wide monotonic origin, claimed by compare-and-swap.
  std::atomic<std::uint64_t> last_dwbps_ms{0};

  // Per-link byte shares of a bonded transfer (slot = link position), reset per selection.
  std::array<std::atomic<std::uint64_t>, kProgressLinkSlots> link_bytes{};

  std::atomic<bool> speedtest_running{false};
  std::atomic<bool> speedtest_requested{false};  // taken by swapping to false
  std::atomic<bool> speedtest_stop{false};
  std::atomic<bool> peer_accepts_speedtest{false};
  std::atomic<bool> stop_requested{false};  // the user stopped the work
  // Rung after a speed-test request or our public address was set, for the sender to look.
  Wakeup changed;

  TransferProgress() = default;
  TransferProgress(const TransferProgress&) = delete;
  TransferProgress& operator=(const TransferProgress&) = delete;
};

using SharedProgress = std::shared_ptr<TransferProgress>;
SharedProgress make_progress();

// Appends each text not already listed (exact comparison), in order; an empty list takes
// no lock.
void progress_add_files(TransferProgress& p, std::span<const std::string> names);
std::vector<std::string> progress_file_names(const TransferProgress& p);
std::optional<std::string> progress_public_ip(const TransferProgress& p);
// Sets our public address and rings `changed`.
void progress_set_public_ip(TransferProgress& p, std::optional<std::string> ip);
// Asks the sender to invite the receiver to a speed test and rings `changed`.
void progress_request_speedtest(TransferProgress& p);
std::optional<std::string> progress_peer_ip(const TransferProgress& p);
void progress_set_peer_ip(TransferProgress& p, std::optional<std::string> ip);
std::string progress_current_file(const TransferProgress& p);
void progress_set_current_file(TransferProgress& p, std::string_view name);
// Zeroes the counters of a new selection (single stores, not one atomic step).
void progress_reset(TransferProgress& p);

// Bytes per second; 0 clears the limit.
void set_rate_limit(TransferProgress& p, std::uint64_t bytes_per_sec);
// Completes when n bytes may be sent; at once when no limit is set. Never sleeps holding
// the limiter's lock.
runtime::Task<void> rate_limit_wait(TransferProgress& p, std::uint64_t n);

// "1.5 GB", "2.0 MB", "1.0 KB", "1023 B" (units of 1024).
std::string format_byte_size(std::int64_t b);

// Milliseconds since a process-wide monotonic origin fixed at first use (last_dwbps_ms).
std::uint64_t progress_monotonic_ms();

// Inputs of the multiconnect debug heartbeat. Each probe must only try its lock without
// waiting and return nullopt when it could not take it.
struct LinkStatusRow {
  std::uint64_t inflight = 0;
  double rate_bps = 0;
  bool rescue = false;
};
struct LinkStatusInputs {
  std::shared_ptr<std::atomic<bool>> stop;
  std::function<std::optional<std::vector<LinkStatusRow>>()> links;
  std::function<std::optional<std::size_t>()> queue_len;
  std::function<std::optional<std::size_t>()> in_flight_entries;
  std::function<std::uint64_t()> outstanding;
};
// "[mc-debug] hb q={} rem={} inflight={} {}" from one probe of the inputs.
std::string link_status_line(const LinkStatusInputs& in);
// Starts the detached heartbeat thread: every 5 s one line on standard error until `stop`.
void start_link_status_thread(LinkStatusInputs in);

}  // namespace kavri::agent
