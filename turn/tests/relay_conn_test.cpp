// The relay connection against the scripted server double in simulated time: permissions,
// Send indications and ChannelData, channel binding states, stale nonces, reading, close.
#include "kavri/turn/relay_conn.hpp"

#include <gtest/gtest.h>

#include "sim.hpp"

namespace kavri::turn {
namespace {

using namespace sim;

const Endpoint kPeer = ep("198.51.100.1:5000");

// The requests recorded while the rig was set up are cleared, so the request counts in the tests
// cover only what the test itself causes.
struct Relay : RelayRig {
  explicit Relay(Sim& s) : RelayRig(s) { rig.server->requests.clear(); }
  Result<std::size_t> send(std::size_t n, Endpoint to = kPeer) {
    auto payload = std::make_shared<stun::Bytes>(n, 0x42);
    return sim.get(send_task(conn, payload, to));
  }
  // Parameters are taken by value because a coroutine copies them into its frame: the connection
  // and the payload stay alive for as long as the send is suspended, whatever the caller does.
  static Task<Result<std::size_t>> send_task(std::shared_ptr<RelayConn> c, std::shared_ptr<stun::Bytes> p, Endpoint to) {
    co_return co_await c->send_to(*p, to);
  }
  // Looks the binding up under the table's mutex and copies the state out before the lock goes, so
  // no pointer into the table escapes. An empty result means the peer has no binding at all, which
  // is different from BindingState::Failed.
  std::optional<BindingState> state(Endpoint peer = kPeer) {
    auto t = rig.client->bindings();
    std::lock_guard lk(t->mutex);
    auto* b = t->find_by_address(peer);
    if (!b) return std::nullopt;
    return b->state;
  }
  std::optional<std::uint16_t> number(Endpoint peer = kPeer) {
    auto t = rig.client->bindings();
    std::lock_guard lk(t->mutex);
    auto* b = t->find_by_address(peer);
    if (!b) return std::nullopt;
    return b->number;
  }
  // Needs at least one datagram sent before, since back() on an empty list is undefined. After a
  // drain this is the last datagram of everything that the send set off, not necessarily the
  // send's own.
  stun::Bytes last_sent() { return rig.sock->sent().back().bytes; }
};

// Keeps the order of the attributes in the message, so the comparisons below check their order as
// well as their presence.
std::vector<std::uint16_t> attr_types(const stun::Message& m) {
  std::vector<std::uint16_t> out;
  for (const auto& a : m.attributes()) out.push_back(a.type);
  return out;
}

TEST(RelayConnTest, PermissionThenSendIndicationThenChannelData) {
  Sim sim;
  Relay r(sim);
  auto sent = r.send(5);
  ASSERT_TRUE(sent) << sent.error().message;
  using namespace stun::attr;
  auto perms = r.rig.server->requests_of(stun::method::kCreatePermission);
  ASSERT_EQ(perms.size(), 1u);
  EXPECT_EQ(attr_types(perms[0]), (std::vector<std::uint16_t>{kXorPeerAddress, kUsername, kRealm, kNonce, kMessageIntegrity, kFingerprint}));
  EXPECT_EQ(*perms[0].get_xor_address(kXorPeerAddress), kPeer);
  // The datagram went as a Send indication, whose whole size is returned.
  auto stun_sent = r.rig.sock->sent_stun();
  auto ind = std::find_if(stun_sent.begin(), stun_sent.end(), [](const stun::Message& m) {
    return m.type() == stun::MessageType{stun::method::kSend, stun::MessageClass::Indication};
  });
  ASSERT_NE(ind, stun_sent.end());
  EXPECT_EQ(attr_types(*ind), (std::vector<std::uint16_t>{kData, kXorPeerAddress, kFingerprint}));
  EXPECT_EQ(*sent, ind->bytes().size());
  // The send returns without reporting on the channel bind; draining lets that exchange finish
  // before its request and the resulting state are checked.
  sim.drain();
  auto binds = r.rig.server->requests_of(stun::method::kChannelBind);
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(attr_types(binds[0]), (std::vector<std::uint16_t>{kXorPeerAddress, kChannelNumber, kUsername, kRealm, kNonce, kMessageIntegrity, kFingerprint}));
  // The value is four bytes: the channel number 0x4000 in network order, then two reserved zero
  // bytes.
  EXPECT_EQ(binds[0].find(kChannelNumber)->value, (stun::Bytes{0x40, 0x00, 0, 0}));
  EXPECT_EQ(r.state(), BindingState::Ready);

  // Bound: a 5-byte payload is a 12-byte ChannelData frame.
  auto framed = r.send(5);
  ASSERT_TRUE(framed);
  // 4 bytes of header plus 5 of payload make 9, padded up to the next multiple of four, 12. The
  // length field in the frame below stays 5, because padding is not counted in it.
  EXPECT_EQ(*framed, 12u);
  EXPECT_EQ(r.last_sent(), (stun::Bytes{0x40, 0x00, 0x00, 0x05, 0x42, 0x42, 0x42, 0x42, 0x42, 0, 0, 0}));

  // Another port on the permitted IP: no CreatePermission, its own channel.
  const Endpoint other_port = ep("198.51.100.1:5001");
  ASSERT_TRUE(r.send(3, other_port));
  sim.drain();
  EXPECT_EQ(r.rig.server->requests_of(stun::method::kCreatePermission).size(), 1u);
  EXPECT_EQ(r.number(other_port), 0x4001);
  EXPECT_EQ(r.state(other_port), BindingState::Ready);
}

TEST(RelayConnTest, StaleNoncesOnCreatePermission) {
  Sim sim;
  Relay r(sim);
  int stale_left = 1;
  r.rig.server->script = [&](const stun::Message& q) -> std::optional<ServerDouble::Reply> {
    // The method is tested first, so only CreatePermission requests use up the counter. With 1
    // left, the first request gets a 438; the second finds 0 and returns nullopt, which leaves the
    // answer to the double's normal handling.
    if (q.type().method != stun::method::kCreatePermission || stale_left-- <= 0) return std::nullopt;
    // Changed before the error is built, so that the 438 hands out the new nonce and the retry can
    // be told apart by it.
    r.rig.server->nonce = "nonce-2";
    return ServerDouble::Reply{false, r.rig.server->error(q, 438, "Stale Nonce", true), kServer};
  };
  ASSERT_TRUE(r.send(5));
  auto perms = r.rig.server->requests_of(stun::method::kCreatePermission);
  ASSERT_EQ(perms.size(), 2u);
  EXPECT_EQ(*perms[1].get_text(stun::attr::kNonce), "nonce-2") << "retried with the new nonce";
  EXPECT_EQ(r.conn->state()->nonce(), "nonce-2");

  // Three in a row: "try again", and no permission entry is left.
  stale_left = 3;
  // A new IP address is needed here, as the first one already has its permission and would cause
  // no request. Three more attempts bring the total from 2 to 5, and the one permission still
  // counted is the first peer's.
  auto failed = r.send(5, ep("198.51.100.2:5000"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "try again");
  EXPECT_EQ(r.rig.server->requests_of(stun::method::kCreatePermission).size(), 5u);
  EXPECT_EQ(r.conn->state()->permission_count(), 1u);
}

TEST(RelayConnTest, RefusedPermissionFailsTheSendWithTheAnswerText) {
  Sim sim;
  Relay r(sim);
  r.rig.server->script = [&](const stun::Message& q) -> std::optional<ServerDouble::Reply> {
    if (q.type().method != stun::method::kCreatePermission) return std::nullopt;
    auto m = r.rig.server->answer(q, stun::MessageClass::ErrorResponse);
    m.add_error_code(403, "Forbidden");
    // Signing comes last, after the error code is added, because the integrity value covers the
    // attributes that precede it.
    return ServerDouble::Reply{false, r.rig.server->sign(std::move(m)), kServer};
  };
  auto failed = r.send(5);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "CreatePermission error response (error 403: Forbidden)");
  EXPECT_EQ(r.conn->state()->permission_count(), 0u);
  EXPECT_FALSE(r.state()) << "nothing was sent, no binding made";
}

TEST(RelayConnTest, RefusedChannelBindKeepsThePeerOnSendIndications) {
  Sim sim;
  Relay r(sim);
  r.rig.server->script = [&](const stun::Message& q) -> std::optional<ServerDouble::Reply> {
    if (q.type().method != stun::method::kChannelBind) return std::nullopt;
    // Every ChannelBind is refused, so the single request counted at the end shows that a Failed
    // binding is not tried again by later sends. The sends themselves still succeed, since the
    // bind's outcome is not part of their result.
    return ServerDouble::Reply{false, r.rig.server->error(q, 438, "Stale Nonce", true), kServer};
  };
  ASSERT_TRUE(r.send(5));
  sim.drain();
  EXPECT_EQ(r.state(), BindingState::Failed);
  EXPECT_EQ(r.conn->state()->nonce(), "nonce-1") << "a ChannelBind 438 changes no nonce";
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(r.send(5));
    // Draining before the check matters: if this send had started another bind, that request would
    // now be the last datagram and the method check would fail.
    sim.drain();
    auto m = stun::Message::decode(r.last_sent());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type().method, stun::method::kSend);
  }
  EXPECT_EQ(r.rig.server->requests_of(stun::method::kChannelBind).size(), 1u);
}

