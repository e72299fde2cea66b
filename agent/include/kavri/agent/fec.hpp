// Error-corrected datagrams for a file sent over QUIC. The sender encodes every chunk the
// receiver still needs into RaptorQ (RFC 6330) encoding symbols of 1024 bytes plus a few repair
// symbols and sends each as one unreliable datagram (FecDatagram, 1053 bytes: marker 0xFD, the
// file's 16-byte nonce, the chunk index, the 4-byte FEC payload ID and the symbol). The
// receiver rebuilds each chunk from any sufficient set of its symbols, commits it through the
// file's partial file and resume journal, answers with an Ack and asks for more repair symbols
// with a FecNack control frame when a chunk stops making progress.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "kavri/agent/progress.hpp"
#include "kavri/agent/receive_lanes.hpp"
#include "kavri/core/integrity.hpp"
#include "kavri/core/proto.hpp"
#include "kavri/quic/quic.hpp"
#include "kavri/raptorq/raptorq.hpp"
#include "kavri/runtime/channel.hpp"
#include "kavri/runtime/result.hpp"
#include "kavri/runtime/runtime.hpp"
#include "kavri/transport/frame.hpp"
#include "kavri/transport/peer_conn.hpp"

namespace kavri::agent {

// ---- datagram layout ----

using FecFileId = std::array<std::uint8_t, 16>;  // the file's nonce (Hello fileNonce)

inline constexpr std::uint8_t kFecMarker = 0xFD;
inline constexpr std::uint16_t kFecSymbolSize = 1024;
inline constexpr std::size_t kFecHeaderSize = 29;  // marker, file id, chunk index, SBN, ESI
inline constexpr std::size_t kFecPacketSize = raptorq::kPayloadIdSize + kFecSymbolSize;  // 1028
inline constexpr std::size_t kFecDatagramSize = 1 + 16 + 8 + kFecPacketSize;             // 1053
inline constexpr std::uint32_t kFecMaxBlockSymbols = 512;

// Sending side.
inline constexpr std::size_t kFecWindowPermits = 3;
inline constexpr std::size_t kFecMaxWorkers = 4;
inline constexpr std::size_t kFecNackMaxEntries = 64;
inline constexpr std::uint32_t kFecNackMaxSymbols = 4096;
inline constexpr std::uint32_t kFecDefaultOverhead = 2;  // percent
inline constexpr std::uint32_t kFecMinRepair = 2;

// Receiving side.
inline constexpr std::size_t kFecMaxDecoders = 16;
inline constexpr std::chrono::milliseconds kFecTickPeriod{300};
inline constexpr std::uint32_t kFecMinNeed = 4;
inline constexpr std::uint32_t kFecMaxNeed = 4096;

// One encoding packet of a chunk: payload ID and symbol.
struct FecPacketView {
  raptorq::PayloadId id;
  std::span<const std::uint8_t> symbol;  // kFecSymbolSize bytes
};

// Packets of one chunk laid out back to back, kFecPacketSize bytes each (the payload ID as the
// codec serialises it, then the symbol): one allocation per chunk instead of one per symbol.
struct FecPackets {
  std::vector<std::uint8_t> bytes;
  std::size_t size() const { return bytes.size() / kFecPacketSize; }
  std::span<const std::uint8_t> packet(std::size_t i) const {
    return std::span<const std::uint8_t>(bytes).subspan(i * kFecPacketSize, kFecPacketSize);
  }
  FecPacketView view(std::size_t i) const;
};

// The 1053 datagram bytes of `packet` (kFecPacketSize bytes) of chunk `index` into `out`.
void write_fec_datagram(const FecFileId& file, std::uint64_t index, std::span<const std::uint8_t> packet,
                        std::span<std::uint8_t, kFecDatagramSize> out);
std::vector<std::uint8_t> fec_datagram(const FecFileId& file, std::uint64_t index, const FecPacketView& packet);

// The datagram's fields; nothing when it is shorter than the header or lacks the marker. The
// symbol is whatever follows the header (the receiver checks its length).
struct FecDatagramView {
  FecFileId file{};
  std::uint64_t index = 0;
  raptorq::PayloadId id;
  std::span<const std::uint8_t> symbol;
};
std::optional<FecDatagramView> parse_fec_datagram(std::span<const std::uint8_t> d);

// RaptorQ transmission parameters of a chunk of `len` bytes: T = 1024, Kt = ceil(len / 1024),
// Z = min(255, ceil(max(Kt, 1) / 512)), N = 1, Al = 8.
Result<raptorq::Oti> fec_layout(std::uint64_t len);

// ---- environment ----

// KAVRI_FEC: on unless unset, empty, "0", "off" or "false" (letter case ignored), trimmed.
bool fec_enabled();
// KAVRI_FEC_OVERHEAD: trimmed unsigned 32-bit decimal, '+' allowed; 2 otherwise.
std::uint32_t fec_overhead_percent();
// R = max(2, floor(overhead * ceil(max(chunk_size, 1) / 1024) / 100)).
std::uint32_t fec_repair_count(std::int64_t chunk_size, std::uint32_t overhead_percent);
// KAVRI_TEST_FEC_DROP_EVERY: trimmed unsigned 64-bit decimal, '+' allowed; 0 (off) otherwise.
std::uint64_t fec_drop_every();

// ---- sending ----

struct FecChunkPackets {
  std::uint64_t length = 0;  // F, the chunk's real length
  FecPackets packets;
};

// Every source packet of each block in SBN order, each followed by ceil(r / Z) repair packets
// with repair numbers 0 up. Blocking: runs on the blocking pool.
Result<FecChunkPackets> encode_chunk_packets(const core::ChunkSource& source, std::uint64_t index,
                                             std::uint32_t repair);
// ceil(n / Z) repair packets per block with repair numbers first .. first + ceil(n / Z) - 1.
// Repair number r of a block of K source symbols is ESI K + r; numbers whose ESI would not fit
// the payload ID's 24 bits cannot be sent and are left out.
Result<FecPackets> encode_repair_packets(const core::ChunkSource& source, std::uint64_t index,
                                         std::uint32_t first, std::uint32_t n);

// Back-pressure for the datagrams of one sender on one connection: the connection's send
// queue discards its oldest datagram when full, so the sender keeps what it has queued and not
// yet seen leave (by the connection's sent-byte count) below a bound and waits otherwise.
// Shared by every task that sends the same file's datagrams.
class DatagramPacer {
 public:
  explicit DatagramPacer(std::size_t max_queued = 2u << 20) : max_queued_(max_queued) {}
  // Queues one datagram, waiting while the bound is reached. The transport's error on failure.
  runtime::Task<Result<void>> send(quic::Connection& conn, std::span<const std::uint8_t> datagram);

