// The session layer's work on a signalling connection: the room join that waits for the
// peer, the wait for the peer's offer with its revision check, and the room keeper.
#include "kavri/agent/session.hpp"

#include <charconv>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "kavri/nat/handshake.hpp"
#include "kavri/runtime/env.hpp"
#include "kavri/runtime/log.hpp"
#include "session_detail.hpp"

namespace kavri::agent {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using signal::SignalEvent;

// The peer's half is read from a shared flag on each call, so the answer can change while a
// session runs. A null flag pointer counts as no refusal from the peer.
bool relays_refused(const SessionParams& p) {
  return p.no_relay || (p.peer_refuses_relay && p.peer_refuses_relay->load());
}

// Meaningful only after relays_refused() returned true: when neither side refuses, this still
// returns the peer's text. When both refuse, the own setting is the one reported.
std::string_view relay_refusal(const SessionParams& p) { return p.no_relay ? nat::kOwnNoRelay : nat::kPeerNoRelay; }

// The IPv6 suffix applies to direct routes only. A direct route of kind 2 with ipv6 at 1 gives
// "https-direct-v6", while the same values on a relayed route give "https-relay".
std::string route_label(const PeerSession& s) {
  const char* base;
  if (!s.relayed) {
    base = s.route_kind == 2 ? "https-direct" : "quic-direct";
    if (s.ipv6 == 1) return fmt::format("{}-v6", base);
    return base;
  }
  if (s.route_kind == 2) return "https-relay";
  return s.turn ? "quic-turn" : "ws-relay";
}

namespace {
class SystemClock final : public SessionClock {
 public:
  TimePoint now() const override { return machine_->now(); }
  runtime::Task<void> sleep_until(TimePoint t) override { return machine_->sleep_until(t); }

 private:
  runtime::TaskClockPtr machine_ = runtime::machine_clock();
};
}  // namespace

SessionClockPtr system_session_clock() {
  static const SessionClockPtr c = std::make_shared<SystemClock>();
  return c;
}

namespace detail {

// `event` is filled only when the kind is Event, so callers must look at the kind before they
// dereference it.
runtime::Task<Waited> next_event_within(signal::SignalConn& conn, SessionClock& clock,
                                        std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  Waited out;
  // check_wire_rev() passes the time left to its deadline, which may already be zero or negative.
  // That reads as a timeout and the connection is not touched.
  if (limit <= std::chrono::steady_clock::duration::zero()) {
    out.kind = Waited::Timeout;
    co_return out;
  }
  // The first side to finish cancels the other. Index 0 of the result holds the event, index 1
  // means the sleep won.
  auto r = co_await (signal::signal_next_event(conn) || clock.sleep(limit));
  if (r.index() == 1) {
    out.kind = Waited::Timeout;
    co_return out;
  }
  auto ev = std::get<0>(std::move(r));
  if (!ev) {
    out.kind = Waited::Closed;
    co_return out;
  }
  out.kind = Waited::Event;
  out.event = std::move(*ev);
  co_return out;
}

signal::SignalRole role_of(std::uint8_t role) {
  return role == 0 ? signal::SignalRole::Sender : signal::SignalRole::Receiver;
}

// " +8080 " gives 8080; "+", "++80", "-1" and "70000" all give 0, so a caller can't tell a bad
// setting from an unset one.
std::uint16_t port_from(std::optional<std::string_view> value) {
  if (!value) return 0;
  auto v = runtime::trim(*value);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
  }
  // Parsed into 32 bits so that 65536 and above can be compared with the port limit. A digit
  // string too long even for that is reported through `ec`.
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n > 65535) return 0;
  return static_cast<std::uint16_t>(n);
}

}  // namespace detail

