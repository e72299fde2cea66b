// Two endpoints in one room of the signalling test server on loopback, relay-only: both
// derive the same security code, a tampered revelation gives the commitment mismatch, a
// newer wire revision is reported first, a dropped connection ends the waits at once, and
// QUIC with pinned certificates runs over the relay until the room's connections go.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <kavri/core/identity.hpp>
#include <kavri/nat/connect.hpp>
#include <kavri/nat/handshake.hpp>
#include <kavri/nat/link.hpp>
#include <kavri/signal/session.hpp>
#include <kavri/signal/state.hpp>
#include <kavri/support/signal_server.hpp>
#include <kavri/transport/cert.hpp>
#include <kavri/transport/peer_conn.hpp>
#include <kavri/transport/quic_config.hpp>
#include <kavri/transport/sasdh.hpp>

#include "link_quic.hpp"
#include "signal_pair.hpp"

namespace kavri::nat {
namespace {

using namespace std::chrono_literals;
using signal::SignalRole;

using RelayFixture = SignalFixture;

NatConnectArgs relay_args(std::string fp, bool answerer) {
  NatConnectArgs a;
  a.local_fingerprint = std::move(fp);
  a.relay_only = true;
  a.answerer = answerer;
  a.stun_url = "not a url";  // unused on the relay-only path
  // The production timing: under a loaded machine a 3 s budget (200 ms ticks) is too tight for
  // two joins and a handshake, and nothing here waits for a timeout.
  a.timing.tick = 1000ms;
  return a;
}

// A scripted peer: commits to (fp, key) and then reveals `record` as its answer.
Task<Result<void>> scripted_peer(std::string url, std::string code, std::string commit_fp, core::Bytes32 commit_key,
                                 signal::Offer record) {
  auto s = co_await signal::signal_join(std::move(url), std::move(code), SignalRole::Receiver, false);
  if (!s) co_return fail(s.error());
  auto sender = s->sender();
  auto commit = core::sas_commitment(commit_fp, commit_key);
  for (int i = 0; i < 30; ++i) {
    (void)signal::send_sas_commit(sender, commit, std::nullopt);
    (void)signal::send_signal_message(sender, signal::SignalType::Answer, record);
    co_await runtime::sleep(100ms);
  }
  co_return Result<void>{};
}

std::string hex_fp(char c) { return std::string(64, c); }

TEST_F(RelayFixture, SameSecurityCodeAndQuicOverRelay) {
  auto ca = transport::generate_self_signed_cert();
  auto cb = transport::generate_self_signed_cert();
  ASSERT_TRUE(ca && cb);
  auto ha = rt.spawn(side(server->url(), "room-quic", SignalRole::Sender, relay_args(ca->fingerprint, false)));
  auto hb = rt.spawn(side(server->url(), "room-quic", SignalRole::Receiver, relay_args(cb->fingerprint, true)));
  auto a = ha.wait();
  auto b = hb.wait();
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(a->sas, b->sas);
  EXPECT_EQ(a->sas.size(), 8u);
  EXPECT_EQ(a->peer_fingerprint, cb->fingerprint);
  EXPECT_EQ(b->peer_fingerprint, ca->fingerprint);
  EXPECT_TRUE(a->relayed);
  EXPECT_FALSE(a->turn);
  EXPECT_FALSE(a->remote_addr);
  EXPECT_EQ(a->peer_mc_udp_port, 0);

  auto q = LinkQuic::over(rt.executor(), *a, *b, *ca, *cb);
  ASSERT_TRUE(q) << q.error().message;
  auto sa = q->sa;

  Bytes payload(300'000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);

  struct Run {
    // What the session does: close the QUIC connection once the link's socket closed.
    static Task<Result<void>> close_on_link_end(PacketSocketPtr sock, std::shared_ptr<quic::Connection> conn) {
      co_await sock->closed();
      conn->close(0, std::string_view(kLinkClosed));
      co_return Result<void>{};
    }
  };
  auto conn_a = std::make_shared<quic::Connection>();
  auto conn_b = std::make_shared<quic::Connection>();
  auto reader = rt.spawn(LinkQuic::accept_and_read(q->eb, conn_b));
  auto writer = rt.spawn(LinkQuic::dial_and_write(q->ea, q->dial, payload, conn_a));
  auto w = writer.wait();
  ASSERT_TRUE(w) << w.error().message;
  auto got = reader.wait();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, payload);
  EXPECT_EQ(transport::peer_fingerprint(*conn_a), cb->fingerprint);

  // The room's connections go: the relay ends, the sockets close, the session closes QUIC.
  auto wa = rt.spawn(runtime::with_deadline(10s, Run::close_on_link_end(sa, conn_a)));
  server->drop_all();
  auto closed = wa.wait();
  ASSERT_TRUE(closed) << closed.error().message;
  auto info = conn_a->close_info();
  ASSERT_TRUE(info);
  // Either the session's close went first (its reason) or the endpoint saw its socket end
  // first (the connection's own text carries the socket's error).
  std::string reason(info->reason.begin(), info->reason.end());
  EXPECT_TRUE(reason == "link closed" || info->message.find("link closed") != std::string::npos)
      << "kind " << int(info->kind) << " reason '" << reason << "' message '" << info->message << "'";
  auto t = net::Transmit{virtual_peer_addr(), std::span<const std::uint8_t>(payload.data(), 10)};
  // After the relay ended the link refuses sends once the pump has seen the failure.
  (void)sa->try_send(t);
}

TEST_F(RelayFixture, TamperedRevelationIsACommitmentMismatch) {
  core::Bytes32 committed{}, revealed{};
  committed[0] = 1;
  revealed[0] = 2;
  struct Case {
    const char* name;
    std::string commit_fp;
    std::string reveal_fp;
    core::Bytes32 reveal_key;
  };
  const Case cases[] = {{"key swapped", hex_fp('b'), hex_fp('b'), revealed},
                        {"fingerprint swapped", hex_fp('b'), hex_fp('c'), committed}};
  int n = 0;
  for (const auto& c : cases) {
    std::string room = "room-mitm-" + std::to_string(n++);
    signal::Offer rec;
    rec.fingerprint = c.reveal_fp;
    signal::set_offer_epk(rec, c.reveal_key);
    auto peer = rt.spawn(scripted_peer(server->url(), room, c.commit_fp, committed, signal::offer_with_caps(rec)));
    auto r = rt.spawn(side(server->url(), room, SignalRole::Sender, relay_args(hex_fp('a'), false))).wait();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, "relay: SAS commitment mismatch — possible man-in-the-middle; aborting") << c.name;
    peer.abort();
  }
}

// The relay-only path with a peer whose record says that it never uses a relay ends before
// any datagram: the session would go through a middleman the peer refuses. A side that
// refuses relays itself does not start it.
TEST_F(RelayFixture, RelayOnlyPathRefusesAPeerThatNeverUsesARelay) {
  core::Bytes32 key{};
  key[0] = 4;
  signal::Offer rec;
  rec.fingerprint = hex_fp('b');
  signal::set_offer_epk(rec, key);
  add_no_relay_cap(rec);
  ASSERT_TRUE(refuses_relay(rec));
  auto peer = rt.spawn(scripted_peer(server->url(), "room-norelay", hex_fp('b'), key, rec));
  auto args = relay_args(hex_fp('a'), false);
  args.peer_refuses_relay = std::make_shared<std::atomic<bool>>(false);
  auto r = rt.spawn(side(server->url(), "room-norelay", SignalRole::Sender, args)).wait();
  ASSERT_FALSE(r) << "the session went through the relay";
  EXPECT_EQ(r.error().message, "relay: the peer's security level is Paranoid, which never uses a relay");
  EXPECT_TRUE(args.peer_refuses_relay->load());
  peer.abort();

  auto own = relay_args(hex_fp('a'), false);
  own.no_relay = true;
  auto o = rt.spawn(side(server->url(), "room-norelay-own", SignalRole::Sender, own)).wait();
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message, "relay: the Paranoid security level never uses a relay");
}

