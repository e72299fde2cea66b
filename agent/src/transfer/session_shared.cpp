// The session record's default texts and the transfer pages' default reactions.
#include "kavri/agent/session_shared.hpp"

namespace kavri::agent {

std::string english_status_text(std::string_view key) {
  if (key == kStatusIdentityError) return "identity: {error}";
  if (key == kStatusWaitingReceivers) return "waiting for receivers…";
  if (key == kStatusReconnecting) return "reconnecting…";
  if (key == kStatusReconnectingReason) return "reconnecting… ({reason})";
  if (key == kStatusDisconnectedMsg) return "disconnected";
  if (key == kStatusPeerRefusedCode) return "The sender said the security codes differ: the transfer was stopped.";
  if (key == kStatusRefetching) return "The file {name} did not match after resuming: fetching it again from the start…";
  return std::string(key);
}

std::string fill_placeholder(std::string text, std::string_view name, std::string_view value) {
  std::string pattern;
  pattern.reserve(name.size() + 2);
  pattern.push_back('{');
  pattern.append(name);
  pattern.push_back('}');
  std::size_t pos = 0;
  while ((pos = text.find(pattern, pos)) != std::string::npos) {
    text.replace(pos, pattern.size(), value);
    pos += value.size();
  }
  return text;
}

std::string status_text(const GuiHooks& hooks, std::string_view key) {
  if (hooks.tr) return hooks.tr(key);
  return english_status_text(key);
}

void apply_room_event(SessionShared& shared, bool receiving, RoomEvent ev, std::string_view detail,
                      ShareClock::time_point now) {
  std::lock_guard lk(shared.m);
  auto set = [&](WaitNotice n) {
    if (shared.notice != n) shared.notice_since = now;
    shared.notice = n;
  };
  switch (ev) {
    case RoomEvent::Unreachable:
      if (shared.notice == WaitNotice::PeerRefusedCode) break;
      set(WaitNotice::Unreachable);
      shared.notice_detail = std::string(detail);
      break;
    case RoomEvent::Joined:
      if (shared.notice == WaitNotice::Unreachable) {
        shared.notice = WaitNotice::None;
        shared.notice_since.reset();
        shared.notice_detail.clear();
      }
      if (receiving && shared.notice == WaitNotice::None) set(WaitNotice::RoomEmpty);
      break;
    case RoomEvent::PeerJoined:
      // A refused code is not undone by a peer in the room (the refusing one may still be
      // there a moment): the next connection clears it.
      if (shared.notice == WaitNotice::PeerRefusedCode) break;
      shared.notice = WaitNotice::None;
      shared.notice_since.reset();
      shared.notice_detail.clear();
      break;
  }
}

std::optional<transport::PathInfo> session_path_info(SessionShared& shared) {
  std::shared_ptr<transport::PeerConn> conn;
  {
    std::lock_guard lk(shared.m);
    conn = shared.path_conn.lock();
  }
  if (!conn) return std::nullopt;
  return conn->path_info();
}

void request_repaint(const GuiHooks& hooks) {
  if (hooks.repaint) hooks.repaint();
}

void apply_reconnect_event(SessionShared& shared, const GuiHooks& hooks, const ReconnectEvent& ev) {
  std::lock_guard lk(shared.m);
  // Outside a connection no handle of an earlier one is kept: the handle keeps its endpoint
  // open, and an endpoint left open (on a relay, its signalling connection in the room too)
  // would still answer the peer's next dial for a session nobody serves.
  if (!std::holds_alternative<ReconnectEvent::Connected>(ev.value)) {
    shared.datagram_handle.reset();
    shared.path_conn.reset();
  }
  if (const auto* a = std::get_if<ReconnectEvent::Attempt>(&ev.value)) {
    shared.status = SessionStatus::Connecting;
    if (a->attempt > 1) shared.status_line = status_text(hooks, kStatusReconnecting);
  } else if (const auto* c = std::get_if<ReconnectEvent::Connected>(&ev.value)) {
    shared.status = SessionStatus::Connected;
    shared.sas = c->sas;
    shared.relayed = c->relayed;
    shared.route_kind = c->route_kind;
    shared.ipv6 = c->ipv6;
    shared.datagram_handle = c->datagram_handle;
    shared.path_conn = c->path_conn;
    shared.connected_since = ShareClock::now();
    shared.status_line.clear();
  } else if (const auto* f = std::get_if<ReconnectEvent::Failed>(&ev.value)) {
    shared.status = SessionStatus::Connecting;
    shared.status_line = fill_placeholder(status_text(hooks, kStatusReconnectingReason), "reason", f->reason);
  }
}

void deliver_reconnect_event(SessionShared& shared, const GuiHooks& hooks, const ReconnectEvent& ev,
                             const SharedProgress& progress) {
  if (hooks.on_reconnecting) {
    hooks.on_reconnecting(ev);
  } else {
    apply_reconnect_event(shared, hooks, ev);
    if (progress && hooks.public_ip_lookup && std::holds_alternative<ReconnectEvent::Connected>(ev.value))
      hooks.public_ip_lookup(progress);
  }
  request_repaint(hooks);
}

void report_offer_complete(const SharedOfferSlot& slot, const std::string& signal_url, const GuiHooks& hooks) {
  if (!slot) return;
  std::optional<std::string> id;
  {
    std::lock_guard lk(slot->m);
    id = std::move(slot->offer_id);
    slot->offer_id.reset();
  }
  if (id && hooks.report_offer) hooks.report_offer(std::move(*id), signal_url);
}

}  // namespace kavri::agent
