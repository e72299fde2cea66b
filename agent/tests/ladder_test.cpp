// The connection ladder over the signalling test server with faked rung attempts, on a
// clock the test drives: both sides wait for each other's steps, never for the machine.
#include "kavri/agent/ladder.hpp"

#include <list>
#include <map>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <kavri/support/signal_server.hpp>

#include "kavri/agent/route.hpp"
#include "kavri/agent/sas_gate.hpp"

using namespace kavri;
using namespace kavri::agent;
using namespace std::chrono_literals;
namespace rt = kavri::runtime;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kSpeed = 100;

// Simulated time. Pauses (up to the ladder's pause between rungs) run out on their own,
// paced at a hundredth of their length in real time. Longer waits are deadlines: they run
// out only when the test lets waits of that length expire, so a wait for the other side
// ends by the other side's step however slow the machine is. Time never moves past a
// pending deadline that is not allowed to run out.
class StepClock final : public SessionClock {
 public:
  SteadyClock::time_point now() const override {
    std::lock_guard lk(m_);
    return now_;
  }
  rt::Task<void> sleep_until(TimePoint t) override { return sleep(t - now()); }
  rt::Task<void> sleep(SteadyClock::duration d) override {
    Pending* p = nullptr;
    {
      std::lock_guard lk(m_);
      pending_.push_back(Pending{now_ + d, d, SteadyClock::now() + d / kSpeed});
      p = &pending_.back();
    }
    // Leaves the pending list also when the wait is cancelled (the loser of a race).
    struct Leave {
      StepClock* c;
      Pending* p;
      ~Leave() {
        std::lock_guard lk(c->m_);
        c->pending_.remove_if([this](const Pending& q) { return &q == p; });
      }
    } leave{this, p};
    for (;;) {
      {
        std::lock_guard lk(m_);
        advance_locked();
        if (now_ >= p->deadline) co_return;
      }
      co_await rt::sleep(1ms);
    }
  }
  // Waits of exactly this length may run out (the test wants to see them expire).
  void let_expire(SteadyClock::duration d) {
    std::lock_guard lk(m_);
    expiring_.insert(d);
  }

 private:
  struct Pending {
    SteadyClock::time_point deadline;
    SteadyClock::duration length;
    SteadyClock::time_point real_due;
  };
  bool runs_out_locked(const Pending& p) const { return p.length <= kRungPause || expiring_.contains(p.length); }
  // Moves time to the earliest pending wait once its paced real time has come, unless a
  // deadline that may not run out comes first.
  void advance_locked() {
    const Pending* next = nullptr;
    std::optional<SteadyClock::time_point> cap;
    for (const auto& p : pending_) {
      if (p.deadline <= now_) continue;  // over, its owner has not looked yet
      if (runs_out_locked(p)) {
        if (!next || p.deadline < next->deadline) next = &p;
      } else if (!cap || p.deadline < *cap) {
        cap = p.deadline;
      }
    }
    if (!next) return;
    if (cap && next->deadline >= *cap) return;
    if (SteadyClock::now() < next->real_due) return;
    now_ = next->deadline;
  }

  mutable std::mutex m_;
  SteadyClock::time_point now_{};
  std::list<Pending> pending_;
  std::set<SteadyClock::duration> expiring_;
};

struct Attempt {
  Rung rung;
  std::optional<std::string> phase;
  std::uint32_t epoch = 0;
  bool had_peer_commit = false;
  SteadyClock::time_point at;
};

// A rung attempt that needs both sides: the leader repeats its announcing commitment until
// the follower answers on the same rung; then each side returns the scripted outcome.
class FakeBackends final : public SessionBackends {
 public:
  FakeBackends(std::map<Rung, std::string> script, SessionClockPtr clock)
      : script_(std::move(script)), clock_(std::move(clock)) {}

