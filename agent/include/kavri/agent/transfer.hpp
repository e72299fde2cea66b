// The transfer task: the one task that carries a transfer for the GUI from start to end, in
// either role. It makes the session certificate, runs the web-seed step when storage is
// configured, and then runs the receiving role with its outer reconnect, the sending role
// for one receiver at a time, or the sender lobby that serves several receivers through
// fan-out tasks. Everything the window shows goes into the session record, the progress
// record and the GUI hooks, each change followed by a repaint request.
//
// The sessions the task runs (opening, sending, receiving, the lobby's signalling) are reached
// through `TransferBackends`, whose defaults are the real ones; tests replace them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <kavri/runtime/channel.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/signal/session.hpp>
#include <kavri/transport/cert.hpp>

#include "kavri/agent/catalog.hpp"
#include "kavri/agent/progress.hpp"
#include "kavri/agent/receive_session.hpp"
#include "kavri/agent/session.hpp"
#include "kavri/agent/session_shared.hpp"
#include "kavri/agent/sink.hpp"
#include "kavri/agent/usage.hpp"

namespace kavri::agent {

// A pause request of the receive page: any message pauses the file being received.
using PauseRequest = bool;

inline constexpr std::size_t kGuiRequestCapacity = 64;
inline constexpr std::size_t kGuiPauseCapacity = 8;
inline constexpr std::size_t kSessionRequestCapacity = 16;
inline constexpr std::size_t kSessionPauseCapacity = 8;
inline constexpr std::chrono::milliseconds kLinkRateRefresh{300};
inline constexpr std::chrono::milliseconds kLobbyRefresh{400};
inline constexpr std::chrono::seconds kHostReopenDelay{1};
inline constexpr std::chrono::seconds kHostConnectWindow{45};

// What one receive session is handed besides its peer session.
struct ReceiveSessionIo {
  std::shared_ptr<FileSink> sink;
  SharedSession shared;  // with `hooks`: the catalog callback and GUI contexts
  GuiHooks hooks;
  runtime::Receiver<FileRequest> requests;
  runtime::Receiver<PauseRequest> pauses;
  SharedProgress progress;
  std::shared_ptr<FinishedFilePage> finished;  // may be null
  // The session's files asked for and not received, once it ends (see ReceiveSessionArgs).
  std::shared_ptr<std::vector<std::uint64_t>> unfinished;
};

// The lobby's signalling connection: the events of the joined room.
class LobbySignal {
 public:
  virtual ~LobbySignal() = default;
  // The next event, or none once the connection is gone.
  virtual runtime::Task<std::optional<signal::SignalEvent>> next_event() = 0;
};

// The storage side of the web-seed mirror: given the web_seed_s3 selector and the offered
// files (name, local path), uploads them and returns file name → presigned GET URL. The
// application registers the storage client's; without one no transfer mirrors.
using WebSeedMirror = std::function<runtime::Task<Result<std::map<std::string, std::string>>>(
    std::string selector, std::vector<std::pair<std::string, std::string>> files)>;
void set_web_seed_mirror(WebSeedMirror mirror);

// The sessions and services a transfer runs. Every default is the real one.
class TransferBackends {
 public:
  virtual ~TransferBackends() = default;
  virtual Result<transport::SessionCert> make_cert();
  virtual runtime::Task<Result<PeerSession>> open_session(SessionParams params, std::uint8_t role);
  virtual runtime::Task<Result<PeerSession>> connect_by_policy(SessionParams params, std::uint8_t role);
  // The host's half of one session; success when the receiver went away.
  virtual runtime::Task<Result<void>> send_session(PeerSession session, std::string session_code,
                                                   LiveCatalogPtr catalog, SharedProgress progress,
                                                   std::uint8_t codec, std::uint8_t zstd_level);
  // The receiving half of one session.
  virtual runtime::Task<Result<void>> receive_session(PeerSession session, ReceiveSessionIo io);
  // Joins the transfer's room as the sender with fan-out allowed.
  virtual runtime::Task<Result<std::unique_ptr<LobbySignal>>> join_lobby(std::string signal_url, std::string code);
  // Keeps a receiver membership of the room alive until aborted.
  virtual runtime::Task<void> room_keeper(std::string signal_url, std::string code);
  virtual std::optional<UsageReporter> usage_reporter(const runtime::Executor& ex, std::string signal_url,
                                                      std::uint8_t role, std::string label, SharedProgress progress,
                                                      std::vector<RungOutcome> rungs);
  // Whether a storage client can mirror web seeds: one registered with set_web_seed_mirror.
  virtual bool web_seeds_available();
  // Uploads the offered files and returns file name → presigned URL.
  virtual runtime::Task<Result<std::map<std::string, std::string>>> mirror_web_seeds(
      std::string selector, std::vector<std::pair<std::string, std::string>> files);
  // Sleeps and the clock of the loops (back-off, re-open delays, rate samples).
  virtual SessionClockPtr clock() { return system_session_clock(); }
  // 64 random bits for the back-off jitter.
  virtual std::uint64_t random_u64();
};
using TransferBackendsPtr = std::shared_ptr<TransferBackends>;
TransferBackendsPtr default_transfer_backends();

inline constexpr std::uint8_t kPageSend = 0;
inline constexpr std::uint8_t kPageReceive = 1;

struct TransferInputs {
  // The web_seed_s3 setting, trimmed; empty unless started from the send page.
  std::string web_seed_selector;
  // The send list: (name, local path).
  std::vector<std::pair<std::string, std::string>> offered_files;
  // The transfer options: every field of SessionParams but the three references below,
  // which the task fills in.
  SessionParams options;
  std::string signal_url;
  std::string code;
  std::filesystem::path destination;
  SharedProgress progress;
  SharedSession shared;
  GuiHooks hooks;
  LiveCatalogPtr catalog;
  SharedOfferSlot offer_slot;
  // Receiving ends of the receive page's channels (capacities 64 and 8); may be absent.
  std::optional<runtime::Receiver<FileRequest>> file_requests;
  std::optional<runtime::Receiver<PauseRequest>> pause_requests;
  // The receive page's record of finished files; may be null.
  std::shared_ptr<FinishedFilePage> finished_page;
  std::uint8_t codec = 1;       // 0 none, 2 LZ4, else zstd
  std::uint8_t zstd_level = 0;  // 0, 1 or 2
  std::uint8_t page = kPageSend;
  TransferBackendsPtr backends;  // the real ones when null
};

// Runs the transfer until it ends; cancelled by aborting its task. Stopping it also aborts
// every fan-out task it started.
runtime::Task<void> transfer_task(TransferInputs in);

// The rate of one link or receiver from two samples of its byte counter: 0 for a first
// sample, a counter that went down, or no time passed.
double sample_rate(std::uint64_t bytes, std::uint64_t last_bytes, double seconds);

// Per-label samples of the link-rate refresh.
class LinkRateSampler {
 public:
  // New rows from the links' byte counters at `now`.
  std::vector<LinkRow> sample(const std::vector<transport::LinkBytes>& links, ShareClock::time_point now);

 private:
  std::map<std::string, std::pair<std::uint64_t, ShareClock::time_point>> last_;
};

}  // namespace kavri::agent
