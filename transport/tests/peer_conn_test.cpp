// Pinned QUIC peer connections over loopback: handshake with the right pin, a wrong pin and no
// client certificate; the single-connection form's streams, key export and close.
#include <kavri/transport/peer_conn.hpp>
#include <kavri/transport/quic_config.hpp>
#include <kavri/transport/udp.hpp>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace kavri::transport {
namespace {

using namespace std::chrono_literals;

struct Peers {
  runtime::Runtime rt{4, 2};
  SessionCert server_cert = *generate_self_signed_cert();
  SessionCert client_cert = *generate_self_signed_cert();
  quic::Endpoint server, client;

  void listen(const quic::Config& scfg) {
    auto s = udp_socket_new(0);
    ASSERT_TRUE(s);
    auto e = endpoint_from_socket(rt.executor(), std::move(*s), scfg);
    ASSERT_TRUE(e) << e.error().message;
    server = *e;
    auto c = bind_udp_endpoint(rt.executor(), std::nullopt);
    ASSERT_TRUE(c) << c.error().message;
    client = *c;
  }
  quic::UdpEndpoint server_addr() const {
    return quic::UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), server.local_address().port());
  }
  Result<quic::Connection> dial(const quic::Config& ccfg) {
    return rt.spawn(runtime::with_deadline(10s, client.connect(server_addr(), ccfg))).wait();
  }
};

TEST(PeerQuic, RightPinConnectsBothWays) {
  Peers p;
  p.listen(*peer_quic_server_config(p.server_cert, p.client_cert.fingerprint));
  auto acc = p.rt.spawn(p.server.accept());
  auto c = p.dial(*peer_quic_client_config(p.client_cert, p.server_cert.fingerprint));
  ASSERT_TRUE(c) << c.error().message;
  auto s = acc.wait();
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(peer_fingerprint(*c), p.server_cert.fingerprint);
  EXPECT_EQ(peer_fingerprint(*s), p.client_cert.fingerprint);
  EXPECT_EQ(c->negotiated_alpn(), "kavri/1");
}

TEST(PeerQuic, WrongPinFailsWithPinText) {
  Peers p;
  auto other = *generate_self_signed_cert();
  p.listen(*peer_quic_server_config(p.server_cert, p.client_cert.fingerprint));
  auto c = p.dial(*peer_quic_client_config(p.client_cert, other.fingerprint));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, kPinMismatch);
}

TEST(PeerQuic, ServerRefusesWrongClientAndMissingClientCert) {
  Peers p;
  auto other = *generate_self_signed_cert();
  p.listen(*peer_quic_server_config(p.server_cert, p.client_cert.fingerprint));
  // A client whose certificate is not the pinned one.
  auto c = p.dial(*peer_quic_client_config(other, p.server_cert.fingerprint));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message.find("peer refused the handshake"), std::string::npos) << c.error().message;
  // A client without a certificate, pinning the server correctly.
  auto tls = *tls_client_config(p.server_cert.fingerprint, kPeerAlpn);
  auto nocert = p.dial(quic_config_from_tls(tls, quic_transport_config()));
  ASSERT_FALSE(nocert);
  EXPECT_NE(nocert.error().message.find("peer refused the handshake"), std::string::npos) << nocert.error().message;
}

struct Single {
  Peers p;
  PeerConnPtr dialer, listener;
  quic::Connection cconn, sconn;
  void up() {
    p.listen(*peer_quic_server_config(p.server_cert, p.client_cert.fingerprint));
    auto acc = p.rt.spawn(p.server.accept());
    auto c = p.dial(*peer_quic_client_config(p.client_cert, p.server_cert.fingerprint));
    ASSERT_TRUE(c) << c.error().message;
    auto s = acc.wait();
    ASSERT_TRUE(s);
    cconn = *c;
    sconn = *s;
    dialer = SingleQuicConn::make(*c, p.client);
    listener = SingleQuicConn::make(*s, p.server);
  }
};

TEST(SingleQuicConnTest, ControlStreamSlotsAndFinishTwice) {
  Single s;
  s.up();
  EXPECT_EQ(s.dialer->subflow_count(), 1u);
  EXPECT_TRUE(s.dialer->link_bytes().empty());
  EXPECT_TRUE(s.dialer->quic_connection().has_value());
  auto run = [](PeerConnPtr d, PeerConnPtr l) -> Task<Result<std::string>> {
    auto st = co_await d->open_bi_on(5);
    if (!st) co_return std::unexpected(st.error());
    if (st->slot != 0) co_return fail("slot {}", st->slot);
    std::string msg = "hello control";
    auto w = co_await st->send->write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
    if (!w) co_return std::unexpected(w.error());
    auto f1 = co_await st->send->finish();
    if (!f1) co_return std::unexpected(f1.error());
    auto f2 = co_await st->send->finish();
    if (f2) co_return fail("second finish succeeded");
    auto in = co_await l->accept_bi();
    if (!in) co_return std::unexpected(in.error());
    std::string got;
    std::vector<std::uint8_t> buf(64);
    for (;;) {
      auto n = co_await in->recv->read(buf);
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) break;
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    co_return got + "|" + f2.error().message;
  };
  auto r = s.p.rt.spawn(run(s.dialer, s.listener)).wait();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "hello control|input/output error: stream already finished");
}

