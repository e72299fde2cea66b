// The client core against a scripted server double: the two-step allocation, and the read
// loop's sorting of what arrives (wrong sources, stray requests, malformed datagrams).
#include <gtest/gtest.h>

#include "kavri/turn/client.hpp"
#include "sim.hpp"

namespace kavri::turn {
namespace {

using namespace sim;

stun::Bytes data_indication(const Endpoint& peer, std::size_t n, bool with_data = true) {
  stun::Message m(stun::MessageType{stun::method::kData, stun::MessageClass::Indication}, stun::random_transaction_id());
  write_peer_address(m, peer);
  if (with_data) add_data_attribute(m, stun::Bytes(n, 0x5A));
  return m.bytes();
}

TEST(ClassifyTest, DatagramKinds) {
  stun::Bytes cookie19(19, 0);
  cookie19[4] = 0x21, cookie19[5] = 0x12, cookie19[6] = 0xA4, cookie19[7] = 0x42;
  EXPECT_EQ(classify_datagram(cookie19), DatagramKind::Other);
  cookie19[0] = 0x40;  // now a ChannelData header with length 0 on 0x4000...
  EXPECT_EQ(classify_datagram(cookie19), DatagramKind::ChannelData);
  EXPECT_EQ(classify_datagram(stun::Bytes{0x40, 0x01, 0x00, 0x05, 1, 2, 3, 4}), DatagramKind::Other) << "length over the bytes";
  EXPECT_EQ(classify_datagram(stun::Bytes{0x40, 0x01, 0x00, 0x04, 1, 2, 3, 4}), DatagramKind::ChannelData);
  EXPECT_EQ(classify_datagram(stun::Bytes{0x3F, 0xFF, 0x00, 0x00}), DatagramKind::Other);
  EXPECT_EQ(classify_datagram(stun::Bytes{0x80, 0x00, 0x00, 0x00}), DatagramKind::Other);
  EXPECT_EQ(classify_datagram(stun::Bytes{0x40, 0x00}), DatagramKind::Other);
  stun::Message m(stun::MessageType{stun::method::kBinding, stun::MessageClass::Request}, stun::random_transaction_id());
  EXPECT_EQ(classify_datagram(m.bytes()), DatagramKind::Stun);
}

Task<Result<std::vector<Endpoint>>> fake_resolve(std::string host, std::string port) {
  if (host != "turn.example.org") co_return fail("resolve {}: host not found", host);
  co_return std::vector<Endpoint>{ep(("[2001:db8::10]:" + port).c_str()), ep(("192.0.2.10:" + port).c_str())};
}

TEST(CreateTest, ResolvesToAnAddressOfTheSocketsFamily) {
  Sim sim;
  auto sock = std::make_shared<FakeSocket>(sim.clock, kLocal);
  TurnClientSettings st;
  st.turn_server = "turn.example.org:3478";
  st.socket = sock;
  st.clock = sim.clock;
  st.resolve = fake_resolve;
  auto c = sim.get(TurnClient::create(st));
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->server_text(), "192.0.2.10:3478");
  st.turn_server = "nowhere.example.org:3478";
  auto bad = sim.get(TurnClient::create(st));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), TurnErrorKind::Util);
  EXPECT_EQ(bad.error().display(), "resolve nowhere.example.org: host not found");
  st.turn_server = "[2001:db8::10]:3478";
  auto v6 = sim.get(TurnClient::create(st));
  ASSERT_FALSE(v6) << "an IPv4 socket cannot reach an IPv6 server";
}

TEST(AllocateTest, LearnsRealmAndNonceThenAllocatesWithLongTermCredentials) {
  Sim sim;
  ClientRig rig(sim);
  auto a = sim.get(rig.client->allocate());
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->relayed_address, kRelayed);
  EXPECT_EQ(a->lifetime, std::chrono::seconds(600));
  EXPECT_EQ(a->nonce, "nonce-1");
  EXPECT_EQ(a->integrity, rig.server->key());
  EXPECT_EQ(rig.client->realm(), "example.org");

  auto reqs = rig.server->requests;
  ASSERT_EQ(reqs.size(), 2u);
  // First request: REQUESTED-TRANSPORT and FINGERPRINT only.
  std::vector<std::uint16_t> first, second;
  for (const auto& at : reqs[0].attributes()) first.push_back(at.type);
  for (const auto& at : reqs[1].attributes()) second.push_back(at.type);
  using namespace stun::attr;
  EXPECT_EQ(first, (std::vector<std::uint16_t>{kRequestedTransport, kFingerprint}));
  EXPECT_EQ(second, (std::vector<std::uint16_t>{kRequestedTransport, kUsername, kRealm, kNonce, kMessageIntegrity, kFingerprint}));
  EXPECT_EQ(reqs[1].find(kRequestedTransport)->value, (stun::Bytes{17, 0, 0, 0}));
  EXPECT_EQ(*reqs[1].get_text(kRealm), "example.org");
  EXPECT_EQ(*reqs[1].get_text(kNonce), "nonce-1");
  EXPECT_EQ(*reqs[1].get_text(kUsername), "user");
  EXPECT_TRUE(reqs[1].check_integrity(rig.server->key()));
  EXPECT_TRUE(reqs[1].fingerprint_ok());
  EXPECT_NE(reqs[0].transaction_id(), reqs[1].transaction_id());

  auto again = sim.get(rig.client->allocate());
  EXPECT_EQ(again.error().display(), "only one Allocate() caller is allowed");
  EXPECT_EQ(rig.server->requests.size(), 2u) << "nothing sent";
}