 private:
  std::size_t max_queued_;
  std::mutex mu_;
  bool based_ = false;
  std::uint64_t base_sent_ = 0;  // the connection's sent bytes when counting restarted
  std::uint64_t queued_ = 0;     // bytes queued since then
  std::uint64_t last_sent_ = 0;
  std::chrono::steady_clock::time_point last_move_{};
};

// Where a file's error-corrected datagrams go: the primary QUIC connection or, when the
// receiver reads datagrams on every subflow of the session (`follow`, its "fec-paths"
// feature), the newest live subflow that takes them whole: the direct upgrade's real-UDP
// path once it joined, also while the file is being sent (from the next chunk on). A
// subflow that closes hands the plane back. One pacer per connection.
class FecPaths {
 public:
  FecPaths(quic::Connection primary, transport::PeerConnPtr peer, bool follow);
  struct Path {
    quic::Connection conn;
    DatagramPacer* pacer = nullptr;
  };
  // The path for the next chunk.
  Path current();

 private:
  std::mutex mu_;
  quic::Connection primary_;
  transport::PeerConnPtr peer_;
  bool follow_ = false;
  std::size_t seen_ = 0;  // the subflow count last looked at
  quic::Connection conn_;
  DatagramPacer* pacer_ = nullptr;
  std::vector<std::pair<quic::Connection, std::unique_ptr<DatagramPacer>>> pacers_;
};

// Sends the packets of chunk `index` as datagrams after one rate-limiter wait for their total
// size, dropping every `drop_every`-th (0: none) for tests. Waits while the connection's
// outgoing datagram queue is full instead of letting it discard queued datagrams.
// Fails with "fec send: {}" (the transport's reason) on the first datagram that cannot be sent.
// `pacer` must outlive the call.
runtime::Task<Result<void>> send_fec_datagram(const FecPackets& packets, quic::Connection conn, DatagramPacer& pacer,
                                              TransferProgress* progress, const FecFileId& file,
                                              std::uint64_t index, std::uint64_t drop_every);

// The chunks still to send, shared with the per-file send: the queue is filled in ascending
// order with the chunks the receiver does not hold, `remaining` with their number; each chunk
// sent counts `remaining` down.
struct FecSendQueue {
  std::mutex mu;
  std::deque<std::uint64_t> chunks;
  std::atomic<std::int64_t> remaining{0};
  void fill(const std::vector<std::uint64_t>& missing);
};

// Sends the file's queued chunks as datagrams with min(4, lane_count) (at least 1) encoding
// workers and at most 3 chunks, plus one per Ack of a chunk sent and not yet acknowledged,
// ahead of the receiver; serves FecNack repair requests; reads the receiver's control frames
// on `control` itself (which must outlive the task). Success on Done with ok; "receiver
// reported root-hash mismatch" on Done without ok; "__kavri_paused__" on ProtoError "paused";
// "fec: timed out ..." when the receiver writes nothing for `quiet_limit`; otherwise an error
// text.
runtime::Task<Result<void>> fec_send_task(FecFileId file, std::size_t lane_count, quic::Connection conn,
                                          std::shared_ptr<FecSendQueue> queue,
                                          std::shared_ptr<const core::ChunkSource> source,
                                          core::FileManifest manifest, SharedProgress progress,
                                          transport::ByteReader& control,
                                          std::chrono::milliseconds quiet_limit = std::chrono::hours(1),
                                          transport::PeerConnPtr peer = nullptr, bool follow_subflows = false);

// ---- receiving ----

// Writes a rebuilt chunk at index * chunk_size through the file's shared write state `writes`
// (one write at a time; with `keep` set, only the file's last chunks stay in the page cache),
// then stores its chaining value in `table` when there is one and marks it in the journal: a
// chunk whose bytes were not all written, or whose write waited on a failed write-back, is
// neither recorded nor marked. Blocking: runs on the blocking pool. The times are the hashing
// time and the write-and-mark time, in nanoseconds.
struct FecCommitTimes {
  std::int64_t hash_ns = 0;
  std::int64_t write_ns = 0;
};
std::expected<FecCommitTimes, core::ProtoError> commit_fec_chunk(core::PositionedFile& file, ResumeJournal& journal,
                                                                 CommittedValues* table, FileWrites* writes,
                                                                 std::span<const std::uint8_t> bytes,
                                                                 std::uint64_t index, std::int64_t chunk_size);

// The file's only data path in FEC mode: reads the file's datagrams from `conn`, decodes at
// most 16 chunks at a time, commits, acknowledges, and every 300 ms asks for repair symbols of
// chunks that made no progress. Uses the claims, journal, partial file, progress, control
// writer, committed-value table, error slot and stop-after count of `ctx` as a data lane does.
// Ends with true when `stop` delivered a message or closed (no done signal then); with false
// when the file is complete, on a failure (stored in ctx->error) or on the test interruption,
// each after sending true on `done`. `stop` may be null and must outlive the task. With
// `peer`, the datagrams of its other subflows are read too (those joining later as well), for
// a sender that moves its datagrams to a subflow; `conn` stays the one whose end ends the plane.
runtime::Task<bool> fec_receive_task(std::shared_ptr<LaneContext> ctx, quic::Connection conn, FecFileId file,
                                     std::uint64_t timeout_secs, runtime::Receiver<bool>* stop, DoneSender done,
                                     transport::PeerConnPtr peer = nullptr);

}  // namespace kavri::agent