TEST(RelayConnTest, LostChannelBindAnswerRemovesTheBindingAndLaterChannelDataIsDropped) {
  Sim sim;
  Relay r(sim);
  r.rig.server->script = [&](const stun::Message& q) -> std::optional<ServerDouble::Reply> {
    if (q.type().method != stun::method::kChannelBind) return std::nullopt;
    // The request is recorded but gets no answer, so the client can only retransmit until it gives
    // up.
    return ServerDouble::Reply{true, std::nullopt, kServer};
  };
  ASSERT_TRUE(r.send(5));
  sim.run_for(5s);
  EXPECT_EQ(r.state(), BindingState::Requested);
  // While the bind is under way, datagrams go as Send indications.
  ASSERT_TRUE(r.send(5));
  EXPECT_EQ(stun::Message::decode(r.last_sent())->type().method, stun::method::kSend);
  // This makes 8 s since the first send. At 5 s the bind was still being retransmitted; now its
  // last wait has run out and the entry is gone.
  sim.run_for(3s);
  EXPECT_FALSE(r.state()) << "removed after the retransmission limit";
  // The server did bind 0x4000; its ChannelData on that number is dropped, the loop goes on.
  r.rig.server->send(stun::Bytes{0x40, 0x00, 0x00, 0x01, 9, 0, 0, 0});
  r.rig.server->script = nullptr;
  ASSERT_TRUE(r.send(5));
  sim.drain();
  // Numbers are not handed out again after a failed bind: 0x4000 was used by the removed binding,
  // so the new one gets 0x4001.
  EXPECT_EQ(r.number(), 0x4001);
  EXPECT_EQ(r.state(), BindingState::Ready);
  stun::Message ind(stun::MessageType{stun::method::kData, stun::MessageClass::Indication}, stun::random_transaction_id());
  write_peer_address(ind, kPeer);
  add_data_attribute(ind, stun::Bytes{1, 2});
  r.rig.server->send(ind.bytes());
  sim.drain();
  std::vector<std::uint8_t> buf(64);
  auto got = sim.get(r.conn->recv_from(buf));
  ASSERT_TRUE(got) << "the read loop still runs";
  EXPECT_EQ(got->size, 2u);
  EXPECT_EQ(r.rig.client->stats().dropped_malformed, 1u);
}

