// Send lanes of one file: each lane owns one data stream of the peer connection, takes chunk
// indices from the file's shared work queue, has them encoded on the blocking pool (one
// prefetch ahead), waits for the transfer's rate limiter and writes one chunk record per
// chunk. On a bonded connection the lanes share per-link statistics: each link carries about
// three seconds of data in flight (at most 32 chunks), slow links stay out of the end game,
// and an idle lane re-sends a chunk that seems stuck on another link (a rescue) or, without
// a file nonce, duplicates the oldest unacknowledged chunk on its own stream.
//
// Chunk record on a data stream, plain form (file without codec): LEB128 body length, chunk
// index (8 bytes big-endian), 32-byte hash, body. Coded form (zstd or LZ4): the same with a
// compressed-flag byte after the index. A stream of a file with a nonce starts with it.
//
// Lock order: the in-flight lock may be held while the statistics or queue lock is taken,
// never the reverse.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <kavri/agent/chunk_encode.hpp>
#include <kavri/agent/hello.hpp>
#include <kavri/agent/lane_result.hpp>
#include <kavri/agent/progress.hpp>
#include <kavri/runtime/channel.hpp>
#include <kavri/runtime/waiters.hpp>
#include <kavri/transport/frame.hpp>
#include <kavri/transport/peer_conn.hpp>

namespace kavri::agent {

using LaneClock = std::chrono::steady_clock;

// A chunk a lane reserved: taken from the queue and counted on its link, and `written` once
// its record started going out. Only a written chunk can be acknowledged.
struct InFlight {
  LaneClock::time_point sent;
  std::size_t link = 0;
  bool duplicate = false;
  bool written = false;
};

struct LinkStats {
  std::optional<LaneClock::time_point> window_start;
  std::int64_t in_flight = 0;
  double rate = 0;  // bytes per second, 0 while unmeasured
  double window_bytes = 0;
  bool busy = false;  // a rescue is being sent on this link
};

// Per-link records of a session, grown on demand.
struct LinkStatsList {
  std::mutex m;
  std::vector<LinkStats> links;
  LinkStats& at(std::size_t i) {  // with m held
    if (i >= links.size()) links.resize(i + 1);
    return links[i];
  }
};

// The multiconnect detail lines ("[mc-debug] ..."): on with KAVRI_DEBUG_MC or at log level debug.
bool mc_debug_on();

struct AckClock {
  LaneClock::time_point last;
  bool has_estimate = false;
  double estimate_s = 0;
};

// Shared per-file lane state.
struct LaneState {
  LaneState(std::uint64_t chunk_size, bool coded, std::optional<FileNonce> nonce,
            std::shared_ptr<LinkStatsList> stats, SharedProgress progress);

