// The connection ladder: the follower's passes, the leader's own-timer walk and the attempt
// of one rung over the sessions that carry it out.
#include "kavri/agent/ladder.hpp"

#include <deque>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <kavri/core/error_class.hpp>

#include "kavri/runtime/log.hpp"
#include "kavri/runtime/slot.hpp"
#include "session_detail.hpp"

namespace kavri::agent {

namespace asio = boost::asio;
using signal::SignalEvent;

// These names travel to the peer in AttemptPhase and are matched back by rung_from_phase on its
// side, so changing one stops the two sides from recognising each other's rung. They also go into
// the recorded outcomes. The return after the switch serves values outside the enum.
std::string_view rung_phase(Rung r) {
  switch (r) {
    case Rung::Ice: return "ice";
    case Rung::Https: return "https";
    case Rung::HttpsRelay: return "https-relay";
    case Rung::Relay: return "relay";
  }
  return "relay";
}

std::string_view rung_title(Rung r) {
  switch (r) {
    case Rung::Ice: return "UDP/ICE";
    case Rung::Https: return "HTTPS direct";
    case Rung::HttpsRelay: return "the HTTPS rendezvous relay";
    case Rung::Relay: return "the WS relay";
  }
  return "the WS relay";
}

// Ice does not count, although its attempt may be given TURN servers; connect_quic withholds those
// itself when no_relay is set.
bool is_relay_rung(Rung r) { return r == Rung::HttpsRelay || r == Rung::Relay; }

// Searches through rung_phase instead of a second table, but a new rung still has to be added to
// this list. The match is exact: "https-relay" gives HttpsRelay, "HTTPS" gives nullopt.
std::optional<Rung> rung_from_phase(std::string_view phase) {
  for (auto r : {Rung::Ice, Rung::Https, Rung::HttpsRelay, Rung::Relay}) {
    if (rung_phase(r) == phase) return r;
  }
  return std::nullopt;
}

namespace {

runtime::Slot<SessionBackendsPtr> registered_backends;

// The decision rests on the message text. Both ladders stop at once on this class instead of going
// on to another rung.
bool is_version_mismatch(const Error& e) {
  return core::classify_error(e.message) == core::ErrorClass::VersionMismatch;
}

// Keeps the earliest outcomes: once kMaxRungOutcomes are stored, later ones are dropped. A null
// err marks the rung that connected; otherwise the error's class name is kept, not its message.
void record(std::vector<RungOutcome>& out, Rung rung, std::chrono::steady_clock::time_point start,
            std::chrono::steady_clock::time_point end, const Error* err) {
  if (out.size() >= kMaxRungOutcomes) return;
  RungOutcome o;
  o.rung = std::string(rung_phase(rung));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  // A negative span becomes 0 instead of wrapping to a huge unsigned value.
  o.ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  if (err) o.err = std::string(core::error_class_name(core::classify_error(err->message)));
  out.push_back(std::move(o));
}

// A ladder kept off the relays ends with the reason in its words.
Error refused_relay_end(const LadderContext& ctx, Error last) {
  if (!relays_refused(ctx.params)) return last;
  // A message that already states the refusal comes back unchanged, so the explanation is not
  // wrapped around itself.
  if (last.message.find("never uses a relay") != std::string::npos) return last;
  return Error(fmt::format("{}: no direct path to the peer connected ({}); {}, so the session fails instead of "
                           "going through a middleman",
                           ctx.plan.label, last.message, relay_refusal(ctx.params)));
}

// The reference borrows from ctx.clock, so ctx must outlive its use; the two ladder loops hold ctx
// by value in their own frames.
SessionClock& clock_of(const LadderContext& ctx) {
  return ctx.clock ? *ctx.clock : *system_session_clock();
}

// An attempt consumes its SignalConn, so the ladders come back here for a new one before the next
// attempt.
runtime::Task<Result<signal::SignalConn>> join_for(const LadderContext& ctx) {
  return join_session_room(ctx.params.signal_url, ctx.params.code, ctx.role, ctx.params,
                           ctx.clock ? ctx.clock : system_session_clock());
}

}  // namespace

void register_session_backends(SessionBackendsPtr b) { registered_backends.set(std::move(b)); }

SessionBackendsPtr registered_session_backends() {
  // An empty slot and a registered null pointer both fall through to the default backends.
  if (auto b = registered_backends.get(); b && *b) return *b;
  return default_session_backends();
}

// Translates a rung into the flags of one of the two backends. conn and phase are used up even
// when the attempt fails, and ctx is only borrowed, so the caller must await the task while its
// ctx is alive.
runtime::Task<Result<PeerSession>> try_rung(const LadderContext& ctx, signal::SignalConn conn, AttemptPhase phase,
                                            Rung rung) {
  if (!ctx.backends) co_return fail("{}: no transport sessions are available in this build", ctx.plan.label);
  // The rung's flags are set on a copy, so they do not leak into the next attempt.
  SessionParams p = ctx.params;
  if (ctx.clock) p.clock = ctx.clock;
  if (rung == Rung::Ice || rung == Rung::Relay) {
    // Ice runs with relay off and no_fallback on, Relay with both reversed. Without no_fallback,
    // connect_quic would allow the Ice attempt to fall back to a relay itself, ahead of the rungs
    // in between.
    p.relay = rung == Rung::Relay;
    p.no_fallback = rung == Rung::Ice;
    co_return co_await ctx.backends->connect_quic(std::move(p), ctx.role, std::move(conn), std::move(phase));
  }
  const bool relay = rung == Rung::HttpsRelay;
  std::vector<BondInterface> bond;
  if (rung == Rung::Https) bond = ctx.plan.bond_interfaces;
  auto attempt = ctx.backends->connect_https(std::move(p), ctx.role, std::move(conn), std::move(phase), relay,
                                             std::move(bond));
  if (!ctx.plan.https_budget) co_return co_await std::move(attempt);
  using namespace asio::experimental::awaitable_operators;
  // The budget covers connect_https alone: the room is already joined, and the QUIC rungs returned
  // above without it.
  auto budget = clock_of(ctx).sleep(*ctx.plan.https_budget);
  // Whichever finishes first cancels the other. An error returned by the attempt counts as
  // finishing too, so it does not wait out the budget.
  auto r = co_await (std::move(attempt) || std::move(budget));
  if (r.index() == 1) co_return fail("{} timed out", rung_title(rung));
  co_return std::get<0>(std::move(r));
}

// Walks the plan in order and returns the first session that connects, else the last error. The
// leader calls it with announce set; the follower calls it without, handing over the room it has
// already joined.
runtime::Task<Result<PeerSession>> reconnect_ladder(LadderContext ctx, bool announce,
                                                    std::optional<LadderHandover> handover) {
  auto& clock = clock_of(ctx);
  const auto& label = ctx.plan.label;
  // This text stands when the plan is empty or each of its rungs was skipped.
  Error last(fmt::format("{}: no fallback path connected", label));
  std::vector<RungOutcome> outcomes;
  if (handover) outcomes = std::move(handover->outcomes);
  const auto& rungs = ctx.plan.rungs;
  for (std::size_t i = 0; i < rungs.size(); ++i) {
    const Rung rung = rungs[i];
    if (is_relay_rung(rung) && relays_refused(ctx.params)) {
      // The peer said in an earlier rung that it never uses a relay (or this side is Paranoid).
      runtime::log(label, "skipping {}: {}", rung_title(rung), relay_refusal(ctx.params));
      continue;
    }
    if (i > 0) co_await clock.sleep(kRungPause);
    // Taken before the join, so the recorded time includes joining the room.
    const auto start = clock.now();
    std::optional<signal::SignalConn> conn;
    if (i == 0 && handover) {
      conn.emplace(std::move(handover->conn));
    } else {
      auto joined = co_await join_for(ctx);
      if (!joined) {
        if (is_version_mismatch(joined.error())) co_return std::unexpected(std::move(joined).error());
        // A failed join costs only this rung; the walk goes on to the next one.
        record(outcomes, rung, start, clock.now(), &joined.error());
        last = std::move(joined).error();
        continue;
      }
      conn.emplace(std::move(*joined));
    }
    AttemptPhase phase;
    if (announce) {
      phase.phase = std::string(rung_phase(rung));
      // Epochs follow the position in the plan, from 1: in the full auto ladder Ice is 1 and Relay
      // is 4. A skipped rung keeps its number, so later ones do not shift.
      phase.epoch = static_cast<std::uint32_t>(i + 1);
    }
    // The follower took this commitment out of the event stream and did not requeue it, so the
    // attempt has to receive it here.
    if (i == 0 && handover) phase.peer_commit = handover->peer_commit;
    auto r = co_await try_rung(ctx, std::move(*conn), std::move(phase), rung);
    conn.reset();
    if (r) {
      record(outcomes, rung, start, clock.now(), nullptr);
      // Earlier failures travel with the session: Ice failing and HTTPS connecting gives two
      // entries, the first with err set.
      r->rungs = std::move(outcomes);
      r->role = ctx.role;
      co_return r;
    }
    if (is_version_mismatch(r.error())) co_return r;
    record(outcomes, rung, start, clock.now(), &r.error());
    if (i + 1 < rungs.size()) {
      runtime::log(label, "{} did not connect ({}); trying {}…", rung_title(rung), r.error().message,
                   rung_title(rungs[i + 1]));
    } else {
      runtime::log(label, "{} did not connect ({})", rung_title(rung), r.error().message);
    }
    last = std::move(r).error();
  }
  co_return std::unexpected(refused_relay_end(ctx, std::move(last)));
}

namespace {

// Lets the peer choose the rung: a pass joins the room, waits for the peer's commitment and
// attempts the phase named with it. A pass lost to silence or to an unusable phase records no
// outcome.
runtime::Task<Result<PeerSession>> follow(LadderContext ctx) {
  auto& clock = clock_of(ctx);
  const auto& label = ctx.plan.label;
  // Four rungs give 9 passes and one rung gives 3, which leaves room for passes that end without
  // an attempt.
  const std::size_t passes = 2 * ctx.plan.rungs.size() + 1;
  Error last(fmt::format("{}: the peer never announced which transport phase it was attempting", label));
  std::vector<RungOutcome> outcomes;
  // The passes wait for a peer that shows itself; a peer silent for the whole connect window
  // (a sender that was killed, while the server still says a peer is in the room) is given
  // up on then, not after every pass has waited its full time.
  std::optional<std::chrono::steady_clock::duration> window;
  if (ctx.params.connect_window)
    window = std::chrono::duration_cast<std::chrono::steady_clock::duration>(*ctx.params.connect_window);
  auto heard_at = clock.now();
  for (std::size_t pass = 0; pass < passes; ++pass) {
    if (window && clock.now() - heard_at >= *window) break;
    auto joined = co_await join_for(ctx);
    // Unlike the walk in reconnect_ladder, a failed join ends the follower at once.
    if (!joined) co_return std::unexpected(std::move(joined).error());
    signal::SignalConn conn = std::move(*joined);

    enum { TimedOut, NoPhase, Phase } outcome = TimedOut;
    std::optional<core::Commitment> commit;
    std::string phase_text;
    std::deque<SignalEvent> buffered;
    auto end = clock.now() + kFollowerWait;
    // With 4 s of the window left and a longer kFollowerWait, this pass waits 4 s, not its full
    // time.
    if (window) end = std::min(end, heard_at + *window);
    for (;;) {
      auto w = co_await detail::next_event_within(conn, clock, end - clock.now());
      if (w.kind != detail::Waited::Event) break;
      auto& ev = *w.event;
      // Presence changes name no rung, so they are dropped: they neither end the wait nor count as
      // hearing from the peer.
      if (ev.is<SignalEvent::PeerJoined>() || ev.is<SignalEvent::Bye>()) continue;
      if (const auto* c = ev.get_if<SignalEvent::SasCommit>()) {
        commit = c->commit;
        if (c->phase) {
          outcome = Phase;
          phase_text = c->phase->first;
        } else {
          outcome = NoPhase;
        }
        break;
      }
      // Events beyond kFollowerBuffer are dropped, which bounds what a talkative peer can pile up
      // here.
      if (buffered.size() < kFollowerBuffer) buffered.push_back(std::move(ev));
    }
    // The rung attempt must see what arrived while we waited.
    for (auto& ev : buffered) conn.requeue_event(std::move(ev));

    if (outcome == TimedOut) {
      last = Error(fmt::format("{}: timed out waiting for the peer to announce its transport phase", label));
      // heard_at stays as it was, so silence adds up across passes until the window closes.
      continue;
    }
    heard_at = clock.now();
    if (outcome == NoPhase) {
      runtime::log(label,
                   "the peer announces no transport phase (older build, or its transport is forced) — walking "
                   "the ladder on our own timers");
      std::optional<LadderHandover> handover;
      handover.emplace(LadderHandover{std::move(conn), commit, std::move(outcomes)});
      // label refers into ctx, so it must not be used once ctx has been moved here.
      co_return co_await reconnect_ladder(std::move(ctx), false, std::move(handover));
    }
    auto rung = rung_from_phase(phase_text);
    if (!rung) {
      last = Error(fmt::format("{}: the peer is attempting a transport phase this build does not know ({})", label,
                               phase_text));
      runtime::log(label, "{}", last.message);
      continue;
    }
    // Tested before the plan: with no_relay the relay rungs are already gone from it, and the next
    // check would give a vaguer reason.
    if (is_relay_rung(*rung) && relays_refused(ctx.params)) {
      last = Error(fmt::format("{}: the peer is attempting a relay ({}), and {}, so the session fails instead of "
                               "going through a middleman",
                               label, phase_text, relay_refusal(ctx.params)));
      runtime::log(label, "{}", last.message);
      continue;
    }
    if (std::find(ctx.plan.rungs.begin(), ctx.plan.rungs.end(), *rung) == ctx.plan.rungs.end()) {
      last = Error(fmt::format("{}: the peer is attempting a transport phase this side is not configured for ({})",
                               label, phase_text));
      runtime::log(label, "{}", last.message);
      continue;
    }
    AttemptPhase phase;
    phase.peer_commit = commit;
    const auto start = clock.now();
    auto r = co_await try_rung(ctx, std::move(conn), std::move(phase), *rung);
    // Time spent inside the attempt does not count as silence of the peer.
    heard_at = clock.now();
    if (r) {
      record(outcomes, *rung, start, clock.now(), nullptr);
      r->rungs = std::move(outcomes);
      r->role = ctx.role;
      co_return r;
    }
    if (is_version_mismatch(r.error())) co_return r;
    record(outcomes, *rung, start, clock.now(), &r.error());
    runtime::log(label, "{} did not connect ({}); waiting for the peer's next phase…", rung_title(*rung),
                 r.error().message);
    last = std::move(r).error();
    // Relay comes last in the plans that contain it, so no further phase is worth waiting for.
    if (*rung == Rung::Relay) co_return std::unexpected(std::move(last));
    co_await clock.sleep(kRungPause);
  }
  co_return std::unexpected(refused_relay_end(ctx, std::move(last)));
}

}  // namespace

// Role 0 leads and announces its rungs; the other role follows. Backends are filled in first
// because try_rung fails without them.
runtime::Task<Result<PeerSession>> run_ladder(LadderContext ctx) {
  if (!ctx.backends) ctx.backends = registered_session_backends();
  if (ctx.role == 0) co_return co_await reconnect_ladder(std::move(ctx), true, std::nullopt);
  co_return co_await follow(std::move(ctx));
}

}  // namespace kavri::agent