TEST(AllocateTest, FailuresOfEitherStep) {
  struct Case {
    const char* name;
    std::function<std::optional<ServerDouble::Reply>(ServerDouble&, const stun::Message&)> script;
    std::string error;
    std::size_t requests;
  };
  auto success_without_nonce = [](ServerDouble& s, const stun::Message& r) -> std::optional<ServerDouble::Reply> {
    return ServerDouble::Reply{false, s.success(r), kServer};
  };
  auto stale_second = [](ServerDouble& s, const stun::Message& r) -> std::optional<ServerDouble::Reply> {
    if (!r.has(stun::attr::kMessageIntegrity)) return std::nullopt;
    return ServerDouble::Reply{false, s.error(r, 438, "Stale Nonce", true), kServer};
  };
  auto quota = [](ServerDouble& s, const stun::Message& r) -> std::optional<ServerDouble::Reply> {
    if (!r.has(stun::attr::kMessageIntegrity)) return std::nullopt;
    auto m = s.answer(r, stun::MessageClass::ErrorResponse);
    m.add_error_code(486, "Allocation Quota Reached");
    return ServerDouble::Reply{false, s.sign(std::move(m)), kServer};
  };
  auto no_lifetime = [](ServerDouble& s, const stun::Message& r) -> std::optional<ServerDouble::Reply> {
    if (!r.has(stun::attr::kMessageIntegrity)) return std::nullopt;
    auto m = s.answer(r, stun::MessageClass::SuccessResponse);
    m.add_xor_address(stun::attr::kXorRelayedAddress, kRelayed);
    m.add(stun::attr::kLifetime, stun::Bytes{0, 0, 2});
    return ServerDouble::Reply{false, s.sign(std::move(m)), kServer};
  };
  auto silent = [](ServerDouble&, const stun::Message&) -> std::optional<ServerDouble::Reply> {
    return ServerDouble::Reply{true, std::nullopt, kServer};
  };
  const Case cases[] = {
      {"success without nonce", success_without_nonce, "attribute not found", 1},
      {"438 on the second request is not retried", stale_second, "Allocate error response (error 438: Stale Nonce)", 2},
      {"other error code", quota, "Allocate error response (error 486: Allocation Quota Reached)", 2},
      {"malformed lifetime", no_lifetime, "attribute size is invalid", 2},
      {"no answer", silent, "ErrAllRetransmissionsFailed", 7},
  };
  for (const auto& c : cases) {
    Sim sim;
    ClientRig rig(sim);
    ServerDouble& srv = *rig.server;
    auto script = c.script;
    srv.script = [&srv, script](const stun::Message& r) { return script(srv, r); };
    auto a = sim.get(rig.client->allocate());
    ASSERT_FALSE(a) << c.name;
    EXPECT_TRUE(a.error().display().starts_with(c.error)) << c.name << ": " << a.error().display();
    EXPECT_EQ(srv.requests.size(), c.requests) << c.name;
  }
}

TEST(AllocateTest, LostAnswersAreRetransmittedAndForeignAnswersIgnored) {
  Sim sim;
  ClientRig rig(sim);
  int n = 0;
  rig.server->script = [&](const stun::Message& r) -> std::optional<ServerDouble::Reply> {
    ++n;
    if (n == 1) return ServerDouble::Reply{true, std::nullopt, kServer};  // lost
    if (n == 3) {
      // A forged success for the signed request from another address, then a lost answer.
      auto forged = rig.server->success(r);
      return ServerDouble::Reply{false, forged, ep("198.51.100.7:3478")};
    }
    return std::nullopt;
  };
  auto a = sim.get(rig.client->allocate());
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(rig.server->requests.size(), 4u);
  EXPECT_EQ(rig.client->stats().dropped_foreign, 1u);
}

