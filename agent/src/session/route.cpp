// Session entry and route policy.
#include "kavri/agent/route.hpp"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "kavri/agent/quic_session.hpp"
#include "kavri/agent/sas_gate.hpp"
#include "kavri/nat/handshake.hpp"
#include "kavri/runtime/env.hpp"
#include "kavri/runtime/knobs.hpp"
#include "kavri/runtime/log.hpp"
#include "kavri/runtime/slot.hpp"
#include "kavri/runtime/text.hpp"
#include "kavri/runtime/unix_time.hpp"

namespace kavri::agent {

using namespace std::chrono_literals;

namespace {

using runtime::trim;
// Stays empty until set_diagnostics_hooks is called; push_connect_record then does nothing.
runtime::Slot<DiagnosticsHooks> diag_hooks;

// The network identifier reads and writes its salt file, and the record goes to a file: both
// run on the blocking pool, never on a runtime worker.
runtime::Task<void> push_connect_record(const PeerSession& s, std::uint8_t role) {
  DiagnosticsHooks h = diag_hooks.get().value_or(DiagnosticsHooks{});
  // Tested before the record is built, so disabled diagnostics cost no thread hop.
  if (!h.push || !h.enabled || !h.enabled()) co_return;
  ConnectRecord r;
  r.ts = static_cast<std::uint64_t>(runtime::unix_seconds());
  r.role = role == 0 ? "sender" : "receiver";
  r.transport = route_label(s);
  r.relayed = s.relayed;
  r.turn = s.turn;
  r.multiconnect = s.bonded;
  // A session without a connection object is recorded as having one subflow.
  r.subflows = s.conn ? s.conn->subflow_count() : 1;
  r.rungs = s.rungs;
  // The job owns the hooks and the record, and the session's fields were copied beforehand, so the
  // blocking thread never touches s.
  auto job = [h = std::move(h), r = std::move(r)]() mutable {
    if (h.network_id) r.net = h.network_id();
    h.push(std::move(r));
  };
  co_await runtime::spawn_blocking(std::move(job));
}

// One attempt without a ladder. The phase stays empty, so nothing is announced, and a peer in
// follow() then walks its own ladder. The join reads p before p is moved into the backend.
runtime::Task<Result<PeerSession>> single_quic(SessionParams p, std::uint8_t role, SessionBackendsPtr backends,
                                               SessionClockPtr clock) {
  auto joined = co_await join_session_room(p.signal_url, p.code, role, p, clock);
  if (!joined) co_return std::unexpected(std::move(joined).error());
  AttemptPhase phase;
  co_return co_await backends->connect_quic(std::move(p), role, std::move(*joined), std::move(phase));
}

}  // namespace

// Three results: the default for a missing or malformed value, nullopt for 0, which means no
// limit, and otherwise the number in milliseconds. "2500" gives 2500 ms, while "12s" and "-5" give
// the default.
std::optional<std::chrono::milliseconds> auto_https_budget(std::optional<std::string_view> raw) {
  constexpr std::chrono::milliseconds kDefault{8000};
  if (!raw) return kDefault;
  auto v = trim(*raw);
  // from_chars does not accept a leading plus, so one is removed: "+2500" parses, "++2500" still
  // gives the default.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return kDefault;
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || ptr != v.data() + v.size()) return kDefault;
  if (n == 0) return std::nullopt;
  // Such values fit 64 unsigned bits but not the signed count, so they are clamped. Numbers too
  // large even for 64 bits failed the parse above and gave the default.
  if (n > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count())) return std::chrono::milliseconds::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(n));
}

// Rejects only the contradiction of no_relay with a route that needs a relay. LAN sessions are
// exempt. When both route flags are set, the message names TURN.
Result<void> relay_policy_allowed(const SessionParams& p) {
  if (!p.no_relay || p.lan) return {};
  const char* policy = p.force_turn ? "TURN relay only" : p.relay ? "Relay only" : nullptr;
  if (!policy) return {};
  return fail("route policy '{}' goes only through a relay, and {} — pick another connection policy, or another "
              "security level",
              policy, nat::kOwnNoRelay);
}