  rt::Task<Result<PeerSession>> connect_quic(SessionParams p, std::uint8_t role, signal::SignalConn conn,
                                             AttemptPhase phase) override {
    Rung r = p.relay ? Rung::Relay : Rung::Ice;
    learn(p);
    return run(r, role, std::move(conn), std::move(phase));
  }
  rt::Task<Result<PeerSession>> connect_https(SessionParams p, std::uint8_t role, signal::SignalConn conn,
                                              AttemptPhase phase, bool relay, std::vector<BondInterface>) override {
    Rung r = relay ? Rung::HttpsRelay : Rung::Https;
    learn(p);
    return run(r, role, std::move(conn), std::move(phase));
  }
  rt::Task<Result<PeerSession>> lan_connect(SessionParams, std::uint8_t) override {
    lan_calls++;
    PeerSession s;
    s.sas = "lan";
    co_return s;
  }

  std::vector<Attempt> attempts() {
    std::lock_guard lk(m_);
    return attempts_;
  }
  std::atomic<int> lan_calls{0};
  std::set<Rung> hang;  // attempts on these rungs never end by themselves
  // The peer's record says that it never uses a relay: every attempt learns it, as the real
  // sessions do from the record.
  bool peer_refuses_relay = false;
  // Sessions that run through a relay (whatever the rung).
  bool relayed = false;
  // How long a leading attempt repeats its announcement without an answer.
  std::chrono::seconds announce_window{10};

 private:
  void learn(const SessionParams& p) {
    if (peer_refuses_relay && p.peer_refuses_relay) p.peer_refuses_relay->store(true);
  }
  rt::Task<Result<PeerSession>> run(Rung r, std::uint8_t role, signal::SignalConn conn, AttemptPhase phase) {
    {
      std::lock_guard lk(m_);
      attempts_.push_back(Attempt{r, phase.phase, phase.epoch, phase.peer_commit.has_value(), clock_->now()});
    }
    if (hang.contains(r)) co_await clock_->sleep(3600s);
    auto sender = conn.sender();
    if (role == 0 && phase.phase) {
      signal::Key32 commit{};
      commit[0] = static_cast<std::uint8_t>(phase.epoch);
      const std::pair<std::string, std::uint32_t> ann{*phase.phase, phase.epoch};
      const std::string answer_text = fmt::format("ack {}", static_cast<int>(commit[0]));
      // The announcement is repeated in real time: the repeats only make up for a follower
      // that joins late. Whether the peer answered in time is up to the session clock.
      auto answer = [&]() -> rt::Task<bool> {
        using namespace boost::asio::experimental::awaitable_operators;
        for (;;) {
          (void)signal::send_sas_commit(sender, commit, ann);
          auto r2 = co_await (signal::signal_next_event(conn) || rt::sleep(10ms));
          if (r2.index() == 0) {
            auto& ev = std::get<0>(r2);
            if (!ev) co_return false;
            // Only an answer to this attempt counts: the follower's last answers to the
            // previous rung may still be on their way.
            const auto* c = ev->get_if<signal::SignalEvent::Candidate>();
            if (c && c->candidate == answer_text) co_return true;
          }
        }
      };
      using namespace boost::asio::experimental::awaitable_operators;
      auto waited = co_await (answer() || clock_->sleep(announce_window));
      const bool answered = waited.index() == 0 && std::get<0>(waited);
      if (!answered) co_return fail("peer did not answer: timed out");
    } else if (role == 1) {
      // The answer names the announcement it answers (its epoch in the commitment's first byte).
      const std::string answer_text = fmt::format("ack {}", phase.peer_commit ? static_cast<int>((*phase.peer_commit)[0]) : 0);
      for (int i = 0; i < 3; ++i) {
        signal::Candidate c{answer_text};
        (void)sender.send_envelope(signal::SignalType::Candidate, signal::candidate_to_json(c));
        co_await rt::sleep(5ms);
      }
    }
    const auto& out = script_.at(r);
    if (!out.empty()) co_return fail(Error(out));
    PeerSession s;
    s.sas = std::string(rung_phase(r));
    s.role = role;
    s.relayed = relayed;
    co_return s;
  }

  std::map<Rung, std::string> script_;
  SessionClockPtr clock_;
  std::mutex m_;
  std::vector<Attempt> attempts_;
};

struct LadderFixture : ::testing::Test {
  rt::Runtime runtime{4, 2};
  std::unique_ptr<support::SignalServer> server;
  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();