TEST(AllocateTest, AnswerSignedWithAnotherKeyIsNotTaken) {
  Sim sim;
  ClientRig rig(sim);
  int signed_seen = 0;
  rig.server->script = [&](const stun::Message& r) -> std::optional<ServerDouble::Reply> {
    if (!r.has(stun::attr::kMessageIntegrity) || ++signed_seen > 1) return std::nullopt;
    auto m = rig.server->answer(r, stun::MessageClass::SuccessResponse);
    m.add_xor_address(stun::attr::kXorRelayedAddress, ep("203.0.113.66:1"));
    m.add_u32(stun::attr::kLifetime, 600);
    m.add_message_integrity(stun::long_term_key("user", "example.org", "attacker"));
    return ServerDouble::Reply{false, m, kServer};
  };
  auto a = sim.get(rig.client->allocate());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->relayed_address, kRelayed) << "the forged answer was ignored, the retransmission answered";
  EXPECT_EQ(rig.client->stats().dropped_rejected, 1u);
}

struct Allocated {
  explicit Allocated(Sim& s) : rig(s) {
    auto a = s.get(rig.client->allocate());
    alloc = std::move(*a);
  }
  std::optional<RelayedDatagram> next() {
    auto r = alloc.queue->try_recv();
    return r;
  }
  ClientRig rig;
  RelayAllocation alloc;
};

TEST(ReadLoopTest, DropsWhatItCannotUseAndKeepsReading) {
  Sim sim;
  Allocated a(sim);
  auto& srv = *a.rig.server;
  const Endpoint peer = ep("198.51.100.1:5000");
  stun::Message binding(stun::MessageType{stun::method::kBinding, stun::MessageClass::Request}, stun::random_transaction_id());
  stun::Bytes truncated = data_indication(peer, 10);
  truncated.resize(30);
  stun::Bytes bad_fp = data_indication(peer, 8);
  {
    auto m = *stun::Message::decode(bad_fp);
    m.add_fingerprint();
    bad_fp = m.bytes();
    bad_fp.back() ^= 1;
  }
  srv.send(binding.bytes());                            // a stray request
  srv.send(truncated);                                  // undecodable STUN
  srv.send(bad_fp);                                     // wrong FINGERPRINT
  srv.send(data_indication(peer, 4, false));            // Data indication without DATA
  srv.send(stun::Bytes{0x40, 0x01, 0x00, 0x02, 7, 7, 0, 0});  // ChannelData on an unbound channel
  srv.send(data_indication(peer, 6), ep("198.51.100.99:3478"));  // relayed data from a stranger
  srv.send(data_indication(peer, 5));
  sim.drain();
  auto got = a.next();
  ASSERT_TRUE(got) << "the loop kept reading";
  EXPECT_EQ(got->payload.size(), 5u);
  EXPECT_EQ(got->peer, peer);
  EXPECT_FALSE(a.next());
  auto st = a.rig.client->stats();
  EXPECT_EQ(st.dropped_malformed, 5u);
  EXPECT_EQ(st.dropped_foreign, 1u);
}

TEST(ReadLoopTest, RelayedPayloadSizesAndChannelData) {
  Sim sim;
  Allocated a(sim);
  auto& srv = *a.rig.server;
  const Endpoint peer = ep("198.51.100.1:5000");
  {
    std::lock_guard lk(a.alloc.bindings->mutex);
    a.alloc.bindings->make(peer, TimePoint{});
  }
  srv.send(data_indication(peer, 2049));
  srv.send(data_indication(peer, 2048));
  // ChannelData with 3 bytes behind a 5-byte payload delivers exactly 5.
  srv.send(stun::Bytes{0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5, 9, 9, 9});
  sim.drain();
  auto first = a.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload.size(), 2048u);
  auto second = a.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload, (stun::Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(second->peer, peer);
  EXPECT_FALSE(a.next());
}

TEST(ReadLoopTest, DataBeforeAllocationIsDroppedAndCloseEndsTheQueue) {
  Sim sim;
  ClientRig rig(sim);
  rig.server->send(data_indication(ep("198.51.100.1:5000"), 4));
  sim.drain();
  auto a = sim.get(rig.client->allocate());
  ASSERT_TRUE(a) << "the loop survived the early data";
  rig.server->send(data_indication(ep("198.51.100.1:5000"), 3));
  sim.drain();
  EXPECT_TRUE(sim.get(rig.client->close()));
  EXPECT_TRUE(sim.get(rig.client->close()));
  // What was queued before the close is still there, then the queue ends.
  EXPECT_TRUE(a->queue->try_recv());
  EXPECT_TRUE(a->queue->is_closed());
  rig.server->send(data_indication(ep("198.51.100.1:5000"), 3));
  sim.drain();
  EXPECT_FALSE(a->queue->try_recv()) << "nothing is read after close";
}

}  // namespace
}  // namespace kavri::turn
