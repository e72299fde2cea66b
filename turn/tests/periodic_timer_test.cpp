// Refresh timers in simulated time: the allocation refresh follows the latest granted
// lifetime, stale nonces are retried within a tick, permissions are renewed together.
#include "kavri/turn/periodic_timer.hpp"

#include <gtest/gtest.h>

#include <set>

#include "kavri/turn/relay_conn.hpp"
#include "sim.hpp"

namespace kavri::turn {
namespace {

using namespace sim;

struct Relay : RelayRig {
  // `start`: when the allocation was granted (making the connection takes no simulated time).
  explicit Relay(Sim& s) : RelayRig(s), start(s.clock->now()) { rig.server->requests.clear(); }
  std::vector<std::pair<long long, std::uint32_t>> refreshes() {
    std::vector<std::pair<long long, std::uint32_t>> out;
    for (const auto& s : rig.sock->sent()) {
      auto m = stun::Message::decode(s.bytes);
      if (m && m->type().method == stun::method::kRefresh) out.emplace_back(s.at_ms / 1000, *m->get_u32(stun::attr::kLifetime));
    }
    return out;
  }
  TimePoint start;
};

TEST(RefreshTimerTest, AllocationRefreshFollowsTheLatestGrantedLifetime) {
  Sim sim;
  Relay r(sim);
  // 600 s granted: first refresh after 300 s asking 600; the server then grants 100, so the
  // next comes 50 s later and asks 100.
  r.rig.server->lifetime = 600;
  sim.run_for(300s);
  ASSERT_EQ(r.refreshes(), (std::vector<std::pair<long long, std::uint32_t>>{{300, 600}}));
  r.rig.server->lifetime = 100;
  sim.run_for(360s);
  auto got = r.refreshes();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[1], (std::pair<long long, std::uint32_t>{600, 600}));
  EXPECT_EQ(got[2], (std::pair<long long, std::uint32_t>{650, 100}));
  EXPECT_EQ(r.conn->state()->lifetime(), std::chrono::seconds(100));
}

TEST(RefreshTimerTest, ZeroLifetimeNeverLoopsTightly) {
  Sim sim;
  Relay r(sim);
  r.rig.server->lifetime = 0;
  sim.run_for(310s);
  EXPECT_EQ(r.conn->state()->lifetime(), std::chrono::seconds(0));
  auto before = r.refreshes().size();
  sim.run_for(10s);
  auto n = r.refreshes().size() - before;
  EXPECT_GE(n, 9u);
  EXPECT_LE(n, 10u) << "at most one refresh a second";
}

TEST(RefreshTimerTest, StaleNonceRetriedAtOnceThreeTimesAtMost) {
  Sim sim;
  Relay r(sim);
  int stale = 0;
  r.rig.server->script = [&](const stun::Message& q) -> std::optional<ServerDouble::Reply> {
    if (q.type().method != stun::method::kRefresh) return std::nullopt;
    ++stale;
    r.rig.server->nonce = fmt::format("nonce-{}", stale + 1);
    return ServerDouble::Reply{false, r.rig.server->error(q, 438, "Stale Nonce", true), kServer};
  };
  sim.run_for(300s);
  auto reqs = r.rig.server->requests_of(stun::method::kRefresh);
  ASSERT_EQ(reqs.size(), 3u) << "a third 438 ends the tick";
  EXPECT_EQ(*reqs[0].get_text(stun::attr::kNonce), "nonce-1");
  EXPECT_EQ(*reqs[1].get_text(stun::attr::kNonce), "nonce-2");
  EXPECT_EQ(*reqs[2].get_text(stun::attr::kNonce), "nonce-3");
  EXPECT_EQ(r.refreshes().front().first, r.refreshes().back().first) << "all in the same tick";
  // Another error answer ends the tick as a success and leaves the lifetime.
  r.rig.server->script = [&](const stun::Message& q) -> std::optional<ServerDouble::Reply> {
    if (q.type().method != stun::method::kRefresh) return std::nullopt;
    auto m = r.rig.server->answer(q, stun::MessageClass::ErrorResponse);
    m.add_error_code(437, "Allocation Mismatch");
    return ServerDouble::Reply{false, r.rig.server->sign(std::move(m)), kServer};
  };
  sim.run_for(300s);
  EXPECT_EQ(r.rig.server->requests_of(stun::method::kRefresh).size(), 4u);
  EXPECT_EQ(r.conn->state()->lifetime(), std::chrono::seconds(600));
}

Task<Result<std::size_t>> send_one(std::shared_ptr<RelayConn> c, Endpoint to) {
  std::vector<std::uint8_t> b{1, 2, 3};
  co_return co_await c->send_to(b, to);
}

TEST(RefreshTimerTest, PermissionsRenewedTogetherEvery120Seconds) {
  Sim sim;
  Relay r(sim);
  sim.run_for(125s);
  EXPECT_TRUE(r.rig.server->requests_of(stun::method::kCreatePermission).empty()) << "no peer yet: nothing sent";
  ASSERT_TRUE(sim.get(send_one(r.conn, ep("192.0.2.1:7000"))));
  ASSERT_TRUE(sim.get(send_one(r.conn, ep("[2001:db8::1]:7000"))));
  ASSERT_EQ(r.rig.server->requests_of(stun::method::kCreatePermission).size(), 2u);
  sim.run_for(120s);  // the tick at 240 s
  auto perms = r.rig.server->requests_of(stun::method::kCreatePermission);
  ASSERT_EQ(perms.size(), 3u);
  // get_xor_address reads the first attribute; decode each one on its own.
  std::set<std::string> peers;
  for (const auto& a : perms[2].attributes()) {
    if (a.type != stun::attr::kXorPeerAddress) continue;
    stun::Message one(perms[2].type(), perms[2].transaction_id());
    one.add(a.type, a.value);
    peers.insert(stun::endpoint_text(*one.get_xor_address(a.type)));
  }
  EXPECT_EQ(peers, (std::set<std::string>{"192.0.2.1:0", "[2001:db8::1]:0"}));
}

class RecordingHandler : public TimerHandler {
 public:
  explicit RecordingHandler(std::shared_ptr<FakeClock> c) : clock(std::move(c)) {}
  Task<void> on_timeout(RefreshTimerId) override {
    ticks.push_back(clock->ms());
    co_await clock->sleep_for(tick_length);
    ++finished;
  }
  std::shared_ptr<FakeClock> clock;
  Duration tick_length = 0s;
  std::vector<long long> ticks;
  int finished = 0;
};

TEST(PeriodicTimerTest, StartStopAndTheIntervalAfterEachTick) {
  Sim sim;
  auto h = std::make_shared<RecordingHandler>(sim.clock);
  h->tick_length = 2s;
  PeriodicTimer t(RefreshTimerId::Permissions, 10s);
  EXPECT_FALSE(t.running());
  EXPECT_TRUE(t.start(sim.ioc.get_executor(), sim.clock, h));
  EXPECT_FALSE(t.start(sim.ioc.get_executor(), sim.clock, h)) << "already running";
  sim.run_for(35s);
  // The period is the interval plus the tick's own duration.
  EXPECT_EQ(h->ticks, (std::vector<long long>{10000, 22000, 34000}));
  // Stopped during a tick: the tick completes, no further tick follows.
  t.stop();
  t.stop();
  EXPECT_FALSE(t.running());
  sim.run_for(60s);
  EXPECT_EQ(h->finished, 3);
  EXPECT_EQ(h->ticks.size(), 3u);
  // A stopped timer starts again with a new task.
  EXPECT_TRUE(t.start(sim.ioc.get_executor(), sim.clock, h));
  sim.run_for(10s);
  EXPECT_EQ(h->ticks.size(), 4u);
}

TEST(PeriodicTimerTest, DroppingTheTimerStopsItsTask) {
  Sim sim;
  auto h = std::make_shared<RecordingHandler>(sim.clock);
  {
    PeriodicTimer t(RefreshTimerId::Allocation, 5s);
    t.start(sim.ioc.get_executor(), sim.clock, h);
    sim.run_for(6s);
  }
  sim.run_for(60s);
  EXPECT_EQ(h->ticks.size(), 1u);
  EXPECT_EQ(h.use_count(), 1) << "the task let go of its handler";
}

}  // namespace
}  // namespace kavri::turn
