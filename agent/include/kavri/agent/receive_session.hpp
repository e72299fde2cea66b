// Receiver session: the receiving side of one transfer connection after the security code
// was accepted. It takes the control stream the sender opens, reads and checks the sender's
// Catalog, hands the files to the transfer page, and then asks for the files the user picks
// one at a time (Select), checks each file's Hello against the catalog and the plan limit and
// receives it; alongside it follows catalog updates on unidirectional streams, answers the
// sender's speed-test invitation, tells an inviting sender its public address (PeerInfo) and
// ends with "bye" when the user's side closes the request channel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/agent/progress.hpp"
#include "kavri/agent/receive_file.hpp"
#include "kavri/agent/receive_lanes.hpp"
#include "kavri/agent/sink.hpp"
#include "kavri/core/proto.hpp"
#include "kavri/runtime/channel.hpp"
#include "kavri/signal/state.hpp"
#include "kavri/runtime/runtime.hpp"
#include "kavri/runtime/task_clock.hpp"
#include "kavri/transport/peer_conn.hpp"

namespace kavri::agent {

inline constexpr std::size_t kMaxCatalogFiles = 4096;
inline constexpr std::size_t kSessionChannelRoom = 8;
// A request holding only this value asks for a peer speed test.
inline constexpr std::uint64_t kSpeedTestRequest = UINT64_MAX;
inline constexpr std::int64_t kSpeedTestSize = 134217728;
inline constexpr std::int64_t kSpeedTestStreams = 8;

// What the transfer page sends to a running session: catalog indices.
struct FileRequest {
  std::vector<std::uint64_t> indices;
};

// One frame read from the control stream.
struct ControlFrame {
  std::uint8_t type = 0;
  std::vector<std::uint8_t> body;
};

// The transfer page's rows: state 1 requested, 3 done.
struct FileRow {
  std::string name;
  std::string rel_path;
  double rate = 0;  // bytes per second, once done
  std::uint8_t state = 0;
  // Once done: the name the file was saved under ("name (1).ext" when the folder already held
  // one of that name).
  std::string saved_name{};
};
struct FileRows {
  std::mutex mu;
  std::vector<FileRow> rows;
};

// The page record used when a file is finished: transfer statistics, the rows behind their
// own lock, the window's repaint request. Lock order: this record's lock, then the rows'.
struct FinishedFilePage {
  std::mutex mu;
  std::int64_t received_bytes = 0;
  std::int64_t elapsed_ms = 0;
  std::shared_ptr<FileRows> rows = std::make_shared<FileRows>();
  std::function<void()> repaint;
};

// The page's hand-off of a catalog's file list (a full copy per call).
using CatalogFilesHandler = std::function<void(std::vector<core::FileManifest>)>;

struct ReceiveSessionArgs {
  std::shared_ptr<FileSink> sink;
  transport::PeerConnPtr conn;
  CatalogFilesHandler on_catalog_files;                                // may be empty
  std::shared_ptr<FinishedFilePage> finished;                          // may be null
  std::optional<runtime::Receiver<FileRequest>> requests;              // closing it ends with "bye"
  std::optional<runtime::Receiver<bool>> commands;                     // a message, or closing, pauses the file
  SharedProgress progress;
  // The web-seed address policy (blocking: resolves names); none accepts no seed.
  std::function<bool(const std::string&)> web_seed_check;
  // Test seam handed to every receive (a corrupt chunk on the wire).
  std::function<void(std::int64_t, std::vector<std::uint8_t>&)> tamper;
  // The account's plan limit, asked for whenever a Hello arrives; empty: no limit.
  std::function<std::optional<signal::PlanLimit>()> plan_limit;
  // Told the file's path when a resumed file failed its whole-file check and is fetched
  // again from the start; may be empty.
  std::function<void(const std::string&)> on_refetch;
  // The session's clock: the core's timers, the stall limits, the speed test's and every
  // file's waits run on it.
  runtime::TaskClockPtr clock = runtime::machine_clock();
  // Filled once the session has read the Catalog and then ends: with the files asked for and
  // not received (the one in flight, the queue, requests still waiting in its channel) when
  // it ends with an error, empty when it succeeds. The transfer asks the next session for
  // them, so a reconnect goes on with the files the page asked for. May be null.
  std::shared_ptr<std::vector<std::uint64_t>> unfinished;
};

// Success (the control stream ended, "bye", or a write of Select, PeerInfo or SpeedTest
// failed), or the failure text. Stopped by dropping it; it stops its reader tasks and the
// file being received.
runtime::Task<Result<void>> receive_session(std::shared_ptr<ReceiveSessionArgs> args);

// How long the peer may leave the receiver waiting in the middle of something it began (a
// frame), or for an answer it owes (the Catalog, the Hello of a selected file): the chunk
// time-out, KAVRI_CHUNK_TIMEOUT_SECS (90 s by default). None when it is too large to time.
std::optional<std::chrono::seconds> peer_stall_limit();

// A reader that fails with "timed out: ..." when one read waits longer than `limit` on `clock`.
class StallReader final : public transport::ByteReader {
 public:
  StallReader(transport::ByteReader& inner, std::optional<std::chrono::seconds> limit,
              runtime::TaskClockPtr clock = runtime::machine_clock())
      : inner_(inner), limit_(limit), clock_(std::move(clock)) {}
  runtime::Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;