  void SetUp() override {
    support::SignalServerOptions o;
    // Every joiner hears that the peer is there, so passes never wait for each other's join.
    o.on_join = {R"({"type":"peerJoined","code":""})"};
    server = support::SignalServer::start(o).value();
  }
  LadderContext ctx(std::uint8_t role, std::vector<Rung> rungs, std::string label, SessionBackendsPtr b,
                    std::string code = "ladder-room") {
    LadderContext c;
    c.params.signal_url = server->url();
    c.params.code = std::move(code);
    c.params.connect_window = 20s;
    c.plan.rungs = std::move(rungs);
    c.plan.label = std::move(label);
    c.role = role;
    c.backends = std::move(b);
    c.clock = clock;
    return c;
  }

  // Both sides with the same script and plan, the follower started first.
  struct Climb {
    std::shared_ptr<FakeBackends> lead, follow;
    Result<PeerSession> l, f;
  };
  Climb climb(const std::map<Rung, std::string>& script, const std::vector<Rung>& plan, const std::string& label) {
    Climb c{std::make_shared<FakeBackends>(script, clock), std::make_shared<FakeBackends>(script, clock),
            fail("not run"), fail("not run")};
    auto fh = runtime.spawn(run_ladder(ctx(1, plan, label, c.follow)));
    auto lh = runtime.spawn(run_ladder(ctx(0, plan, label, c.lead)));
    c.l = lh.wait();
    c.f = fh.wait();
    return c;
  }

  // One side that picks its path by the route policy, over faked rungs and the test clock.
  struct Policy {
    std::shared_ptr<FakeBackends> backends;
    OpenOptions options;
    SessionParams params;
  };
  Policy policy(std::map<Rung, std::string> script, std::string code) {
    Policy c{std::make_shared<FakeBackends>(std::move(script), clock), {}, {}};
    c.options.backends = c.backends;
    c.options.clock = clock;
    c.params.signal_url = server->url();
    c.params.code = std::move(code);
    return c;
  }
};

std::vector<std::string> rung_names(const std::vector<RungOutcome>& v) {
  std::vector<std::string> out;
  for (const auto& o : v) out.push_back(o.rung);
  return out;
}

}  // namespace

TEST_F(LadderFixture, BothSidesClimbInStep) {
  std::map<Rung, std::string> script{{Rung::Ice, "ice: timed out"},
                                     {Rung::Https, "https: connection refused"},
                                     {Rung::HttpsRelay, ""},
                                     {Rung::Relay, ""}};
  auto [lead, follow, l, f] = climb(script, {Rung::Ice, Rung::Https, Rung::HttpsRelay, Rung::Relay}, "auto");
  ASSERT_TRUE(l.has_value()) << l.error().message;
  ASSERT_TRUE(f.has_value()) << f.error().message;
  EXPECT_EQ(l->sas, "https-relay");
  EXPECT_EQ(f->sas, "https-relay");
  const std::vector<std::string> want{"ice", "https", "https-relay"};
  EXPECT_EQ(rung_names(l->rungs), want);
  EXPECT_EQ(rung_names(f->rungs), want);
  EXPECT_EQ(l->rungs[0].err, "Timeout");
  EXPECT_EQ(l->rungs[2].err, "");
  EXPECT_EQ(f->rungs[0].err, l->rungs[0].err);

  auto la = lead->attempts();
  ASSERT_EQ(la.size(), 3u);
  for (std::size_t i = 0; i < la.size(); ++i) {
    EXPECT_EQ(la[i].phase, std::string(rung_phase(la[i].rung)));
    EXPECT_EQ(la[i].epoch, i + 1);
    EXPECT_FALSE(la[i].had_peer_commit);
    // Two seconds between rungs on the leader's own timers.
    if (i) {
      EXPECT_GE(la[i].at - la[i - 1].at, 2s);
    }
  }
  for (const auto& a : follow->attempts()) {
    EXPECT_FALSE(a.phase);
    EXPECT_TRUE(a.had_peer_commit);
  }
}