TEST(RelayConnTest, ReadyBindingIsBoundAgainOnlyAfterMoreThan300Seconds) {
  Sim sim;
  Relay r(sim);
  TimePoint made = sim.clock->now();
  ASSERT_TRUE(r.send(5));
  sim.drain();
  ASSERT_EQ(r.state(), BindingState::Ready);
  // Runs up to a fixed point, 300 s after the time taken before the first send, rather than for a
  // flat 300 s. Time spent in between cannot shift the boundary.
  sim.run_for(made + 300s - sim.clock->now());
  ASSERT_TRUE(r.send(5));
  sim.drain();
  EXPECT_EQ(r.rig.server->requests_of(stun::method::kChannelBind).size(), 1u) << "exactly 300 s: no re-bind";
  // The smallest step past the limit used here: the age is now strictly greater than 300 s, which
  // is what starts the re-bind.
  sim.run_for(std::chrono::microseconds(1));
  auto framed = r.send(5);
  ASSERT_TRUE(framed);
  EXPECT_EQ(*framed, 12u) << "the datagram that starts the re-bind still goes as ChannelData";
  sim.drain();
  auto binds = r.rig.server->requests_of(stun::method::kChannelBind);
  ASSERT_EQ(binds.size(), 2u);
  // A re-bind keeps the peer's number. A new one would show as 0x4001.
  EXPECT_EQ(binds[1].find(stun::attr::kChannelNumber)->value, (stun::Bytes{0x40, 0x00, 0, 0}));
  EXPECT_EQ(r.state(), BindingState::Ready);
  // The re-bind moved refreshed_at: another send right away starts nothing.
  ASSERT_TRUE(r.send(5));
  sim.drain();
  EXPECT_EQ(r.rig.server->requests_of(stun::method::kChannelBind).size(), 2u);
}

