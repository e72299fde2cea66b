// Two QUIC sessions in one process through the signalling test server's relay: the same
// security code and pinned fingerprints on both sides, the session flag raised when the
// relay throttles the room with its byte cap, and the connection closed with "link closed"
// when the signalling connections (and with them the link) go away.
#include <gtest/gtest.h>

#include <kavri/support/signal_server.hpp>
#include <kavri/transport/cert.hpp>

#include "kavri/agent/quic_session.hpp"
#include "session_side.hpp"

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