TEST_F(LadderFixture, VersionMismatchStopsBothSidesAtOnce) {
  std::map<Rung, std::string> script{{Rung::Ice, "version mismatch: the other side speaks p2p wire rev 2..3"},
                                     {Rung::Https, ""},
                                     {Rung::HttpsRelay, ""},
                                     {Rung::Relay, ""}};
  auto [lead, follow, l, f] = climb(script, {Rung::Ice, Rung::Https, Rung::HttpsRelay, Rung::Relay}, "auto");
  ASSERT_FALSE(l.has_value());
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(l.error().message.rfind("version mismatch", 0), 0u);
  EXPECT_EQ(f.error().message.rfind("version mismatch", 0), 0u);
  EXPECT_EQ(lead->attempts().size(), 1u);
  EXPECT_EQ(follow->attempts().size(), 1u);
}

TEST_F(LadderFixture, FailedWsRelayEndsTheFollower) {
  std::map<Rung, std::string> script{{Rung::Https, "https: connection refused"},
                                     {Rung::HttpsRelay, "relay: connection reset"},
                                     {Rung::Relay, "signal: connection closed"}};
  auto [lead, follow, l, f] = climb(script, {Rung::Https, Rung::HttpsRelay, Rung::Relay}, "https");
  ASSERT_FALSE(l.has_value());
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(l.error().message, "signal: connection closed");
  EXPECT_EQ(f.error().message, "signal: connection closed");
  EXPECT_EQ(follow->attempts().size(), 3u);
}

// A peer that never announces a phase (a killed sender the server still counts as in the
// room) is given up on once the connect window has passed; without a window, after 2n + 1
// passes of 45 s.
TEST_F(LadderFixture, SilentPeerIsGivenUpAfterTheConnectWindow) {
  struct Case {
    const char* what;
    std::optional<std::chrono::nanoseconds> window;
    std::chrono::seconds at_least, below;
    std::size_t joins;
  };
  const std::vector<Case> cases = {
      {"re-dial window of 30 s", std::chrono::seconds(30), 30s, 45s, 1},
      {"no window", std::nullopt, 3 * 45s, 4 * 45s, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto follow = std::make_shared<FakeBackends>(std::map<Rung, std::string>{}, clock);
    auto context = ctx(1, {Rung::Ice}, "auto", follow, std::string("silent-") + (c.window ? "w" : "n"));
    context.params.connect_window = c.window;
    // The wait for the announcement is the one that may run out.
    clock->let_expire(c.window ? std::chrono::duration_cast<SteadyClock::duration>(*c.window) : kFollowerWait);
    const auto joins_before = server->joins();
    auto start = clock->now();
    auto f = runtime.spawn(run_ladder(std::move(context))).wait();
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().message, "auto: timed out waiting for the peer to announce its transport phase");
    EXPECT_GE(clock->now() - start, c.at_least);
    EXPECT_LT(clock->now() - start, c.below);
    EXPECT_TRUE(follow->attempts().empty());
    EXPECT_EQ(server->joins() - joins_before, c.joins);
  }
}

TEST_F(LadderFixture, PhaseOutsideThePlanIsSkipped) {
  std::map<Rung, std::string> script{{Rung::Https, ""}, {Rung::HttpsRelay, ""}, {Rung::Relay, ""}, {Rung::Ice, ""}};
  auto lead = std::make_shared<FakeBackends>(script, clock);
  // The leader keeps announcing through all of the follower's passes, however slow the
  // machine: every pass then sees the phase it is not configured for.
  lead->announce_window = 3600s;
  auto follow = std::make_shared<FakeBackends>(script, clock);
  auto fh = runtime.spawn(run_ladder(ctx(1, {Rung::Ice}, "auto", follow)));
  auto lh = runtime.spawn(run_ladder(ctx(0, {Rung::HttpsRelay}, "https", lead)));
  auto f = fh.wait();
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message, "auto: the peer is attempting a transport phase this side is not configured for "
                               "(https-relay)");
  EXPECT_TRUE(follow->attempts().empty());
  lh.abort();
}