Result<std::optional<LadderPlan>> plan_for(const SessionParams& p, std::vector<BondInterface> bond) {
  auto plan = plan_for_policy(p, std::move(bond));
  // An error, a policy without a ladder and a plan that may use relays pass through unchanged.
  // Otherwise {Https, HttpsRelay, Relay} shrinks to {Https}.
  if (!plan || !*plan || !p.no_relay) return plan;
  // No relay rung at all: the ladder stops after the direct ones.
  std::erase_if((**plan).rungs, is_relay_rung);
  return plan;
}

// An empty optional is not an error: it means the policy runs without a ladder, over a single QUIC
// attempt. Transport 0 chooses automatically, 1 is QUIC alone, and other values are treated as
// HTTPS.
Result<std::optional<LadderPlan>> plan_for_policy(const SessionParams& p, std::vector<BondInterface> bond) {
  LadderPlan plan;
  if (auto allowed = relay_policy_allowed(p); !allowed) return std::unexpected(std::move(allowed).error());
  if (p.transport == 0) {
    if (p.relay || p.multiconnect) return std::optional<LadderPlan>();
    plan.label = "auto";
    if (p.force_turn) {
      // TURN is reached through ICE, so the HTTPS and relay rungs could not honour this policy.
      plan.rungs = {Rung::Ice};
    } else if (p.no_fallback) {
      plan.rungs = {Rung::Ice, Rung::Https};
    } else {
      // Direct paths come before relays, and Relay must stay last: follow() gives up once that
      // rung has failed.
      plan.rungs = {Rung::Ice, Rung::Https, Rung::HttpsRelay, Rung::Relay};
    }
    auto raw = runtime::knob_trimmed(runtime::Knob::auto_https_budget_ms);
    std::optional<std::string_view> view;
    // The view points into raw, which has to live until the budget is parsed.
    if (raw) view = *raw;
    plan.https_budget = auto_https_budget(view);
    return std::optional<LadderPlan>(std::move(plan));
  }
  if (p.transport == 1) return std::optional<LadderPlan>();
  if (p.force_turn) {
    return fail(
        "route policy 'TURN relay only' has no path on the HTTPS (TCP) transport — switch the transport setting "
        "to UDP, or pick another connection policy");
  }
  plan.label = "https";
  if (p.relay) {
    plan.rungs = {Rung::HttpsRelay, Rung::Relay};
  } else if (p.no_fallback) {
    plan.rungs = {Rung::Https};
  } else {
    plan.rungs = {Rung::Https, Rung::HttpsRelay, Rung::Relay};
  }
  // Fixed here, while the auto ladder takes its budget from the knob.
  plan.https_budget = 5000ms;
  plan.bond_interfaces = std::move(bond);
  return std::optional<LadderPlan>(std::move(plan));
}

void set_diagnostics_hooks(DiagnosticsHooks h) { diag_hooks.set(std::move(h)); }

runtime::Task<Result<PeerSession>> open_session(SessionParams params, std::uint8_t role) {
  OpenOptions o;
  co_return co_await connect_by_policy(std::move(params), role, std::move(o));
}

runtime::Task<Result<PeerSession>> connect_by_policy(SessionParams params, std::uint8_t role) {
  OpenOptions o;
  co_return co_await connect_by_policy(std::move(params), role, std::move(o));
}