// The record of a side that refuses relays carries the word beside the build's capabilities;
// an ordinary record does not.
TEST(NoRelayRecord, OnlyARefusingSideSaysSo) {
  core::Bytes32 key{};
  RecordFields f;
  auto plain = build_own_record(HandshakePath::kIce, f, "room", hex_fp('a'), key);
  EXPECT_FALSE(refuses_relay(signal::offer_with_caps(plain)));
  f.no_relay = true;
  auto refusing = build_own_record(HandshakePath::kIce, f, "room", hex_fp('a'), key);
  auto sent = signal::offer_with_caps(refusing);  // what send_offer puts on the wire
  EXPECT_TRUE(refuses_relay(sent));
  EXPECT_NE(std::find(sent.caps.begin(), sent.caps.end(), "fec"), sent.caps.end());
  auto back = signal::read_offer(signal::offer_to_json(sent));
  ASSERT_TRUE(back);
  EXPECT_TRUE(refuses_relay(*back));
}

TEST_F(RelayFixture, VersionMismatchIsReportedFirst) {
  core::Bytes32 key{};
  key[0] = 3;
  signal::Offer rec;
  rec.fingerprint = "not a fingerprint";
  rec.wire_min = 2;
  rec.wire_rev = 2;
  auto peer = rt.spawn(scripted_peer(server->url(), "room-ver", hex_fp('b'), key, rec));
  auto r = rt.spawn(side(server->url(), "room-ver", SignalRole::Sender, relay_args(hex_fp('a'), false))).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, *signal::wire_rev_mismatch_message(2, 2));
  peer.abort();
}

TEST_F(RelayFixture, DroppedSignallingEndsTheWaitAtOnce) {
  auto args = relay_args(hex_fp('a'), false);
  args.timing.tick = 1000ms;  // 15 s before a timeout; the drop must end it first
  auto h = rt.spawn(side(server->url(), "room-drop", SignalRole::Sender, args));
  ASSERT_TRUE(server->wait_for_joins(1, 5s));
  std::this_thread::sleep_for(300ms);
  server->drop_all();
  auto r = rt.spawn(runtime::with_deadline(5s, h.join())).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "relay: signaling closed before SAS commit");
}

}  // namespace
}  // namespace kavri::nat
