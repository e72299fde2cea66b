// The App's session-control state: what start_session, disconnect_session, the job queue, the
// stop window and the frame's housekeeping keep between frames. Plain records; the functions
// that act on them are in session_control.hpp. The App's TransferState holds one of each
// (app.hpp), so pages read them as transfer.<field>.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <kavri/agent/catalog.hpp>
#include <kavri/agent/receive_session.hpp>
#include <kavri/agent/session.hpp>
#include <kavri/agent/transfer.hpp>
#include <kavri/runtime/channel.hpp>
#include <kavri/runtime/runtime.hpp>

namespace kavri::gui {

using SessionClock = std::chrono::steady_clock;

// One entry of the send list: a path the user added and the name it is offered under.
struct SendItem {
  std::string path;
  std::string name;
};

// Who the running session's peer is, when it serves a contact offer: shared with the
// transfer task and the security-code handler, each taking the lock only to copy or set.
struct PeerIdentity {
  std::string peer_tag;
  std::optional<std::string> offer_id;
  bool verified = false;
};
struct PeerIdentitySlot {
  std::mutex m;
  std::optional<PeerIdentity> value;
};
using SharedPeerIdentity = std::shared_ptr<PeerIdentitySlot>;

// The contact offer a session is about to serve (set by the offer events).
enum class OfferSide : std::uint8_t { Send = 0, Receive = 1 };
struct AcceptedOffer {
  std::string room;
  std::string peer_tag;
  std::optional<std::string> offer_id;
  OfferSide side = OfferSide::Send;
};

// One queued hosting session: its own code and its own files.
struct TransferJob {
  std::string code;
  agent::LiveCatalogPtr catalog;
};

// The status bar's transfer-rate meter: a sliding window of about 10 s with an exponential
// average, frozen when the session ends.
struct RateMeter {
  bool finished = false;
  double elapsed_secs = 0;
  std::deque<std::pair<SessionClock::time_point, std::uint64_t>> samples;
  std::optional<SessionClock::time_point> start;
  std::uint64_t start_bytes = 0;
  double smoothed_bps = 0;
  double average_bps = 0;
};

// What the window says of the running session's data path, worked out once per frame by the
// housekeeping (path_watch_step): whether the session was ever connected, when the bytes of the
// file in flight last moved, and the last progress block a file in flight showed.
struct ProgressBlock {
  std::uint64_t done = 0, total = 0, done_chunks = 0, total_chunks = 0;
  bool operator==(const ProgressBlock&) const = default;
};
struct PathWatch {
  bool was_connected = false;
  std::uint64_t last_done = 0;
  std::optional<SessionClock::time_point> moved_at;  // none: no file in flight
  std::optional<ProgressBlock> last_block;
  // This frame's verdicts.
  bool reconnecting = false;  // the data path is lost or being rebuilt
  bool paused = false;        // the receiver paused its file and receives none now
};

// The record start_session hands to the transfer task, fields in order: local addresses,
// TURN servers, peer wait, rate limit, relay, no fallback, multiconnect, fan-out, force TURN,
// LAN only, the further flag (false from the window), transport. The task fills in the
// signalling URL, the code and the certificate itself.
using TransferOptions = agent::SessionParams;

// A mutex-guarded optional text shared with a lookup task.
struct SharedTextCell {
  std::mutex m;
  std::optional<std::string> value;
};
using TextCell = std::shared_ptr<SharedTextCell>;
std::optional<std::string> read_cell(const TextCell& c);
void write_cell(const TextCell& c, std::optional<std::string> v);

// The open peer speed-test window's record (start_ip_lookup creates it).
struct PeerSpeedTest {
  std::optional<double> result;
  std::optional<std::string> peer_ip;
  SessionClock::time_point started{};
  TextCell own_ip;
  TextCell own_place;
  TextCell peer_place;
  std::uint64_t start_mark = 0;
  bool seen_running = false;
};

// Who asked for a start: the pages (the role follows the page shown) or the job queue
// (always hosting, with the job's code).
enum class StartOrigin : std::uint8_t { Page, Queue };

// Why a request of the Receive page did not go out.
enum class RequestRefusal : std::uint8_t {
  NoSession,      // no receive session is running
  QueueFull,      // the session has not taken the earlier requests yet
  SessionEnded,   // the session's channel is closed
};

// The session-control part of the App's transfer state.
struct SessionControl {
  // Queued hosting jobs, first in first out, and whether the queue drives the sessions.
  std::deque<TransferJob> job_queue;
  bool queue_running = false;

  // Contact offers: the one a session is about to serve, and the flag the offer events raise
  // when the user's own offer was accepted.
  std::optional<AcceptedOffer> accepted_offer;
  bool offer_send = false;

  // The pages' offline LAN switch, and the LAN mode of the running session.
  bool lan_mode = false;
  bool lan_session = false;

  SharedPeerIdentity peer_identity = std::make_shared<PeerIdentitySlot>();

  // Senders of the running receive session's channels (capacities 64 and 8).
  std::optional<runtime::Sender<agent::FileRequest>> download_requests;
  std::optional<runtime::Sender<agent::PauseRequest>> pause_requests;

  // The running transfer task, and the generation of the session it serves: bumped at every
  // start, so work tied to one session (page callbacks, lookups) can tell it is stale.
  std::optional<runtime::JoinHandle<void>> task;
  // A stopped task being aborted once its close has left (at most a second).
  std::optional<runtime::JoinHandle<void>> stopping;
  std::uint64_t generation = 0;

  // The receive page's record of finished files, fresh at every start (the engine marks its
  // rows done by relative path).
  std::shared_ptr<agent::FinishedFilePage> finished_page;

  RateMeter rate_meter;
  PathWatch path;
  std::optional<PeerSpeedTest> peer_speed_test;

  // The picture address the avatar was last asked for.
  std::shared_ptr<SharedTextCell> avatar_url = std::make_shared<SharedTextCell>();

  // Hooks other features register (each may stay empty):
  // - the transfer pages finish the task's inputs (their catalog and reconnect callbacks,
  //   rows) just before it is spawned; `generation` is already the new session's;
  std::function<void(agent::TransferInputs&)> prepare_inputs;
  // - the security-code handler's prompt queue is emptied by disconnect_session;
  std::function<void()> clear_sas_prompts;
  // - the account picture task, started when the signed-in account's picture changes
  //   (nullopt: signed out or no picture; the avatar state is to be reset).
  std::function<void(std::optional<std::string> url)> avatar_changed;
};

}  // namespace kavri::gui