TEST(SingleQuicConnTest, ExportEqualAtBothEndsDifferentAcrossConnections) {
  Single a;
  a.up();
  Single b;
  b.up();
  auto x1 = a.dialer->export_sas_secret();
  auto x2 = a.listener->export_sas_secret();
  auto y1 = b.dialer->export_sas_secret();
  ASSERT_TRUE(x1 && x2 && y1);
  EXPECT_EQ(*x1, *x2);
  EXPECT_NE(*x1, *y1);
}

TEST(SingleQuicConnTest, CloseFailsPendingAcceptsAndCompletesClosed) {
  Single s;
  s.up();
  auto acc = [](PeerConnPtr c) -> Task<Result<void>> {
    auto st = co_await c->accept_bi();
    if (!st) co_return std::unexpected(st.error());
    co_return Result<void>{};
  };
  auto pending = s.p.rt.spawn(acc(s.dialer));
  auto pending_uni = [](PeerConnPtr c) -> Task<Result<void>> {
    auto st = co_await c->accept_uni();
    if (!st) co_return std::unexpected(st.error());
    co_return Result<void>{};
  };
  auto pu = s.p.rt.spawn(pending_uni(s.dialer));
  std::string reason = "bye";
  s.dialer->close(0, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
  auto r = pending.wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "connection closed locally");
  EXPECT_FALSE(pu.wait());
  auto wait_closed = [](PeerConnPtr c) -> Task<Result<void>> {
    co_await c->closed();
    co_return Result<void>{};
  };
  EXPECT_TRUE(s.p.rt.spawn(runtime::with_deadline(5s, wait_closed(s.listener))).wait());
  auto info = s.sconn.close_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->code, 0u);
  EXPECT_EQ(std::string(info->reason.begin(), info->reason.end()), "bye");
}

TEST(SingleQuicConnTest, CountingHalfCountsAcceptedBytesOnly) {
  struct Partial : SendHalf {
    bool fail_next = false;
    Task<Result<std::size_t>> write(std::span<const std::uint8_t> d) override {
      if (fail_next) co_return kavri::fail("broken");
      co_return std::min<std::size_t>(d.size(), 1000);
    }
    Task<Result<void>> flush() override { co_return Result<void>{}; }
    Task<Result<void>> shutdown() override { co_return Result<void>{}; }
    Task<Result<std::size_t>> write_vectored(std::span<const std::span<const std::uint8_t>>) override {
      co_return std::size_t{0};
    }
    bool is_write_vectored() const override { return false; }
    Task<Result<void>> finish() override { co_return Result<void>{}; }
  };
  runtime::Runtime rt(1, 1);
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto inner = std::make_unique<Partial>();
  auto* raw = inner.get();
  auto half = std::make_shared<CountingSendHalf>(std::move(inner), counter);
  auto go = [](std::shared_ptr<CountingSendHalf> h, Partial* p) -> Task<Result<void>> {
    std::vector<std::uint8_t> buf(4096);
    auto a = co_await h->write(buf);
    if (!a || *a != 1000) co_return kavri::fail("first write");
    p->fail_next = true;
    auto b = co_await h->write(buf);
    if (b) co_return kavri::fail("second write succeeded");
    co_return Result<void>{};
  };
  ASSERT_TRUE(rt.spawn(go(half, raw)).wait());
  EXPECT_EQ(counter->load(), 1000u);
}

TEST(QuicConfig, EnvironmentTables) {
  EXPECT_EQ(mtu_ceiling_from("1000"), 1200);
  EXPECT_EQ(mtu_ceiling_from("20000"), 9188);
  EXPECT_EQ(mtu_ceiling_from("+1500"), 1500);
  EXPECT_EQ(mtu_ceiling_from("70000"), 1452);
  EXPECT_EQ(mtu_ceiling_from("abc"), 1452);
  EXPECT_EQ(mtu_ceiling_from(std::nullopt), 1452);
  EXPECT_EQ(congestion_from(" bbr3 "), quic::CongestionControl::kBbr2);
  EXPECT_EQ(congestion_from("BBR"), quic::CongestionControl::kCubic);
  EXPECT_EQ(congestion_from("bbr2"), quic::CongestionControl::kCubic);
  EXPECT_EQ(congestion_from("bbr"), quic::CongestionControl::kBbr);
  EXPECT_EQ(congestion_from(std::nullopt), quic::CongestionControl::kCubic);
  EXPECT_TRUE(gso_from(std::nullopt));
  EXPECT_TRUE(gso_from(""));
  EXPECT_TRUE(gso_from("0"));
  EXPECT_FALSE(gso_from("1"));
  EXPECT_FALSE(gso_from("00"));
  EXPECT_FALSE(gso_from("yes"));
  auto t = quic_transport_config();
  EXPECT_FALSE(t.mtu_discovery);
  EXPECT_EQ(t.max_streams_bidi, 36u);
  EXPECT_EQ(t.stream_receive_window, 16u << 20);
  EXPECT_TRUE(quic_transport_config_mtu().mtu_discovery);
}

}  // namespace
}  // namespace kavri::transport
