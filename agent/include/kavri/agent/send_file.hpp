// Per-file send: announces one file of the catalog to the receiver (Hello, and CvLayer when
// chaining values are supplied), reads which chunks it still lacks from its ResumeState,
// runs the data lanes that read, hash, compress and write those chunks, counts the
// receiver's Acks into the progress record and the per-link rates, replaces lanes whose
// subflow dropped, adds lanes when a bonded connection gains a subflow, and ends with the
// receiver's Done, its ProtoError, a pause, or a lost connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <kavri/agent/chunk_encode.hpp>
#include <kavri/agent/progress.hpp>
#include <kavri/agent/send_control.hpp>
#include <kavri/agent/send_lanes.hpp>
#include <kavri/agent/wakeup.hpp>
#include <kavri/core/integrity.hpp>
#include <kavri/core/proto.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/transport/peer_conn.hpp>

namespace kavri::agent {

// The pause text a file ends with when the receiver paused; never an error of the session.
inline constexpr const char* kSendPaused = "__kavri_paused__";
inline constexpr const char* kInvalidResumeBitmap = "receiver sent an invalid resume bitmap";
inline constexpr const char* kExpectedResumeState = "expected ResumeState";
inline constexpr const char* kRootHashMismatch = "receiver reported root-hash mismatch";
inline constexpr const char* kAllLanesDropped = "connection lost: all bonded subflows dropped before completion";
inline constexpr std::uint64_t kMaxPeerDownloadRate = 1ull << 40;
// How the waits on the receiver end when it keeps us waiting too long.
inline constexpr const char* kResumeWaitTimedOut = "read resume: timed out";
inline constexpr const char* kAckWaitTimedOut = "wait for acks: timed out";
inline constexpr const char* kDoneWaitTimedOut = "wait for done: timed out";
// The slowest whole-file check a receiver is granted before its Done: it may read the file
// back at this rate once every chunk is in.
inline constexpr std::uint64_t kVerifyFloorBytesPerSec = 16ull << 20;

// How long the receiver may keep the sender waiting for an answer it owes: the same limit
// the receiving side puts on a chunk, KAVRI_CHUNK_TIMEOUT_SECS (90 s when unset, 0 or not a
// number).
std::chrono::milliseconds default_peer_wait();
// How long the sender waits for Done once every chunk of a `size`-byte file is
// acknowledged: `peer_wait` and the time to read the file back at kVerifyFloorBytesPerSec.
std::chrono::milliseconds done_wait(std::chrono::milliseconds peer_wait, std::uint64_t size);

struct SendFileArgs {
  std::string transfer_id;
  transport::PeerConnPtr conn;
  core::FileManifest manifest;
  std::shared_ptr<const core::ChunkSource> source;  // the ready entry's open file
  SendControl* control = nullptr;                    // the session's control stream
  SharedProgress progress;
  std::shared_ptr<LinkStatsList> link_stats;
  std::size_t streams = 8;
  std::uint32_t file_index = 0;
  std::shared_ptr<const std::vector<core::ChainingValue>> chaining_values;  // none: no CvLayer
  Codec codec = Codec::kNone;  // already none when the receiver did not list it
  int level_index = 0;
  bool redial = false;
  bool cv = false;
  bool fec_allowed = false;
  bool fec_paths = false;    // the receiver reads datagrams on every subflow
  std::string fec_refusal;   // KAVRI_FEC is on and FEC is not allowed: why
  // The wait for the ResumeState after Hello, and for an acknowledgement while written chunks
  // are unanswered; with done_wait on top, the wait for Done.
  std::chrono::milliseconds peer_wait = default_peer_wait();
};

// The transfer modes of one file.
struct FileModes {
  bool cv = false;
  bool fec = false;
  Codec codec = Codec::kNone;
  bool cv_layer = false;
};
// `has_nonce`: redial is on; `max_datagram`: the connection's largest datagram, none
// without datagrams; `cv_count`: number of chaining values supplied, none when none were.
FileModes decide_file_modes(const core::FileManifest& m, bool cv, bool fec_allowed, bool has_nonce,
                            std::optional<std::size_t> max_datagram, Codec codec, std::optional<std::size_t> cv_count);

// The ResumeState body's bitmap checked against the file: the missing chunks, ascending, or
// the failure text (the decoder's message with its position; "receiver sent an invalid
// resume bitmap").
Result<std::vector<std::uint64_t>> missing_from_resume(std::span<const std::uint8_t> body, std::int64_t chunk_count);

// Prints "[mc-debug] hb PARKED-AT-RESUMESTATE" every 5 s until `arrived` is rung; ends at once then.
runtime::Task<void> resume_wait_heartbeat(WakeupPtr arrived);

// Sends one file. Success once the receiver's Done said ok.
runtime::Task<Result<void>> send_file(SendFileArgs args);

}  // namespace kavri::agent