runtime::Task<Result<signal::SignalConn>> join_session_room(std::string signal_url, std::string code,
                                                           std::uint8_t role, SessionParams params,
                                                           SessionClockPtr clock) {
  if (!clock) clock = system_session_clock();
  // The window has two uses: it limits the wait for each single event, and it sets the deadline
  // after which a busy room is no longer retried.
  const auto window = params.connect_window
                          ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(*params.connect_window)
                          : std::chrono::steady_clock::duration(20s);
  const auto deadline = clock->now() + window;
  std::string room = code;
  bool allow_fanout = params.fanout;
  int reassignments = 0;
  for (;;) {
    auto joined = co_await signal::signal_join(signal_url, room, detail::role_of(role), allow_fanout);
    // A failed join ends the whole attempt at once; only events received after joining can lead to
    // another round.
    if (!joined) {
      if (params.room_watch) params.room_watch(RoomEvent::Unreachable, joined.error().message);
      co_return std::unexpected(std::move(joined).error());
    }
    if (params.room_watch) params.room_watch(RoomEvent::Joined, {});
    signal::SignalConn conn = std::move(*joined);
    bool rejoin = false;
    while (!rejoin) {
      auto w = co_await detail::next_event_within(conn, *clock, window);
      if (w.kind == detail::Waited::Timeout) co_return fail("timed out waiting for peer");
      if (w.kind == detail::Waited::Closed) co_return fail("signal closed before peer joined");
      const auto& ev = *w.event;
      if (ev.is<SignalEvent::PeerJoined>()) {
        if (params.room_watch) params.room_watch(RoomEvent::PeerJoined, {});
        co_return conn;
      }
      if (const auto* a = ev.get_if<SignalEvent::Assign>()) {
        // Two reassignments are followed; the third raises the counter to 3 and fails, so rooms
        // pointing at each other can't keep the loop going.
        if (++reassignments > 2) co_return fail("signal: too many sub-room reassignments");
        room = a->room;
        allow_fanout = false;
        rejoin = true;
      } else if (const auto* e = ev.get_if<SignalEvent::Error>()) {
        std::string text = fmt::format("signal: {}", e->message);
        // Only role 1 waits for a busy room, and the case is recognised by the wording of the
        // message. With a 20 s window, an error 19.8 s in is not retried, since 20.05 s is past
        // the deadline.
        if (role == 1 && text.find("already in use") != std::string::npos && clock->now() + 250ms < deadline) {
          { auto drop = std::move(conn); }
          // The old connection is given up before this pause, not at the end of the round, so it
          // is not held while waiting to join again.
          co_await clock->sleep(250ms);
          rejoin = true;
        } else {
          co_return fail(Error(std::move(text)));
        }
      }
      // Any other event keeps the wait alive: the timer restarts with the full window.
    }
  }
}

runtime::Task<Result<signal::Offer>> check_wire_rev(signal::SignalConn& conn) {
  return check_wire_rev(conn, system_session_clock());
}

// Waits in two phases: up to 30 s for a first offer, then in short steps for a newer one. `conn`
// is taken by reference and must outlive the task.
runtime::Task<Result<signal::Offer>> check_wire_rev(signal::SignalConn& conn, SessionClockPtr clock) {
  if (!clock) clock = system_session_clock();
  const auto deadline = clock->now() + 30s;
  std::optional<signal::Offer> held;
  for (;;) {
    // A held offer is returned after 120 ms of silence. Each event that doesn't end the wait
    // restarts that time, and a further offer replaces the held one, so the last of a burst wins.
    auto limit = held ? std::chrono::steady_clock::duration(120ms) : deadline - clock->now();
    auto w = co_await detail::next_event_within(conn, *clock, limit);
    if (w.kind == detail::Waited::Timeout) {
      if (held) co_return std::move(*held);
      co_return fail("https: timed out waiting for the peer's offer");
    }
    // The timeout was handled above and Closed is tested first, so `event` is set by the time it
    // is dereferenced here.
    if (w.kind == detail::Waited::Closed || w.event->is<SignalEvent::Bye>()) {
      if (held) co_return std::move(*held);
      co_return fail("signal closed before peer offer");
    }
    const auto& ev = *w.event;
    if (const auto* o = ev.get_if<SignalEvent::Offer>()) {
      // A revision of 0 is read as 1, so a peer that sends 0 for both ends is treated as speaking
      // 1..1.
      const std::uint32_t lo = std::max<std::uint32_t>(o->offer.wire_min, 1);
      const std::uint32_t hi = std::max<std::uint32_t>(o->offer.wire_rev, 1);
      if (lo > kWireRevMax) {
        co_return fail(
            "version mismatch: the other side speaks p2p wire rev {}..{}, this build speaks {}..{} — both "
            "sides must update kavri ({})",
            lo, hi, kWireRevMin, kWireRevMax, kDownloadPage);
      }
      held = o->offer;
    } else if (const auto* e = ev.get_if<SignalEvent::Error>()) {
      // Unlike a close or a Bye, a signalling error fails the check even when an offer is already
      // held.
      co_return fail("signal: {}", e->message);
    }
  }
}

// Has no exit of its own: it runs until its owner cancels it. Events are read and discarded just
// to stay in the room until the connection ends.
runtime::Task<void> room_keeper_task(std::string signal_url, std::string code) {
  for (;;) {
    {
      auto joined = co_await signal::signal_join(signal_url, code, signal::SignalRole::Receiver, false);
      if (joined) {
        while (co_await signal::signal_next_event(*joined)) {
        }
      }
    }
    // The pause follows a failed join as well as a lost connection, so an unreachable server is
    // not asked in a tight loop.
    co_await runtime::sleep(500ms);
  }
}

}  // namespace kavri::agent
