// The two loops of a signalling connection. The reader turns each incoming WebSocket
// message into at most one event, or an update of the turn and limits slots and of the
// process-wide state; the writer sends queued messages and a keep-alive ping on a fixed
// 25-second schedule. Neither reconnects and neither logs.
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "kavri/signal/state.hpp"
#include "ws.hpp"

namespace kavri::signal {

using namespace detail;

namespace {

bool coin() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return (rng() & 1) != 0;
}

// The event for one envelope, if any; also applies the state updates of turn, limits and
// error messages.
std::optional<SignalEvent> event_for(const Envelope& e, Slot<TurnConfig>& turn, Slot<Limits>& limits) {
  static const Json kNull;
  const Json& p = e.payload ? *e.payload : kNull;
  switch (e.type) {
    case SignalType::PeerJoined:
      return SignalEvent{SignalEvent::PeerJoined{}};
    case SignalType::Offer:
    case SignalType::Answer:
      if (auto o = read_offer(p)) return SignalEvent{SignalEvent::Offer{std::move(*o)}};
      return std::nullopt;
    case SignalType::Candidate:
      if (auto c = read_candidate(p)) return SignalEvent{std::move(*c)};
      return std::nullopt;
    case SignalType::Fingerprint:
      if (auto f = read_fingerprint(p)) return SignalEvent{std::move(*f)};
      return std::nullopt;
    case SignalType::SasCommit: {
      auto c = read_sas_commit(p);
      if (!c) return std::nullopt;
      auto key = decode_key32(c->commit);
      if (!key) return std::nullopt;
      return SignalEvent{SignalEvent::SasCommit{*key, sas_commit_phase(*c)}};
    }
    case SignalType::RelayData:
      if (auto r = read_relay_data(p)) return SignalEvent{std::move(*r)};
      return std::nullopt;
    case SignalType::Bye:
      return SignalEvent{SignalEvent::Bye{}};
    case SignalType::Error: {
      auto r = read_signal_error(p);
      SignalError err = r ? std::move(*r) : SignalError{};
      if (err.code == "upgradeRequired") set_upgrade_notice(err);
      return SignalEvent{SignalEvent::Error{std::move(err.message)}};
    }
    case SignalType::Assign:
      if (auto a = read_assign(p)) return SignalEvent{std::move(*a)};
      return std::nullopt;
    case SignalType::TagEvent:
      if (auto t = read_tag_event(p)) return SignalEvent{SignalEvent::TagEvent{std::move(*t)}};
      return std::nullopt;
    case SignalType::Turn:
      if (auto t = read_turn_config(p)) turn.set(std::move(*t));
      return std::nullopt;
    case SignalType::Limits:
      if (auto l = read_limits(p)) {
        if (!l->plan.empty()) set_plan_limit(l->plan, l->max_bytes);
        set_last_limits(*l);
        limits.set(std::move(*l));
      }
      return std::nullopt;
    case SignalType::Join:
    case SignalType::Stats:
    case SignalType::TagSub:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

runtime::Task<void> signal_read_loop(SignalSocket ws, detail::QueueSender<SignalEvent> events,
                                     std::shared_ptr<Slot<TurnConfig>> turn, std::shared_ptr<Slot<Limits>> limits) {
  while (true) {
    auto msg = co_await ws_read(ws);
    if (!msg) break;  // end of stream, read error, close frame, message over 64 KiB
    std::optional<SignalEvent> ev;
    if (msg->binary) {
      ev = SignalEvent{SignalEvent::RelayData{std::move(msg->bytes)}};
    } else {
      auto env = parse_envelope(msg->data);
      if (!env) continue;
      ev = event_for(*env, *turn, *limits);
    }
    if (ev && !events.push(std::move(*ev))) break;  // nobody listens any more
  }
}

runtime::Task<void> signal_write_loop(SignalSocket ws, detail::QueueReceiver<OutgoingMessage> commands) {
  using namespace asio::experimental::awaitable_operators;
  const auto period = detail::ping_period();
  // The first tick is due at once and taken: the first ping goes out one period later.
  auto next_ping = runtime::Clock::now() + period;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::optional<OutgoingMessage> pending;
  while (true) {
    if (!pending) pending = commands.try_pop();
    bool due = runtime::Clock::now() >= next_ping;
    bool serve_tick;
    if (pending && due) {
      serve_tick = coin();
    } else if (pending) {
      serve_tick = false;
    } else if (due) {
      serve_tick = true;
    } else {
      if (commands.finished()) break;
      timer.expires_at(next_ping);
      co_await (commands.wait_ready() || timer.async_wait(asio::use_awaitable));
      continue;
    }
    if (serve_tick) {
      // Missed ticks fall due one per pass until the fixed schedule has caught up.
      next_ping += period;
      if (!co_await ws_ping(ws)) break;
    } else {
      auto m = std::move(*pending);
      pending.reset();
      if (!co_await ws_write(ws, std::move(m))) break;
    }
  }
  // A sealed queue means the handle was dropped: its socket goes without a close frame.
  if (!commands.sealed()) (void)co_await ws_close(ws);
}

}  // namespace kavri::signal