TEST_F(LadderFixture, PeerWithoutPhaseSwitchesToOwnTimerWalk) {
  std::map<Rung, std::string> script{{Rung::Ice, ""}};
  auto follow = std::make_shared<FakeBackends>(script, clock);
  auto fh = runtime.spawn(run_ladder(ctx(1, {Rung::Ice}, "auto", follow, "old-peer")));
  // An older peer: commitments without a phase.
  auto peer = runtime.spawn([](std::string url) -> rt::Task<Result<void>> {
    auto c = co_await signal::signal_join(url, "old-peer", signal::SignalRole::Sender, false);
    if (!c) co_return std::unexpected(c.error());
    for (int i = 0; i < 200; ++i) {
      signal::Key32 k{};
      (void)signal::send_sas_commit(c->sender(), k, std::nullopt);
      co_await rt::sleep(10ms);
    }
    co_return Result<void>{};
  }(server->url()));
  auto f = fh.wait();
  ASSERT_TRUE(f.has_value()) << f.error().message;
  auto a = follow->attempts();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_FALSE(a[0].phase);
  EXPECT_TRUE(a[0].had_peer_commit);
  peer.abort();
}

TEST_F(LadderFixture, HttpsBudgetDropsTheAttempt) {
  std::map<Rung, std::string> script{{Rung::Https, ""}};
  auto lead = std::make_shared<FakeBackends>(script, clock);
  lead->hang.insert(Rung::Https);
  auto c = ctx(0, {Rung::Https}, "https", lead);
  c.plan.https_budget = 5000ms;
  clock->let_expire(5000ms);
  auto start = clock->now();
  auto l = runtime.spawn(run_ladder(c)).wait();
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().message, "HTTPS direct timed out");
  EXPECT_GE(clock->now() - start, 5s);
  EXPECT_LT(clock->now() - start, 60s);
}

TEST_F(LadderFixture, EmptyPlanFailsAtOnce) {
  auto lead = std::make_shared<FakeBackends>(std::map<Rung, std::string>{}, clock);
  auto l = runtime.spawn(run_ladder(ctx(0, {}, "auto", lead))).wait();
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().message, "auto: no fallback path connected");
}

TEST_F(LadderFixture, RoutePolicyPaths) {
  auto [b, o, p] = policy({{Rung::Ice, ""}, {Rung::Relay, ""}}, "route-room");
  // LAN wins over every other setting.
  p.lan = true;
  p.transport = 2;
  p.force_turn = true;
  auto r = runtime.spawn(connect_by_policy(p, 0, o)).wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->sas, "lan");
  // HTTPS with "TURN relay only" fails before any network step.
  p.lan = false;
  r = runtime.spawn(connect_by_policy(p, 0, o)).wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message.rfind("route policy 'TURN relay only' has no path on the HTTPS (TCP) transport", 0), 0u);
  EXPECT_EQ(server->joins(), 0u);
  // Auto with multiconnect: one QUIC attempt whatever the policy, no phase.
  p.transport = 0;
  p.force_turn = false;
  p.multiconnect = true;
  r = runtime.spawn(connect_by_policy(p, 1, o)).wait();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(b->attempts().size(), 1u);
  EXPECT_EQ(b->attempts()[0].rung, Rung::Ice);
  EXPECT_FALSE(b->attempts()[0].phase);
  EXPECT_TRUE(r->rungs.empty());
  // The sender's multiconnect with no requested interface usable fails before any network step.
  p.transport = 2;
  p.iface_addrs = {boost::asio::ip::make_address("192.0.2.77")};
  const auto joins = server->joins();
  r = runtime.spawn(connect_by_policy(p, 0, o)).wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "multiconnect: none of the requested interfaces [192.0.2.77] are usable local addresses right now — "
            "choose from the interfaces the application lists");
  EXPECT_EQ(server->joins(), joins);
  p.transport = 0;
  p.iface_addrs.clear();
  // Auto with "Relay only": straight to the signalling relay.
  p.multiconnect = false;
  p.relay = true;
  r = runtime.spawn(connect_by_policy(p, 1, o)).wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(b->attempts().back().rung, Rung::Relay);
}

TEST_F(LadderFixture, ConnectedSessionIsRecordedWhileDiagnosticsAreOn) {
  auto [b, o, p] = policy({{Rung::Ice, ""}}, "record-room");
  p.lan = true;
  std::mutex m;
  std::vector<ConnectRecord> got;
  std::atomic<bool> on{false};
  DiagnosticsHooks h;
  h.enabled = [&] { return on.load(); };
  h.network_id = [] { return std::string("0011223344556677"); };
  h.push = [&](ConnectRecord r) {
    std::lock_guard lk(m);
    got.push_back(std::move(r));
  };
  set_diagnostics_hooks(h);
  ASSERT_TRUE(runtime.spawn(connect_by_policy(p, 1, o)).wait().has_value());
  EXPECT_TRUE(got.empty());  // switched off: nothing built
  on = true;
  ASSERT_TRUE(runtime.spawn(connect_by_policy(p, 1, o)).wait().has_value());
  set_diagnostics_hooks({});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].role, "receiver");
  EXPECT_EQ(got[0].net, "0011223344556677");
  EXPECT_GT(got[0].ts, 1'600'000'000u);
}