TEST(RelayConnTest, ReadingShortBuffersAndAfterClose) {
  Sim sim;
  Relay r(sim);
  // Both datagrams are queued before the first read. With a 100-byte buffer the 200-byte one fails
  // and the 50-byte one fits.
  for (std::size_t n : {200u, 50u}) {
    stun::Message ind(stun::MessageType{stun::method::kData, stun::MessageClass::Indication}, stun::random_transaction_id());
    write_peer_address(ind, kPeer);
    add_data_attribute(ind, stun::Bytes(n, 7));
    r.rig.server->send(ind.bytes());
  }
  sim.drain();
  std::vector<std::uint8_t> buf(100);
  auto short_read = sim.get(r.conn->recv_from(buf));
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().message, "too short buffer");
  // The failed read has used up the long datagram: this read returns the following 50 bytes, not a
  // remainder or a second error.
  auto next = sim.get(r.conn->recv_from(buf));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->size, 50u);
  EXPECT_EQ(next->from, kPeer);
  // Closing the client, not the connection, is what makes reads on the relay end with an error.
  // The queue is empty by then.
  sim.get(r.rig.client->close());
  auto closed = sim.get(r.conn->recv_from(buf));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "already closed");
}

TEST(RelayConnTest, CloseSendsOneRefreshWithLifetimeZeroWithoutWaiting) {
  Sim sim;
  Relay r(sim);
  // With no request answered, a close that waited would have to move the simulated clock, which
  // the time check below would catch.
  r.rig.server->script = [](const stun::Message&) { return ServerDouble::Reply{true, std::nullopt, kServer}; };
  auto start = sim.clock->ms();
  EXPECT_TRUE(sim.get(r.conn->close()));
  EXPECT_EQ(sim.clock->ms(), start) << "close does not wait for the answer";
  auto refreshes = r.rig.server->requests_of(stun::method::kRefresh);
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(*refreshes[0].get_u32(stun::attr::kLifetime), 0u);
  EXPECT_FALSE(r.conn->allocation_timer().running());
  EXPECT_FALSE(r.conn->permission_timer().running());
  // A repeated close succeeds too and sends its own Refresh, hence two in total. Callers that must
  // release only once have to see to that themselves.
  EXPECT_TRUE(sim.get(r.conn->close()));
  EXPECT_EQ(r.rig.server->requests_of(stun::method::kRefresh).size(), 2u);
}

TEST(RelayConnTest, DatagramSocketShape) {
  Sim sim;
  Relay r(sim);
  std::vector<std::uint8_t> buf(8);
  // A relay serves many peers, so the calls that assume one fixed peer return an error, and there
  // is no remote address to report.
  EXPECT_EQ(sim.get(r.conn->connect(kPeer)).error().message, "Not applicable");
  EXPECT_EQ(sim.get(r.conn->recv(buf)).error().message, "Not applicable");
  EXPECT_EQ(sim.get(r.conn->send(buf)).error().message, "Not applicable");
  EXPECT_EQ(r.conn->local_addr(), kRelayed);
  EXPECT_FALSE(r.conn->remote_addr());
  EXPECT_EQ(r.conn->as_concrete(), r.conn.get());
}

}  // namespace
}  // namespace kavri::turn