// Settles the policy first, then takes one branch: LAN, a single QUIC attempt or the ladder. The
// result passes a last relay check before it is recorded and returned.
runtime::Task<Result<PeerSession>> connect_by_policy(SessionParams params, std::uint8_t role, OpenOptions opts) {
  auto backends = opts.backends ? opts.backends : registered_session_backends();
  if (opts.clock) params.clock = opts.clock;
  auto clock = params.clock;
  if (!backends) co_return fail("session: no transport sessions are available in this build");
  // The level of the moment holds for this opening and its rungs (a reconnect reads it again).
  if (security_level() >= static_cast<std::uint8_t>(SecurityLevel::Paranoid)) params.no_relay = true;
  // A new flag for each opening, so a refusal from an earlier session does not carry over. It must
  // exist before params is copied, because the copies share it and that is how one rung's
  // discovery reaches the next.
  params.peer_refuses_relay = std::make_shared<std::atomic<bool>>(false);
  // Has to follow the security level, which may just have set no_relay and so ruled out the chosen
  // route.
  if (auto allowed = relay_policy_allowed(params); !allowed) co_return std::unexpected(std::move(allowed).error());
  // The auto plan then becomes {Ice, Https}, and a single QUIC attempt gets no relay fallback.
  if (params.no_relay && !params.lan) params.no_fallback = true;
  Result<PeerSession> out = fail("session: no path");
  if (params.lan) {
    if (!params.connect_window) params.connect_window = 30s;
    out = co_await backends->lan_connect(params, role);
  } else if (params.transport == 0 && params.multiconnect) {
    runtime::log("multiconnect", "transport 'auto' can't choose a bonding mode; using QUIC");
    out = co_await single_quic(params, role, backends, clock);
  } else if (params.transport == 1) {
    out = co_await single_quic(params, role, backends, clock);
  } else if (params.transport == 0 && params.relay) {
    SessionParams p = params;
    p.relay = true;
    // Here the relay is the requested path and not a fallback, so a no_fallback setting must not
    // stand in its way.
    p.no_fallback = false;
    out = co_await single_quic(std::move(p), role, backends, clock);
  } else {
    std::vector<BondInterface> bond;
    // Bonding interfaces are resolved only on the sender and only for HTTPS; connect_quic looks up
    // its own.
    if (params.transport != 0 && !params.force_turn && role == 0 && params.multiconnect) {
      bond = interfaces_for_addrs(params.iface_addrs);
      // Interfaces that were asked for but are all unusable stop the opening; an empty request
      // goes on.
      if (!params.iface_addrs.empty() && bond.empty()) {
        co_return fail(
            // The program has no command line: the text points to the application's own list.
            "multiconnect: none of the requested interfaces {} are usable local addresses right now — choose "
            "from the interfaces the application lists",
            format_addr_list(params.iface_addrs));
      }
      if (bond.size() >= 2) {
        runtime::log("multiconnect", "bonding {} interfaces: {}", bond.size(), format_bond_interfaces(bond));
      } else {
        runtime::log("multiconnect",
                     "only {} usable interface(s) resolved — bonding needs ≥2 separate links to help; continuing on "
                     "the available one(s)",
                     bond.size());
      }
    }
    auto plan = plan_for(params, std::move(bond));
    if (!plan) co_return std::unexpected(std::move(plan).error());
    LadderContext ctx;
    ctx.params = params;
    // plan_for can return an empty optional, but only for transport 1, or transport 0 with relay
    // or multiconnect. The branches above take those cases, so the double dereference holds; keep
    // the two in step.
    ctx.plan = std::move(**plan);
    ctx.role = role;
    ctx.backends = backends;
    ctx.clock = clock;
    out = co_await run_ladder(std::move(ctx));
  }
  if (out && out->relayed && relays_refused(params)) {
    // Every path above keeps off the relays; a session that still runs through one is refused.
    constexpr std::string_view kReason = "relay refused";
    // Closed explicitly, so the peer is given the reason.
    if (out->conn)
      out->conn->close(0, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kReason.data()),
                                                        kReason.size()));
    co_return fail("session: the connection runs through a relay, but {}", relay_refusal(params));
  }
  // Only successful openings are recorded, and the caller gets the session after the record has
  // been pushed.
  if (out) co_await push_connect_record(*out, role);
  co_return out;
}

}  // namespace kavri::agent