// Only relays would connect (the direct rungs fail, the relay rungs would succeed). A side
// that never uses a relay keeps the session off them, whichever side it is and whether it
// chose so itself or learned it from the peer's record: no relay rung is attempted, and the
// session ends with the reason in its words.
TEST_F(LadderFixture, SessionsThatRefuseRelaysNeverClimbToOne) {
  const std::map<Rung, std::string> script{{Rung::Ice, "ice: timed out"},
                                           {Rung::Https, "https: connection refused"},
                                           {Rung::HttpsRelay, ""},
                                           {Rung::Relay, ""}};
  const std::vector<Rung> all{Rung::Ice, Rung::Https, Rung::HttpsRelay, Rung::Relay};
  const std::vector<Rung> direct{Rung::Ice, Rung::Https};
  const std::string own = "the Paranoid security level never uses a relay";
  const std::string peers = "the peer's security level is Paranoid, which never uses a relay";
  struct Case {
    const char* name;
    bool lead_paranoid, follow_paranoid;
    bool lead_learns;  // the leader's attempts read the follower's refusal in its record
  };
  const Case cases[] = {
      {"the leader is Paranoid", true, false, false},
      {"the follower is Paranoid, the leader does not learn it", false, true, false},
      {"the follower is Paranoid, the leader learns it", false, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lead = std::make_shared<FakeBackends>(script, clock);
    auto follow = std::make_shared<FakeBackends>(script, clock);
    // A leader that keeps announcing a relay rung is seen by every later follower pass.
    lead->announce_window = 3600s;
    lead->peer_refuses_relay = c.lead_learns;
    follow->peer_refuses_relay = c.lead_paranoid;
    const std::string room = fmt::format("norelay-room-{}", n++);
    auto side = [&](std::uint8_t role, bool paranoid, std::shared_ptr<FakeBackends> b) {
      auto context = ctx(role, all, "auto", std::move(b), room);
      context.params.no_relay = paranoid;
      auto plan = plan_for(context.params, {});
      EXPECT_TRUE(plan && *plan);
      context.plan.rungs = (**plan).rungs;
      EXPECT_EQ(context.plan.rungs, paranoid ? direct : all);
      return context;
    };
    auto fh = runtime.spawn(run_ladder(side(1, c.follow_paranoid, follow)));
    auto lh = runtime.spawn(run_ladder(side(0, c.lead_paranoid, lead)));
    if (c.lead_paranoid || c.lead_learns) {
      auto l = lh.wait();
      ASSERT_FALSE(l.has_value()) << "the leader connected over " << l->sas;
      EXPECT_EQ(l.error().message, fmt::format("auto: no direct path to the peer connected (https: connection "
                                               "refused); {}, so the session fails instead of going through a "
                                               "middleman",
                                               c.lead_paranoid ? own : peers));
      std::vector<Rung> tried;
      for (const auto& a : lead->attempts()) tried.push_back(a.rung);
      EXPECT_EQ(tried, direct);
    }
    if (c.follow_paranoid && !c.lead_learns) {
      // (A leader that learned it announces no relay rung: the follower then waits on.)
      auto f = fh.wait();
      ASSERT_FALSE(f.has_value()) << "the follower connected over " << f->sas;
      EXPECT_EQ(f.error().message, fmt::format("auto: the peer is attempting a relay (https-relay), and {}, so the "
                                               "session fails instead of going through a middleman",
                                               own));
    }
    fh.abort();
    lh.abort();
    // The follower attempts only what the leader announces; a leader that does not know of
    // the refusal announces a relay rung, which the Paranoid follower never joins.
    for (const auto& a : follow->attempts()) EXPECT_FALSE(a.rung == Rung::HttpsRelay || a.rung == Rung::Relay);
  }
}

// Under the Paranoid level the route policy's relay-only choices fail before any network
// step, and a session that still comes back relayed is refused.
TEST_F(LadderFixture, ParanoidRoutePolicyNeverEndsOnARelay) {
  set_security_level(static_cast<std::uint8_t>(SecurityLevel::Paranoid));
  struct Restore {
    ~Restore() { set_security_level(static_cast<std::uint8_t>(SecurityLevel::Standard)); }
  } restore;
  struct Case {
    const char* name;
    std::uint8_t transport;
    bool relay, force_turn;
    const char* policy;
  };
  const Case cases[] = {
      {"auto, Relay only", 0, true, false, "Relay only"},
      {"quic, Relay only", 1, true, false, "Relay only"},
      {"https, Relay only", 2, true, false, "Relay only"},
      {"auto, TURN relay only", 0, false, true, "TURN relay only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [b, o, p] = policy({{Rung::Ice, ""}, {Rung::Relay, ""}}, "paranoid-policy-room");
    p.transport = c.transport;
    p.relay = c.relay;
    p.force_turn = c.force_turn;
    auto r = runtime.spawn(connect_by_policy(p, 0, o)).wait();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, fmt::format("route policy '{}' goes only through a relay, and the Paranoid security "
                                             "level never uses a relay — pick another connection policy, or another "
                                             "security level",
                                             c.policy));
    EXPECT_TRUE(b->attempts().empty());
  }
  EXPECT_EQ(server->joins(), 0u);
  // A single QUIC attempt goes without the signalling relay's fall-back, and a session that
  // still reports a relay is closed and refused.
  auto [b, o, p] = policy({{Rung::Ice, ""}}, "paranoid-relayed-room");
  b->relayed = true;
  p.transport = 1;
  auto r = runtime.spawn(connect_by_policy(p, 1, o)).wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "session: the connection runs through a relay, but the Paranoid security level never "
                               "uses a relay");
  ASSERT_EQ(b->attempts().size(), 1u);
  EXPECT_EQ(b->attempts()[0].rung, Rung::Ice);
}

