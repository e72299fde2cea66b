// The relay connection under the datagram-socket interface, in simulated time.
#include "kavri/turn/relay_socket.hpp"

#include <gtest/gtest.h>

#include "sim.hpp"

namespace kavri::turn {
namespace {

using namespace sim;

const Endpoint kPeer = ep("198.51.100.1:5000");

struct Rig : RelayRig {
  explicit Rig(Sim& s) : RelayRig(s) { sock = make_relay_socket(conn, s.ioc.get_executor()); }
  // This body runs before the RelayRig base is destroyed, so the socket is closed and let go while
  // the rig it works on still exists.
  ~Rig() {
    sock->close();
    sock.reset();
  }
  void inject(std::size_t n) {
    stun::Message ind(stun::MessageType{stun::method::kData, stun::MessageClass::Indication}, stun::random_transaction_id());
    write_peer_address(ind, kPeer);
    add_data_attribute(ind, stun::Bytes(n, 3));
    rig.server->send(ind.bytes());
  }
  std::shared_ptr<net::DatagramSocket> sock;
};

// Buffer and metadata are shared pointers held in the coroutine frame, because a spawned read can
// stay suspended long after the call. The slot is a local for the same reason: the span passed to
// recv points at it across the await.
Task<Result<std::size_t>> recv_one(std::shared_ptr<net::DatagramSocket> s, std::shared_ptr<std::vector<std::uint8_t>> buf,
                                   std::shared_ptr<net::RecvMeta> meta) {
  std::span<std::uint8_t> slot(*buf);
  co_return co_await s->recv(std::span<const std::span<std::uint8_t>>(&slot, 1), std::span<net::RecvMeta>(meta.get(), 1));
}

TEST(RelaySocketTest, CarriesDatagramsBothWays) {
  Sim sim;
  Rig r(sim);
  EXPECT_EQ(r.sock->local_address(), kRelayed);
  EXPECT_EQ(r.sock->max_send_segments(), 1u);
  std::vector<std::uint8_t> payload(40, 9);
  net::Transmit t{kPeer, payload};
  // kSent means accepted into the queue, not yet on the wire. The drain lets the writer get the
  // permission and send the indication.
  ASSERT_EQ(*r.sock->try_send(t), net::SendStatus::kSent);
  sim.drain();
  auto sent = r.rig.sock->sent_stun();
  auto ind = std::find_if(sent.begin(), sent.end(), [](const stun::Message& m) { return m.type().method == stun::method::kSend; });
  ASSERT_NE(ind, sent.end());
  EXPECT_EQ(ind->find(stun::attr::kData)->value, stun::Bytes(payload.begin(), payload.end()));

  // A datagram longer than the slot is cut to it.
  r.inject(200);
  auto buf = std::make_shared<std::vector<std::uint8_t>>(100);
  auto meta = std::make_shared<net::RecvMeta>();
  auto n = sim.get(recv_one(r.sock, buf, meta));
  ASSERT_TRUE(n) << n.error().message;
  // The result counts datagrams, not bytes; the byte length is in the metadata. Of the 200 bytes
  // injected, 100 are kept and the read succeeds, whereas recv_from on the connection reports a
  // short buffer as an error.
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(meta->len, 100u);
  EXPECT_EQ(meta->source, kPeer);
}

TEST(RelaySocketTest, FullQueueWaitsAndCloseEndsEverything) {
  Sim sim;
  Rig r(sim);
  // The permission is never answered, so the writer holds the first datagram for 7.8 s.
  r.rig.server->script = [](const stun::Message&) { return ServerDouble::Reply{true, std::nullopt, kServer}; };
  std::vector<std::uint8_t> payload(10, 1);
  net::Transmit t{kPeer, payload};
  std::size_t accepted = 0;
  while (*r.sock->try_send(t) == net::SendStatus::kSent) {
    // Draining after each accepted datagram lets the writer take the first one out of the queue,
    // which is where the extra one in the expected count comes from. The limit of 1000 ends the
    // loop if the queue never fills.
    sim.drain();
    ASSERT_LT(++accepted, 1000u);
  }
  EXPECT_EQ(accepted, kRelaySendQueue + 1) << "one in the writer, the rest queued";
  auto w = sim.spawn(r.sock->writable());
  sim.drain();
  EXPECT_FALSE(w.is_finished());
  // Just past the 7.8 s after which the first send gives up; the writer then takes the next
  // datagram and frees a place.
  sim.run_for(8s);
  ASSERT_TRUE(w.is_finished()) << "room again once the first send gave up";
  EXPECT_TRUE(*w.try_result());

  auto buf = std::make_shared<std::vector<std::uint8_t>>(100);
  auto meta = std::make_shared<net::RecvMeta>();
  auto pending = sim.spawn(recv_one(r.sock, buf, meta));
  // Lets the read reach its wait first, so that the close has to wake a pending read rather than
  // refuse a new one.
  sim.drain();
  r.sock->close();
  r.sock->close();
  sim.drain();
  ASSERT_TRUE(pending.is_finished());
  EXPECT_EQ(pending.try_result()->error().message, "socket closed");
  EXPECT_FALSE(r.sock->try_send(t));
  EXPECT_FALSE(sim.get(r.sock->writable()));
}

// A socket that owns its relay releases the allocation once, however it ends: a Refresh with
// lifetime 0, then the client's close (the relay then reads as closed).
TEST(RelaySocketTest, AnOwningSocketReleasesItsAllocationOnce) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "closed twice");
    Sim sim;
    // Each round has its own simulation and server, so the Refresh count of one way of ending
    // cannot leak into the other.
    ClientRig rig(sim);
    auto a = sim.get(rig.client->allocate());
    ASSERT_TRUE(a);
    auto conn = RelayConn::create(*rig.client, std::move(*a));
    // Built from a candidate that includes the client, the socket owns the relay and must release
    // it. The test keeps its own pointer to the connection in order to read from it afterwards.
    auto sock = make_relay_socket(RelayCandidate{*rig.client, conn, kLocal, kRelayed}, sim.ioc.get_executor());
    sim.drain();
    EXPECT_TRUE(rig.server->requests_of(stun::method::kRefresh).empty()) << "nothing released while open";
    if (drop) {
      sock.reset();
    } else {
      sock->close();
      sock->close();
    }
    // Neither close() nor the destructor waits for the release, so it needs this drain to run
    // before the requests are counted.
    sim.drain();
    auto refreshes = rig.server->requests_of(stun::method::kRefresh);
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(*refreshes[0].get_u32(stun::attr::kLifetime), 0u);
    std::vector<std::uint8_t> buf(100);
    auto closed = sim.get(conn->recv_from(buf));
    ASSERT_FALSE(closed);
    // This is the text a read gives once the client is closed, so the release went beyond the
    // Refresh.
    EXPECT_EQ(closed.error().message, "already closed");
  }
}

}  // namespace
}  // namespace kavri::turn
