// Whole transfers between two engines on loopback (inside a namespace of their own that has
// nothing else), one per route: the auto ladder, QUIC,
// TLS over TCP direct and through the TCP relay double, QUIC through a TURN relay (coturn)
// only, and the datagram relay through the signalling connection. Each received tree must
// match its source by BLAKE3 and byte for byte, and both sides must show the same code.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "intact.hpp"
#include "kavri/runtime/runtime.hpp"
#include "kavri/test/coturn.hpp"
#include "kavri/test/lossy_udp.hpp"
#include "kavri/test/tcp_relay.hpp"


namespace kavri::acceptance {
namespace {

struct Route {
  const char* label;
  std::vector<std::string> options;  // both sides
  std::vector<std::string> env;      // both sides
  bool tcp_relay = false;            // start the relay double, point KAVRI_RELAY_TCP at it
  bool turn = false;                 // start coturn (behind a counting proxy) and hand both sides its credentials
  int relayed = -1;                  // the route both sides must report: 0 direct, 1 relayed, -1 either
  int kind = -1;                     // route kind: 2 TLS over TCP, else QUIC; -1 either
  bool host_address = false;         // give ICE a host candidate (see LoopbackWorld)
};


void PrintTo(const Route& r, std::ostream* os) { *os << r.label; }

class LoopbackRoutes : public ::testing::TestWithParam<Route> {};

TEST_P(LoopbackRoutes, FilesArriveIntact) {
  const Route& route = GetParam();
  TempDir dir("acc-route");
  fs::create_directories(dir / "src/docs");
  write_random_file(dir / "src/big.bin", 24 << 20, 1);
  write_random_file(dir / "src/docs/small.txt", 1000, 2);
  write_random_file(dir / "src/empty.bin", 0, 3);

  LoopbackWorld world(route.host_address);
  if (!world.ok) GTEST_SKIP() << "cannot create network namespaces";
  runtime::Runtime rt(2, 1);
  std::unique_ptr<test::TcpRelay> relay;
  std::unique_ptr<test::CoturnServer> coturn;
  std::unique_ptr<test::LossyUdpProxy> counter;  // passes everything, counts what goes to TURN
  std::vector<std::string> options = route.options, env = route.env;
  env.push_back("KAVRI_ADVERTISE_IP=127.0.0.1");
  env.push_back("KAVRI_STUN_URL=stun:127.0.0.1:3478");
  if (route.tcp_relay) {
    ASSERT_TRUE(run_in_netns(world.name(), [&] {
      auto r = test::TcpRelay::start(rt.executor());
      if (r) relay = std::move(*r);
    }));
    ASSERT_TRUE(relay);
    env.push_back(fmt::format("KAVRI_RELAY_TCP=127.0.0.1:{}", relay->endpoint().port()));
  }
  if (route.turn) {
    if (!test::coturn_available()) GTEST_SKIP() << "coturn (turnserver) is not installed";
    std::string why;
    ASSERT_TRUE(run_in_netns(world.name(), [&] {
      test::CoturnOptions o;
      o.users = {{"kavri", "secret"}};
      auto c = test::CoturnServer::start(o);
      if (!c) {
        why = c.error().message;
        return;
      }
      coturn = std::move(*c);
      test::LossyUdpOptions lo;
      lo.upstream = {"127.0.0.1", coturn->port()};
      auto p = test::LossyUdpProxy::start(lo);
      if (p) counter = std::move(*p);
      else why = p.error().message;
    }));
    ASSERT_TRUE(coturn && counter) << why;
    options.insert(options.end(), {"--turn", fmt::format("turn:127.0.0.1:{}", counter->port()), "--turn-user", "kavri",
                                   "--turn-pass", "secret"});
  }
  SignalProcess signal(dir.path(), world.name());
  ASSERT_TRUE(signal.ok());

  auto s = sender_spec(signal.url(), fresh_code(), options,
                       {(dir / "src/big.bin").string(), (dir / "src/docs").string(), (dir / "src/empty.bin").string()});
  s.env = env;
  s.netns = world.name();
  s.options.insert(s.options.end(), {});
  auto r = receiver_spec(signal.url(), s.code, options, dir / "dest");
  r.env = env;
  r.netns = world.name();
  auto o = run_transfer(s, r, dir.path());
  expect_intact(dir, o);
  if (HasFatalFailure()) return;
  if (relay) {
    EXPECT_GE(relay->pairs(), 1u) << "the transfer did not go through the relay";
  }
  if (counter) {
    // The file's datagrams went to the TURN server and came back from it.
    EXPECT_GT(counter->stats().forwarded, (24u << 20) / 1500) << "the transfer did not go through TURN";
  }
  for (const auto* out : {&o.send_out, &o.recv_out}) {
    auto [relayed, kind, lan] = route_of(*out);
    (void)lan;
    if (route.relayed >= 0) {
      EXPECT_EQ(relayed, route.relayed) << *out;
    }
    if (route.kind >= 0) {
      EXPECT_EQ(kind == 2, route.kind == 2) << *out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Routes, LoopbackRoutes,
    ::testing::Values(Route{"autoLadder", {"--transport", "auto"}, {}},
                      Route{"autoLadderQuic", {"--transport", "auto"}, {}, false, false, 0, 0, true},
                      Route{"quicDirect", {"--transport", "quic"}, {}, false, false, 0, 0, true},
                      Route{"httpsDirect", {"--transport", "https", "--no-fallback"}, {}, false, false, 0, 2},
                      Route{"httpsRelay", {"--transport", "https", "--relay"}, {}, true, false, 1, 2},
                      Route{"turnOnly", {"--transport", "quic", "--force-turn"}, {}, false, true, 1, 0},
                      Route{"signalRelay", {"--transport", "quic"}, {"KAVRI_FORCE_RELAY_FALLBACK=1"}, false, false, 1, 0}),
    [](const auto& info) { return std::string(info.param.label); });


}  // namespace
}  // namespace kavri::acceptance
