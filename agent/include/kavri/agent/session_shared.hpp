// What the GUI shows of the current transfer: the mutex-guarded session record that the
// transfer task writes and the window reads every frame, and the hooks through which the
// transfer reaches the window (repaint, translated status texts, the transfer pages'
// callbacks). Plain types with std::function hooks, so the engine needs no GUI code.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <kavri/core/proto.hpp>
#include <kavri/quic/quic.hpp>

#include "kavri/agent/progress.hpp"
#include "kavri/agent/session.hpp"

namespace kavri::agent {

enum class SessionStatus : std::uint8_t { Idle = 0, Connecting = 1, Connected = 2, Disconnected = 3, Error = 4 };

// Connecting or connected (hosting).
constexpr bool is_busy(SessionStatus s) { return s == SessionStatus::Connecting || s == SessionStatus::Connected; }

using ShareClock = std::chrono::steady_clock;

// One link of a bonded sending connection with its rate.
struct LinkRow {
  std::string label;
  double bytes_per_sec = 0;
  bool operator==(const LinkRow&) const = default;
};

// One further receiver of a fan-out transfer, in arrival order.
struct ReceiverRow {
  std::string room;
  std::string sas;
  std::uint64_t last_bytes = 0;
  ShareClock::time_point last_sample{};
  SharedProgress progress;
  double rate = 0;  // bytes per second
  bool relayed = false;
};

// What the page says while a session waits, beside its status: the signalling server cannot
// be reached, the receiver's room has nobody in it yet, or the other side refused the
// security code.
enum class WaitNotice : std::uint8_t { None = 0, Unreachable = 1, RoomEmpty = 2, PeerRefusedCode = 3 };

// Guarded by `m`: lock only for short reads and writes, never across a wait.
struct SessionShared {
  mutable std::mutex m;
  SessionStatus status = SessionStatus::Idle;
  std::string status_line;
  // While the status is Error: the kind of the failure the status line tells (a missing
  // folder, a full disk), by which the window chooses its words.
  ErrorKind status_kind = ErrorKind::kOther;
  std::string sas;
  std::optional<ShareClock::time_point> connected_since;
  // Route of the current session.
  bool relayed = false;
  bool lan = false;
  std::uint8_t route_kind = 0;
  std::uint8_t ipv6 = 2;
  // Handles of the current session: the relay-throttle flag and the datagram handle.
  std::shared_ptr<std::atomic<bool>> session_flag;
  std::optional<quic::Connection> datagram_handle;
  // The session's connection, for what the pages show of its path (the peer's address, the
  // round-trip time), whatever form it has; weak, so that the window keeps no connection alive.
  std::weak_ptr<transport::PeerConn> path_conn;
  std::vector<LinkRow> link_rows;
  std::vector<ReceiverRow> receiver_rows;
  // The peer catalog's file list, for the receive page.
  std::vector<core::FileManifest> catalog_files;
  // The wait notice, since when it holds, and the technical detail behind it (for a tooltip).
  WaitNotice notice = WaitNotice::None;
  std::optional<ShareClock::time_point> notice_since;
  std::string notice_detail;
};

using SharedSession = std::shared_ptr<SessionShared>;

// The path of the current session's connection; none outside a connection. Takes the lock
// for the copy of the handle only.
std::optional<transport::PathInfo> session_path_info(SessionShared& shared);

// The slot of a contact offer the transfer answers; consumed once it completed.
struct OfferSlot {
  std::mutex m;
  std::optional<std::string> offer_id;
};
using SharedOfferSlot = std::shared_ptr<OfferSlot>;

// Texts of the status line, by translation key.
inline constexpr std::string_view kStatusIdentityError = "status.identity_error";
inline constexpr std::string_view kStatusWaitingReceivers = "status.waiting_receivers";
inline constexpr std::string_view kStatusReconnecting = "status.reconnecting";
inline constexpr std::string_view kStatusReconnectingReason = "status.reconnecting_reason";
inline constexpr std::string_view kStatusDisconnectedMsg = "status.disconnected_msg";
inline constexpr std::string_view kStatusPeerRefusedCode = "status.peer_refused_code";
inline constexpr std::string_view kStatusRefetching = "status.refetching";

// The English texts of the seven keys above ("identity: {error}", "waiting for receivers…",
// "reconnecting…", "reconnecting… ({reason})", "disconnected", "The sender said the
// security codes differ: the transfer was stopped.", "The file {name} did not match after
// resuming: fetching it again from the start…"); the key itself for any other.
std::string english_status_text(std::string_view key);
// `text` with every "{name}" replaced by `value`.
std::string fill_placeholder(std::string text, std::string_view name, std::string_view value);

// Events of the receiving side's outer reconnect, shown by the transfer pages.
struct ReconnectEvent {
  struct Attempt {
    std::uint32_t attempt = 0;
  };
  struct Connected {
    std::string sas;
    std::optional<quic::Connection> datagram_handle;
    std::weak_ptr<transport::PeerConn> path_conn;
    bool relayed = false;
    bool reconnect = false;  // a fingerprint was pinned before this connection
    std::uint8_t route_kind = 0;
    std::uint8_t ipv6 = 2;
  };
  struct Failed {
    std::string reason;
    std::chrono::milliseconds delay{0};
    std::uint32_t attempt = 0;
  };
  std::variant<Attempt, Connected, Failed> value;
};

// How the transfer reaches the window. Every hook may be left empty.
struct GuiHooks {
  // Asks the window for a new frame soon; callable from any thread.
  std::function<void()> repaint;
  // Translation of a status key into the active language; English when empty.
  std::function<std::string(std::string_view key)> tr;
  // The transfer pages' reaction to a reconnect event; when empty the default effects are
  // applied to the session record (see apply_reconnect_event) and a repaint is asked for.
  std::function<void(const ReconnectEvent&)> on_reconnecting;
  // The peer catalog's file list; when empty it is stored in the session record.
  std::function<void(std::vector<core::FileManifest>)> on_catalog_files;
  // Reports a completed contact offer to the tag service (the offer id, the signalling URL).
  std::function<void(std::string offer_id, std::string signal_url)> report_offer;
  // Looks up this side's public address and stores it in the progress record.
  std::function<void(SharedProgress)> public_ip_lookup;
};

// The wait notice after a room event of the session (`receiving`: the side that waits for a
// sender and is told of an empty room). Unreachable holds until a join reaches the server; a
// join on the receiving side starts RoomEmpty unless another notice holds; the peer's
// arrival clears every notice but a refused code, which outlasts a lost server too and goes
// with the next connection.
void apply_room_event(SessionShared& shared, bool receiving, RoomEvent ev, std::string_view detail,
                      ShareClock::time_point now);

// The status text of `key` through the hooks' translation.
std::string status_text(const GuiHooks& hooks, std::string_view key);
void request_repaint(const GuiHooks& hooks);

// The transfer pages' effects of a reconnect event on the record (under its lock): attempt →
// status 1 and, above attempt 1, the "reconnecting…" line; connected → status 2, the SAS, the
// route bytes and the handle, connected now, empty line; failed → status 1 and the
// "reconnecting… ({reason})" line.
void apply_reconnect_event(SessionShared& shared, const GuiHooks& hooks, const ReconnectEvent& ev);
// Delivers an event: the hook when set, else the default effects; then a repaint (and, on
// connected, the public-address lookup when `progress` is given).
void deliver_reconnect_event(SessionShared& shared, const GuiHooks& hooks, const ReconnectEvent& ev,
                             const SharedProgress& progress);
// Takes the offer id out of the slot and reports it; nothing with an empty slot.
void report_offer_complete(const SharedOfferSlot& slot, const std::string& signal_url, const GuiHooks& hooks);

}  // namespace kavri::agent