 private:
  transport::ByteReader& inner_;
  std::optional<std::chrono::seconds> limit_;
  runtime::TaskClockPtr clock_;
};

// Why the control reader stopped: the stream ended cleanly between frames, the stream or the
// connection broke (or stalled in the middle of a frame), or a frame header was invalid.
struct ControlReaderEnd {
  enum class Kind { kRunning, kEnded, kLost, kInvalid };
  std::mutex mu;
  Kind kind = Kind::kRunning;
  std::string text;
  // A frame has begun and is not complete yet.
  std::atomic<bool> in_frame{false};
  // Rung after each frame is queued for the session.
  WakeupPtr wake;
  // CvLayer frames go straight to the running file's receive (the session reads no control
  // frame while a file runs): to `cv_layer` when it waits for the file `cv_layer_file`, else
  // the latest one is kept in `cv_layer_pending` for the file whose Hello came just before.
  std::optional<runtime::Sender<std::vector<std::uint8_t>>> cv_layer;
  std::uint32_t cv_layer_file = 0;
  std::optional<std::vector<std::uint8_t>> cv_layer_pending;
};

// The catalog index a CvLayer body names (its first four bytes, big-endian); none when short.
std::optional<std::uint32_t> cv_layer_file_index(std::span<const std::uint8_t> body);

// Reads catalog updates: one Catalog frame per unidirectional stream the sender opens;
// invalid ones are dropped. Ends when no stream can be accepted or the session is gone.
runtime::Task<void> catalog_updates_task(transport::PeerConnPtr conn, runtime::Sender<core::Catalog> out);
// The same, ringing `wake` after each update is queued; an update's stall limit runs on `clock`.
runtime::Task<void> catalog_updates_task(transport::PeerConnPtr conn, runtime::Sender<core::Catalog> out,
                                         WakeupPtr wake, runtime::TaskClockPtr clock = runtime::machine_clock());
// Forwards every control frame until the stream ends or fails, or the session is gone.
runtime::Task<void> control_reader_task(transport::RecvHalfPtr recv, runtime::Sender<ControlFrame> out);
// The same, telling `end` why it stopped before the channel closes; the stall limit within a
// frame runs on `clock`.
runtime::Task<void> control_reader_task(transport::RecvHalfPtr recv, runtime::Sender<ControlFrame> out,
                                        std::shared_ptr<ControlReaderEnd> end,
                                        runtime::TaskClockPtr clock = runtime::machine_clock());

// The reader's message, with " at line L column C" when a line is known.
std::string json_error_text(const core::JsonError& e);
// One entry exactly "st-invite" (case-sensitive).
bool lists_st_invite(const std::vector<std::string>& features);
// At most 4096 files that all pass the manifest checks, and acceptable empty folders.
bool catalog_acceptable(const core::Catalog& c);

// Marks the page row of a finished file done with its average rate and asks for a repaint.
void mark_file_done(FinishedFilePage& page, std::string_view path);

// Values a Hello announces, as the receiver reads them.
// Lane count: 1 when streams <= 0, else min(32, streams, max(1, 256 MiB / chunkSize)).
std::int64_t hello_lane_count(std::uint64_t streams, std::int64_t chunk_size);
// 128-bit hex ('+' allowed, leading zeros allowed), 16 bytes most significant first.
std::optional<StreamTag> parse_file_nonce(std::string_view text);
// Trimmed, lower-cased: "zstd" 1, "lz4" 2, anything else 0.
std::uint8_t parse_codec(std::string_view text);

}  // namespace kavri::agent