  std::mutex queue_m;
  std::deque<std::uint64_t> queue;
  std::mutex inflight_m;
  std::map<std::uint64_t, InFlight> inflight;
  std::shared_ptr<LinkStatsList> stats;
  std::atomic<std::int64_t> remaining{0};
  std::mutex ack_m;
  AckClock ack;
  // With inflight_m held: since when written chunks have waited for the receiver without a
  // counted acknowledgement (reset by each one); none while no written chunk is unanswered.
  std::optional<LaneClock::time_point> unanswered_since;
  // How long a lane waits for the connection to give it a stream.
  std::chrono::milliseconds peer_wait{90'000};
  // Idle lanes wait on this for a counted acknowledgement, a chunk given back or a link's
  // count or rate changed by a rescue, so the last lanes of a file end as soon as its last
  // chunk is acknowledged.
  std::mutex wake_m;
  runtime::Waiters wake{wake_m};
  std::uint64_t wake_gen = 0;  // with wake_m held
  void notify_lanes();
  std::mutex rescue_m;
  LaneClock::time_point last_rescue{};
  std::atomic<std::uint64_t> sent{0};
  // Chunks read for sending whose buffers are not given back yet: being encoded or written
  // by a lane, or lent to a stream until the peer acknowledged them. A lane takes a new
  // chunk only while fewer than `held_cap` are held, so the sender's chunk memory stays
  // within kHeldChunkBytes whatever the file's size and however slowly the peer acknowledges.
  std::atomic<std::size_t> held{0};
  std::size_t held_cap;
  // Lanes waiting at the cap; each hold given back wakes one of them.
  std::mutex held_m;
  runtime::Waiters held_wake{held_m};
  std::uint64_t held_gen = 0;  // with held_m held
  std::int64_t test_drop = 0;  // KAVRI_TEST_KILL_SUBFLOW_AFTER; 0 or less is off
  std::atomic<bool> dropped{false};
  std::uint64_t chunk_size;
  double chunk_size_f;
  bool coded;
  std::optional<FileNonce> nonce;
  SharedProgress progress;
  bool debug_mc = false;  // mc_debug_on()
  // The first chunk that could not be read or encoded here: when every lane has given up
  // on such a failure, the file ends with this error rather than as a lost connection.
  std::mutex local_error_m;
  std::optional<Error> local_error;
  void note_local_error(const Error& e);
  std::optional<Error> first_local_error();

  // Fills the queue (ascending) and the remaining counter.
  void set_missing(const std::vector<std::uint64_t>& missing);
};

using LaneStatePtr = std::shared_ptr<LaneState>;

// The chunk bytes a sender holds at most (read and not yet acknowledged), over all lanes.
inline constexpr std::uint64_t kHeldChunkBytes = 80ull << 20;
// How many chunks of `chunk_size` that is: at least two, so one can be encoded while another
// is written.
std::size_t held_chunk_cap(std::uint64_t chunk_size);

// Link depth: unlimited (SIZE_MAX) for link 0, 1 while a link's rate is 0, else
// ceil(3 * rate / chunkSize) kept within 1..32.
std::int64_t link_depth(std::size_t link, double rate, double chunk_size);
std::int64_t rated_depth(double rate, double chunk_size);

bool lane_may_take(LaneState& st, std::size_t link);
bool reserve_chunk(LaneState& st, std::size_t link, std::uint64_t chunk);
// Gives a chunk whose send failed back to the front of the queue; a chunk the receiver
// acknowledged meanwhile is not sent again.
void requeue_chunk(LaneState& st, std::uint64_t chunk);
// The record of a reserved `chunk` starts going out: from now on an acknowledgement counts.
void mark_written(LaneState& st, std::uint64_t chunk, LaneClock::time_point now);
// Since when written chunks wait for an acknowledgement; none when none does.
std::optional<LaneClock::time_point> unanswered_since(LaneState& st);

// The receiver acknowledged `chunk` (`len` bytes): removes its in-flight entry, moves the
// link's count, feeds the link's rate window and the acknowledgement clock, counts it down.
// False for a chunk not in flight or not yet written (a duplicate acknowledgement, or one
// for a chunk that was never sent, which a receiver cannot hold).
bool on_chunk_acked(LaneState& st, std::uint64_t chunk, std::uint64_t len, LaneClock::time_point now);

struct RescuePick {
  std::uint64_t chunk = 0;
  std::size_t holder = 0;
  std::size_t target = 0;
  bool penalty = false;
};
// Picks the earliest stalled chunk that another, faster link can carry and moves its entry
// (and its in-flight count) to that link, marking the target busy.
std::optional<RescuePick> select_rescue(LaneState& st, LaneClock::time_point now);
// Refreshes the entry of the oldest chunk in flight for more than 3 s; its index.
std::optional<std::uint64_t> select_fallback_dup(LaneState& st, std::size_t via_link, LaneClock::time_point now);

// Writes one coded-form record: header whole, then the body.
runtime::Task<Result<void>> write_chunk_record(transport::ByteWriter& w, std::uint64_t index, bool compressed,
                                               const core::Hash32& hash, std::span<const std::uint8_t> body);
// The coded-form header (at most 51 bytes) into `out`; returns its length.
std::size_t encode_coded_header(std::uint64_t len, std::uint64_t index, bool compressed, const core::Hash32& hash,
                                std::span<std::uint8_t, 51> out);

// An idle lane waits for a counted acknowledgement, a chunk given back or a link freed (the
// lanes' wake-up), or for the one time-out that can change what it does next.
enum class LaneTimer {
  kAckStall,     // the receiver has been silent long enough to look for a stuck chunk
  kRescuePause,  // the pause after the last look for a stuck chunk has passed
};
struct LaneWakeAt {
  LaneClock::time_point at;
  LaneTimer reason;
};
// The least time between two looks for a stuck chunk.
inline constexpr std::chrono::milliseconds kRescuePause{500};
// The silence after the last acknowledgement that counts as a stall: three of the estimated
// gaps between acknowledgements, kept within 3..6 s; 12 s before the first estimate.
LaneClock::duration ack_stall_after(const AckClock& ack);

// One lane; sends exactly one result on `results` when it ends.
runtime::Task<void> send_lane_task(LaneStatePtr st, transport::PeerConnPtr conn, EncodeContext enc,
                                   runtime::Sender<LaneResult> results);
runtime::JoinHandle<void> spawn_send_lane(const runtime::Executor& ex, LaneStatePtr st, transport::PeerConnPtr conn,
                                          EncodeContext enc, runtime::Sender<LaneResult> results);

// ---- lane counts, respawn and re-striping ----

// min(32, max(1, 256 MiB / (2 * chunkSize))).
std::size_t lane_cap(std::uint64_t chunk_size);
// min(lane cap, subflows * streams).
std::size_t lane_count(std::uint64_t chunk_size, std::size_t subflows, std::size_t streams);
// KAVRI_STREAMS when it is a decimal number from 1 to 32 (one optional leading "+", digits
// only, nothing trimmed), else 8.
std::size_t streams_per_subflow();
std::size_t streams_from_text(std::optional<std::string_view> text);
// KAVRI_INFLIGHT_BUDGET_MB bounds the bytes the lanes may hold encoded at once (two chunks
// per lane): the lane count that fits, at least 1; `lanes` when no budget is set.
std::size_t lanes_within_budget(std::size_t lanes, std::uint64_t chunk_size, std::optional<std::uint64_t> budget);

enum class LaneExitAction { kKeepWaiting, kRespawn, kFail };
// What the per-file send does when a lane ends (`active` counted after the exit).
LaneExitAction on_lane_exit(LaneResult result, std::size_t active, std::int64_t outstanding, std::size_t& respawn_budget);
// Lanes to add when a bonded connection grew from `known` to `now` subflows.
std::size_t restripe_lanes(std::size_t known, std::size_t now, std::size_t streams, std::int64_t outstanding,
                           std::size_t cap, std::size_t active);

}  // namespace kavri::agent
