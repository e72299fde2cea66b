// Chunk receive lanes: one task per data stream of a file reads the sender's chunk records
// (plain: LEB128 length, 8-byte big-endian index, 32-byte hash, body; coded: a compressed
// flag after the index), claims each chunk so no two lanes decode it at once, decodes and
// commits it on the blocking pool and answers with an Ack control frame. Also the stream
// router that sorts incoming data streams to files by their 16-byte tag, and the control
// writer every receiving task shares (one frame per lock hold).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "kavri/agent/chunk_decode.hpp"
#include "kavri/agent/progress.hpp"
#include "kavri/agent/resume.hpp"
#include "kavri/agent/wakeup.hpp"
#include "kavri/core/proto.hpp"
#include "kavri/runtime/channel.hpp"
#include "kavri/runtime/runtime.hpp"
#include "kavri/runtime/task_clock.hpp"
#include "kavri/transport/frame.hpp"
#include "kavri/transport/peer_conn.hpp"

namespace kavri::agent {

// The control stream's sending half behind an asynchronous lock.
class ControlWriter {
 public:
  explicit ControlWriter(transport::SendHalfPtr send);
  // Writes one whole frame (type, 4-byte big-endian length, body) under the lock.
  runtime::Task<Result<void>> write_frame(std::uint8_t type, std::vector<std::uint8_t> body);
  // Ends the control stream's sending direction, under the same lock.
  runtime::Task<Result<void>> finish();

 private:
  // The lock is a one-slot channel: holding it means having put the token in, which a
  // `Held` takes out again when it goes.
  class Held {
   public:
    explicit Held(runtime::Receiver<bool>& rx) : rx_(&rx) {}
    Held(Held&& o) noexcept : rx_(std::exchange(o.rx_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (rx_) rx_->try_recv();
    }

   private:
    runtime::Receiver<bool>* rx_;
  };
  runtime::Task<Result<Held>> hold();

  transport::SendHalfPtr send_;
  std::pair<runtime::Sender<bool>, runtime::Receiver<bool>> lock_;
};

// Adapts a stream's receive half to the frame readers.
class RecvReader final : public transport::ByteReader {
 public:
  explicit RecvReader(transport::RecvHalfPtr r) : r_(std::move(r)) {}
  runtime::Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  // Hands the stream back (the reader is empty afterwards).
  transport::RecvHalfPtr release() { return std::move(r_); }

 private:
  transport::RecvHalfPtr r_;
};

struct ChunkClaims {
  std::mutex mu;
  std::set<std::uint64_t> held;
};

// The first failure reported by a lane of the file (a later one replaces it).
struct ErrorSlot {
  std::mutex mu;
  std::optional<core::ProtoError> error;
  void store(core::ProtoError e) {
    std::lock_guard lk(mu);
    error = std::move(e);
  }
  std::optional<core::ProtoError> get() {
    std::lock_guard lk(mu);
    return error;
  }
};

// What all lanes of one file share.
struct LaneContext {
  std::int64_t size = 0;
  std::int64_t chunk_size = 0;
  std::int64_t chunk_count = 0;
  std::uint8_t codec = 0;  // 0 none (plain records), 1 zstd, 2 LZ4 (coded records)
  std::shared_ptr<ChunkClaims> claims = std::make_shared<ChunkClaims>();
  std::shared_ptr<ResumeJournal> journal;
  std::shared_ptr<core::PositionedFile> file;
  SharedProgress progress;
  std::shared_ptr<ControlWriter> control;
  std::shared_ptr<CommittedValues> table;  // chaining-value verification when set
  std::shared_ptr<FileWrites> writes = std::make_shared<FileWrites>();
  std::shared_ptr<ErrorSlot> error = std::make_shared<ErrorSlot>();
  std::int64_t stop_after = 0;  // KAVRI_TEST_STOP_AFTER_CHUNKS; 0 or less is off
  // Test seam: may change a record's body before it is decoded (a corrupt chunk on the wire).
  std::function<void(std::int64_t index, std::vector<std::uint8_t>& body)> tamper;
  // Rung when a lane ends, fails or completes the file, so the receive need not poll for it.
  WakeupPtr wake = std::make_shared<Wakeup>();
  // Lanes started by spawn_chunk_lane and not ended yet (counted down before the ring).
  std::atomic<std::int64_t> running_lanes{0};
  // The session's clock: each lane's wait for its next record runs on it.
  runtime::TaskClockPtr clock = runtime::machine_clock();
};

// Done signal: lanes send true on completion or failure; closed once every sender is gone.
using DoneSender = runtime::Sender<bool>;

// KAVRI_CHUNK_TIMEOUT_SECS (trimmed, unsigned decimal, '+' allowed); 90 when unset, invalid or 0.
std::uint64_t chunk_timeout_secs();

// True when the caller now holds the claim on chunk `i` (give it back when its decode ends).
bool chunk_still_needed(ChunkClaims& claims, const ResumeJournal& journal, std::uint64_t i);

// The Ack body for a record; dwBps at most once per 300 ms per transfer, after 8 MiB and
// 50 ms of write time.
std::vector<std::uint8_t> compose_ack(TransferProgress* progress, std::uint64_t index, std::uint64_t high_water);

// One record as read from a data stream.
struct WireRecord {
  std::int64_t index = 0;
  core::Hash32 hash{};
  std::optional<bool> compressed;
  std::vector<std::uint8_t> body;
};
runtime::Task<Result<WireRecord>> read_wire_record(transport::ByteReader& r, bool coded, std::uint64_t limit);

runtime::Task<void> receive_chunks_task(transport::RecvHalfPtr stream, std::shared_ptr<LaneContext> ctx,
                                        DoneSender done);
runtime::JoinHandle<void> spawn_chunk_lane(const runtime::Executor& ex, transport::RecvHalfPtr stream,
                                           std::shared_ptr<LaneContext> ctx, DoneSender done);

// ---- stream router ----

using StreamTag = std::array<std::uint8_t, 16>;

class StreamRouter {
 public:
  // Streams for `tag` arrive on the returned channel; `wake`, when given, is rung after each.
  runtime::Receiver<transport::RecvHalfPtr> register_tag(const StreamTag& tag, WakeupPtr wake = nullptr);
  void remove_tag(const StreamTag& tag);
  void route(const StreamTag& tag, transport::RecvHalfPtr stream);

 private:
  std::mutex mu_;
  struct Registered {
    runtime::Sender<transport::RecvHalfPtr> tx;
    WakeupPtr wake;
  };
  std::map<StreamTag, Registered> registered_;
  std::map<StreamTag, std::vector<transport::RecvHalfPtr>> parked_;
};

struct RouterHandle {
  std::shared_ptr<StreamRouter> router;
  runtime::JoinHandle<void> accept_task;
};
RouterHandle start_stream_router(const runtime::Executor& ex, transport::PeerConnPtr conn);

}  // namespace kavri::agent
