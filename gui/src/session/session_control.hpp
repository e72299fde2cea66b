// Starting and stopping transfer sessions, and steering a running receive session: the only
// way the window starts a transfer. All of it runs on the GUI thread and never waits: the
// transfer task runs on the window's runtime and reaches the window through the shared session
// and progress records, each change followed by a repaint request.
//
// A new session gets a new session record and a new progress record, and the previous
// session's task is aborted first; the old task keeps its own handles, so whatever it still
// writes while it winds down lands in records nobody reads any more.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kavri/runtime/result.hpp>

#include "kavri/window/repaint.hpp"
#include "session/session_types.hpp"
#include "settings/settings_state.hpp"

namespace kavri::gui {

struct TransferState;
struct Navigation;
struct RuntimeGroup;
struct SignInState;
template <class T>
struct Guarded;

// What session control reads and changes, named once when the window is built (the App holds
// one over its own records): the transfer records, the page shown and the page of the session
// with the stop window's flag, the settings a session is started with, the window's notices,
// the runtime the tasks run on and the repaint handle they ask with, and the sign-in record
// whose account picture the housekeeping follows.
struct SessionHost {
  TransferState& transfer;
  Navigation& nav;
  const SettingsState& settings;
  std::vector<std::string>& notices;
  const RuntimeGroup& rt;
  const window::RepaintHandle& repaint;
  const std::shared_ptr<Guarded<SignInState>>& sign_in;
};

// Refuses a second session ("conflict.already_running" notice), decides the role, code and
// served offer, resets the records, builds the options and channels and spawns the transfer
// task. Sending with nothing in the live catalog does nothing at all.
void start_session(SessionHost& host, StartOrigin origin = StartOrigin::Page);

// Drops the request channels, aborts the task, empties the security-code prompts, clears the
// peer identity, and sets status 3 with the "disconnected" line.
void disconnect_session(SessionHost& host);

// Asks the running receive session for one file of the peer's catalog. Succeeds only when the
// request went out; the caller marks its row requested then, and otherwise shows the notice
// request_refusal_text gives.
Result<void> request_file_download(std::optional<runtime::Sender<agent::FileRequest>>& sender,
                                   std::uint64_t index);
// Several files in one request ("Download all"): one place in the session's request queue
// however many rows the list holds.
Result<void> request_files_download(SessionControl& c, std::vector<std::uint64_t> indices);
// Pauses the file the receive session is receiving now; same contract.
Result<void> request_file_pause(SessionControl& c);

// The refusal behind a failed request (from the error's text), and its translated notice.
std::optional<RequestRefusal> request_refusal(const Result<void>& r);
std::string request_refusal_text(RequestRefusal why);

// Parts of start_session, pure, for tests.
// bandwidth_mbps × 125000 bytes per second: negative and NaN give 0, beyond 2^64-1 saturates.
std::uint64_t rate_limit_from_mbps(double mbps);
// Each text parsed as IPv4, else IPv6; others left out; no trimming.
std::vector<agent::IpAddress> parse_local_addrs(const std::vector<std::string>& texts);
struct OptionInputs {
  bool sending = false;
  bool offer_served = false;
  bool lan_session = false;
};
TransferOptions build_transfer_options(const SettingsState& s, const OptionInputs& in,
                                       std::vector<agent::TurnServer> turn_servers);
TransferOptions clone_transfer_options(const TransferOptions& o);

// The job queue (the Send page fills it and sets queue_running when the user starts it).
void queue_job(SessionControl& c, std::string code, agent::LiveCatalogPtr catalog);
// Drops every queued job and clears queue_running.
void clear_job_queue(SessionControl& c);
// Frame step: when the queue runs and the current session has delivered its files (and still
// hosts: connected, or waiting for a further receiver), stop it and start the next job, or end
// the queue with "status.queue_complete".
void job_queue_step(SessionHost& host);

// Frame step: the stop window while nav.modals.stop_confirm is set (the stop request flag);
// `escape` is Escape pressed in this frame.
void stop_window_step(SessionHost& host, bool escape);
// What the stop window decided this frame, and its effect.
struct StopAnswer {
  bool cancel = false;
  bool confirm = false;
};
void apply_stop_answer(SessionHost& host, StopAnswer answer);
// The body text of the stop window for a queue of `queued` jobs.
std::string stop_body_text(std::size_t queued);

// Frame step: code reset of finished contact-offer sessions, rate meter, interface list
// refresh every 2 s, avatar trigger.
void housekeeping_step(SessionHost& host, SessionClock::time_point now);
// The rate meter's step for one frame.
void rate_meter_step(RateMeter& m, agent::SessionStatus status, std::uint64_t total_bytes,
                     std::uint64_t transferred, SessionClock::time_point now);
// How long the bytes of a file in flight may stand still on a connected receive session
// before the window says that its path is lost and being rebuilt.
inline constexpr std::chrono::seconds kStallWordAfter{10};
// What one frame knows of the session for the path watch.
struct PathInputs {
  agent::SessionStatus status = agent::SessionStatus::Idle;
  bool receiving = false;
  // Sending side: a receiver has had every file and nothing is on its way (the host then
  // waits for the next receiver, which is no reconnect).
  bool delivered = false;
  ProgressBlock block;          // the progress record's counters now
  bool file_in_flight = false;  // receiving: a requested row is the file being received
  bool paused_row = false;      // receiving: a row is paused
};
// The path watch's step for one frame: the session counts as reconnecting while, after it was
// connected, it connects again (the engine rebuilds its path), and while a connected receive
// session's file in flight has not moved for kStallWordAfter; it counts as paused while a row
// is paused and no file is in flight. The last block of a moving file is kept for a paused one.
void path_watch_step(PathWatch& w, const PathInputs& in, SessionClock::time_point now);

// A "t#" room code left in the code field once no session is busy: replaced by a fresh code
// on the Send page, emptied elsewhere; a code of one byte stays.
bool needs_code_reset(std::string_view code);

}  // namespace kavri::gui
