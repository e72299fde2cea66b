// Two QUIC sessions in one process through the signalling test server's relay: the same
// security code and pinned fingerprints on both sides, the session flag raised when the
// relay throttles the room with its byte cap, and the connection closed with "link closed"
// when the signalling connections (and with them the link) go away.
#include <gtest/gtest.h>

#include <kavri/support/signal_server.hpp>
#include <kavri/transport/cert.hpp>

#include "kavri/agent/quic_session.hpp"
#include "session_side.hpp"
#include "step_clock.hpp"

using namespace kavri;
using namespace kavri::agent;
using namespace std::chrono_literals;

namespace {

struct RelayPair : ::testing::Test {
  void start(std::uint64_t cap) {
    server = test::start_peer_joined_server(cap);
    ca = std::make_shared<const transport::SessionCert>(*transport::generate_self_signed_cert());
    cb = std::make_shared<const transport::SessionCert>(*transport::generate_self_signed_cert());
    auto ha = rt.spawn(test::quic_side(server->url(), "relay-room", 0, ca, true));
    auto hb = rt.spawn(test::quic_side(server->url(), "relay-room", 1, cb, true));
    auto ra = ha.wait();
    auto rb = hb.wait();
    ASSERT_TRUE(ra) << ra.error().message;
    ASSERT_TRUE(rb) << rb.error().message;
    a = *ra;
    b = *rb;
  }
  runtime::Runtime rt{4, 1};
  std::unique_ptr<support::SignalServer> server;
  std::shared_ptr<const transport::SessionCert> ca, cb;
  PeerSession a, b;
};

runtime::Task<Result<void>> pump(transport::PeerConnPtr conn, std::size_t bytes) {
  auto s = co_await conn->open_bi();
  if (!s) co_return fail(s.error());
  std::vector<std::uint8_t> chunk(16384, 0x5A);
  for (std::size_t sent = 0; sent < bytes;) {
    auto n = co_await s->send->write(chunk);
    if (!n) co_return fail(n.error());
    sent += *n;
  }
  co_return Result<void>{};
}

}  // namespace

TEST_F(RelayPair, SameCodePinsAndRouteOverTheSignallingRelay) {
  start(0);
  EXPECT_EQ(a.sas, b.sas);
  EXPECT_EQ(a.sas.size(), 8u);
  EXPECT_EQ(a.peer_fingerprint, cb->fingerprint);
  EXPECT_EQ(b.peer_fingerprint, ca->fingerprint);
  EXPECT_EQ(*a.conn->peer_fingerprint(), cb->fingerprint);
  EXPECT_EQ(*b.conn->peer_fingerprint(), ca->fingerprint);
  for (const auto* s : {&a, &b}) {
    EXPECT_TRUE(s->relayed);
    EXPECT_FALSE(s->turn);
    EXPECT_EQ(s->route_kind, 1);
    EXPECT_EQ(s->ipv6, 2);
    EXPECT_EQ(route_label(*s), "ws-relay");
    EXPECT_EQ(s->conn->subflow_count(), 1u);  // no subflows over a relay
    EXPECT_FALSE(s->session_flag->load());
  }
}

TEST_F(RelayPair, ThrottledRelayRaisesTheSessionFlag) {
  start(200'000);
  auto writer = rt.spawn(pump(a.conn, 4 << 20));
  for (int i = 0; i < 200 && !a.session_flag->load(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(a.session_flag->load());
  writer.abort();
}

TEST_F(RelayPair, LinkGoingDownClosesTheConnectionWithLinkClosed) {
  start(0);
  auto q = a.conn->quic_connection();
  ASSERT_TRUE(q);
  server->drop_all();
  struct Wait {
    static runtime::Task<Result<void>> closed(transport::PeerConnPtr c) {
      co_await c->closed();
      co_return Result<void>{};
    }
  };
  auto r = rt.spawn(runtime::with_deadline(15s, Wait::closed(a.conn))).wait();
  ASSERT_TRUE(r) << r.error().message;
  auto info = q->close_info();
  ASSERT_TRUE(info);
  std::string reason(info->reason.begin(), info->reason.end());
  // The watchdog's close, or the endpoint's own end once its socket has gone, which names it.
  EXPECT_TRUE(reason == "link closed" || info->message.find("link closed") != std::string::npos)
      << "reason '" << reason << "' message '" << info->message << "'";
}

namespace {

// The sender's side alone: NAT traversal over the signalling relay, then no QUIC dial.
runtime::Task<Result<nat::NatConn>> link_without_dial(std::string url, std::shared_ptr<const transport::SessionCert> cert) {
  auto p = test::side_params(url, "silent-room", cert);
  p.relay = true;
  auto joined = co_await join_session_room(url, "silent-room", 0, p);
  if (!joined) co_return std::unexpected(joined.error());
  nat::NatConnectArgs args;
  args.local_fingerprint = cert->fingerprint;
  args.relay_only = true;
  co_return co_await nat::nat_connect(std::move(*joined), std::move(args));
}

runtime::Task<Result<PeerSession>> receiver_side(SessionParams p) {
  auto joined = co_await join_session_room(p.signal_url, p.code, 1, p);
  if (!joined) co_return std::unexpected(joined.error());
  co_return co_await connect_quic(p, 1, std::move(*joined), AttemptPhase{});
}

}  // namespace

// The receiver's wait for the sender's dial runs on the session's clock: a sender that got
// through NAT traversal but never dials is given up on when that clock passes 30 s, not before.
TEST(QuicSessionAccept, ASenderThatNeverDialsIsGivenUpOnWhenTheSessionClockSaysSo) {
  runtime::Runtime rt{4, 1};
  auto server = test::start_peer_joined_server();
  auto ca = std::make_shared<const transport::SessionCert>(*transport::generate_self_signed_cert());
  auto cb = std::make_shared<const transport::SessionCert>(*transport::generate_self_signed_cert());
  auto clock = std::make_shared<test::StepClock>();
  const auto end = clock->now() + kQuicAcceptWait;
  auto sender = rt.spawn(link_without_dial(server->url(), ca));
  auto p = test::side_params(server->url(), "silent-room", cb);
  p.relay = true;
  p.clock = clock;
  auto receiver = rt.spawn(receiver_side(p));
  ASSERT_TRUE(clock->step_over(receiver, end));
  auto r = receiver.wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "quic: timed out waiting for the peer to dial (it may have failed its own connect)");
  auto link = sender.wait();  // the sender's link stayed up all along
  EXPECT_TRUE(link) << link.error().message;
}
