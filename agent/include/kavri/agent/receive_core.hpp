// The receive session's decisions without its I/O: it takes the control frames, catalog
// updates, the page's requests, the results of file receives and time-outs, and returns the
// steps to take (frames to write, a file to start, the page to update, the end). The task
// around it (receive_session.cpp) reads, writes, spawns and waits; this core never does.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kavri/agent/receive_lanes.hpp"
#include "kavri/core/proto.hpp"
#include "kavri/runtime/result.hpp"
#include "kavri/signal/state.hpp"

namespace kavri::agent {

// A file whose Hello passed every check, ready to be received.
struct FileStart {
  std::uint64_t index = 0;
  core::FileManifest manifest;
  std::int64_t lanes = 1;
  std::optional<StreamTag> nonce;
  std::uint8_t codec = 0;
  bool cv = false;
  bool fec = false;
  bool cv_layer = false;  // the Hello announces a CvLayer frame after it
  // Not fetched again yet in this session: a failed whole-file check after a resume may.
  bool refetch_allowed = true;
  // The catalog's web seed for the file, trimmed and not yet checked against the address policy.
  std::optional<std::string> web_seed;
};

struct ReceiveStep {
  enum class Kind {
    kShowCatalog,      // hand the catalog's files to the page
    kWrite,            // write `type`/`body` on the control stream
    kCreateEmptyDirs,  // create the catalog's empty folders, listing them in the progress
    kSpeedTest,        // ask for a peer speed test and receive it
    kResetProgress,    // a new file (or none) begins: clear the progress; totals from `start` if set
    kStartFile,        // receive `start`
    kFileDone,         // `text` is the finished file's path: mark its page row done
    kRefetch,          // `text` is a file fetched again from the start: say so
    kPeerAddress,      // `text` is the sender's public address, as it told us
    kBye,              // the page closed its requests: finish the control stream and close
    kEnd,              // the session is over: `error`, or success without one
  };
  Kind kind = Kind::kEnd;
  std::uint8_t type = 0;
  std::vector<std::uint8_t> body;
  // kWrite: a failed write ends the session, as a success (the peer has gone).
  bool ends_on_failure = false;
  std::optional<FileStart> start;
  std::string text;
  std::optional<std::string> error;
  // kEnd: the kind of that error (a file's local failure keeps its kind to the window).
  ErrorKind error_kind = ErrorKind::kOther;
};
using ReceiveSteps = std::vector<ReceiveStep>;

// Why the core wants to be woken without an event.
enum class ReceiveTimer {
  kPeerInfo,     // an inviting sender has been idle long enough to be told our address
  kHelloOverdue  // the Hello of the selected file is overdue
};

struct ReceiveCoreConfig {
  // The account's plan limit at the time a Hello arrives; none (or empty) means no limit.
  std::function<std::optional<signal::PlanLimit>()> plan_limit;
  // Whether the connection is QUIC (forward error correction needs it).
  bool quic = false;
  // Whether the session has a progress record (PeerInfo needs our public address from it).
  bool has_progress = false;
  // How long the peer may leave us waiting for an answer it owes; none: forever.
  std::optional<std::chrono::seconds> stall_limit;
};

class ReceiveCore {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kPeerInfoIdle{400};
  // A sender waits this long for a selected file that is still being hashed before it gives
  // up on it; the Hello of such a file may come this much later.
  static constexpr std::chrono::seconds kPendingFileGrace{30};

  ReceiveCore(ReceiveCoreConfig cfg, core::Catalog catalog, Clock::time_point now);

  // The first steps after the Catalog: show it, and answer a speed-test invitation.
  ReceiveSteps begin();

  // While a file is being received, only catalog updates and the file's end are taken; control
  // frames and requests wait in their queues.
  bool file_running() const { return file_running_; }

  ReceiveSteps on_catalog_update(core::Catalog c, Clock::time_point now);
  ReceiveSteps on_control(std::uint8_t type, std::vector<std::uint8_t> body, Clock::time_point now);
  ReceiveSteps on_request(const std::vector<std::uint64_t>& indices, Clock::time_point now);
  // The page closed its request channel.
  ReceiveSteps on_requests_closed();
  ReceiveSteps on_file_result(const Result<std::string>& r, Clock::time_point now);
  // The control stream is over (`kind` as the reader saw it); `waiting` are requests still
  // queued from the page, which count as asked for.
  enum class ControlEnd { kEnded, kLost, kInvalid };
  ReceiveSteps on_control_closed(ControlEnd kind, const std::string& why,
                                 const std::vector<std::vector<std::uint64_t>>& waiting);

  // The next time-out and its reason, if any. A frame in the middle of arriving holds the
  // Hello's deadline off until it is complete (the reader's stall limit times it).
  struct Timer {
    Clock::time_point at;
    ReceiveTimer reason;
  };
  std::optional<Timer> next_timer(bool frame_in_progress) const;

  // The timer of `reason` went off; `public_ip` is our address as the progress knows it.
  ReceiveSteps on_timer(ReceiveTimer reason, Clock::time_point now, const std::optional<std::string>& public_ip);

  const core::Catalog& catalog() const { return catalog_; }

  // The files asked for and not received: the one selected or being received, then the
  // queue, in its order. What a session that ends with an error leaves to the next one.
  std::vector<std::uint64_t> unfinished() const;

 private:
  void request_next(ReceiveSteps& out, Clock::time_point now);
  void speed_test(ReceiveSteps& out);
  void on_hello(const std::vector<std::uint8_t>& body, ReceiveSteps& out);
  void refuse(ReceiveSteps& out, std::string code, std::string message, std::string text);
  bool hello_answers_selection(const core::FileManifest& m) const;
  bool idle() const { return !file_in_flight_ && queue_.empty(); }

  ReceiveCoreConfig cfg_;
  core::Catalog catalog_;
  bool invited_ = false;
  std::deque<std::uint64_t> queue_;
  bool file_in_flight_ = false;  // selected, until its receive ends
  bool file_running_ = false;    // its Hello passed, until its receive ends
  std::optional<std::uint64_t> awaited_;
  // The catalog entry the Select asked for, as it stood then, and when its Hello is due.
  std::optional<core::FileManifest> selected_;
  std::optional<Clock::time_point> hello_deadline_;
  bool peer_info_sent_ = false;
  Clock::time_point last_event_;
  // Files already fetched again from the start in this session.
  std::set<std::uint64_t> refetched_;
};

}  // namespace kavri::agent