TEST(RoutePlan, RungsPerTransportAndPolicy) {
  struct Row {
    std::uint8_t transport;
    bool relay, no_fallback, force_turn;
    std::vector<Rung> rungs;
    const char* label;
  };
  const Row rows[] = {
      {0, false, false, false, {Rung::Ice, Rung::Https, Rung::HttpsRelay, Rung::Relay}, "auto"},
      {0, false, true, false, {Rung::Ice, Rung::Https}, "auto"},
      {0, false, true, true, {Rung::Ice}, "auto"},
      {2, false, false, false, {Rung::Https, Rung::HttpsRelay, Rung::Relay}, "https"},
      {2, false, true, false, {Rung::Https}, "https"},
      {2, true, true, false, {Rung::HttpsRelay, Rung::Relay}, "https"},
  };
  for (const auto& r : rows) {
    SessionParams p;
    p.transport = r.transport;
    p.relay = r.relay;
    p.no_fallback = r.no_fallback;
    p.force_turn = r.force_turn;
    auto plan = plan_for(p, {});
    ASSERT_TRUE(plan.has_value());
    ASSERT_TRUE(plan->has_value());
    EXPECT_EQ((*plan)->rungs, r.rungs);
    EXPECT_EQ((*plan)->label, r.label);
    if (r.transport == 2) {
      EXPECT_EQ((*plan)->https_budget, 5000ms);
    }
  }
  SessionParams q;
  q.transport = 1;
  EXPECT_FALSE(plan_for(q, {})->has_value());
}

TEST(RoutePlan, AutoHttpsBudget) {
  EXPECT_EQ(auto_https_budget(std::nullopt), 8000ms);
  EXPECT_EQ(auto_https_budget("+2500"), 2500ms);
  EXPECT_EQ(auto_https_budget("  0 "), std::nullopt);
  EXPECT_EQ(auto_https_budget("-5"), 8000ms);
  EXPECT_EQ(auto_https_budget("abc"), 8000ms);
  EXPECT_EQ(auto_https_budget("+"), 8000ms);
  EXPECT_EQ(auto_https_budget("99999999999999999999"), 8000ms);
}
