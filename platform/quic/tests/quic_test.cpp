// Two QUIC endpoints over loopback UDP: handshake, streams, datagrams, close and time-outs.
#include <kavri/net/udp_socket.hpp>
#include <kavri/quic/quic.hpp>

#include <atomic>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include "test_cert.hpp"

#include <kavri/runtime/runtime.hpp>

namespace kavri::quic {
namespace {

using namespace std::chrono_literals;
using runtime::Runtime;

TestCert make_cert() { return make_test_cert(); }

Config make_config(const TestCert& own, const TestCert& peer, bool server) {
  Config c;
  c.tls.cert_der = own.cert;
  c.tls.key_der = own.key;
  c.tls.alpn = {"test/1"};
  c.tls.require_client_cert = server;
  Bytes expect = peer.cert;
  c.tls.verify_peer = [expect](std::span<const std::uint8_t> der) -> Result<void> {
    if (Bytes(der.begin(), der.end()) != expect) return fail("unexpected peer certificate");
    return {};
  };
  return c;
}

Task<Result<void>> read_exactly(RecvStream& s, std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = co_await s.read(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return fail("stream ended early");
    buf = buf.subspan(*n);
  }
  co_return Result<void>{};
}

// A UDP socket that loses every `every`-th datagram carrying stream data (larger than 1,000
// bytes) it sends; one datagram per send, so each loss is one packet.
class LossySocket final : public net::DatagramSocket {
 public:
  LossySocket(DatagramSocketPtr inner, std::size_t every) : inner_(std::move(inner)), every_(every) {}
  std::string describe() const override { return "lossy " + inner_->describe(); }
  UdpEndpoint local_address() const override { return inner_->local_address(); }
  Result<net::SendStatus> try_send(const net::Transmit& t) override {
    if (every_ > 0 && t.data.size() > 1000 && ++seen_ % every_ == 0) {
      ++dropped_;
      return net::SendStatus::kSent;
    }
    return inner_->try_send(t);
  }
  runtime::Task<Result<void>> writable() override { return inner_->writable(); }
  runtime::Task<Result<std::size_t>> recv(std::span<const std::span<std::uint8_t>> bufs,
                                          std::span<net::RecvMeta> meta) override {
    return inner_->recv(bufs, meta);
  }
  std::size_t max_send_segments() const override { return 1; }
  bool coalesces_receives() const override { return inner_->coalesces_receives(); }
  bool can_fragment() const override { return inner_->can_fragment(); }
  void close() override { inner_->close(); }
  std::size_t dropped() const { return dropped_; }  // read once the connection is quiet

 private:
  DatagramSocketPtr inner_;
  std::size_t every_;
  std::size_t seen_ = 0;
  std::atomic<std::size_t> dropped_ = 0;
};

struct Pair {
  Pair() = default;
  explicit Pair(unsigned threads) : rt(threads, 2) {}
  Runtime rt{4, 2};
  TestCert a = make_cert(), b = make_cert();
  Endpoint server, client;
  Connection sconn, cconn;
  std::size_t client_drops_every = 0;  // LossySocket under the client; 0: none
  std::shared_ptr<LossySocket> lossy;

  void start(Config scfg, Config /*client side configures per connect*/) {
    auto ss = net::UdpSocket::bind(rt.executor(), UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(ss) << ss.error().message;
    auto cs = net::UdpSocket::bind(rt.executor(), UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(cs) << cs.error().message;
    auto se = Endpoint::create(rt.executor(), *ss, scfg);
    ASSERT_TRUE(se) << se.error().message;
    server = *se;
    DatagramSocketPtr csock = *cs;
    if (client_drops_every > 0) csock = lossy = std::make_shared<LossySocket>(csock, client_drops_every);
    auto ce = Endpoint::create(rt.executor(), csock);
    ASSERT_TRUE(ce) << ce.error().message;
    client = *ce;
  }
  void connect(std::optional<TransportConfig> transport = std::nullopt) {
    Config scfg = make_config(a, b, true), ccfg = make_config(b, a, false);
    if (transport) scfg.transport = ccfg.transport = *transport;
    start(scfg, ccfg);
    auto acc = rt.spawn(server.accept());
    auto con = rt.spawn(client.connect(server.local_address(), ccfg));
    auto c = con.wait();
    ASSERT_TRUE(c) << c.error().message;
    auto s = acc.wait();
    ASSERT_TRUE(s) << s.error().message;
    cconn = *c;
    sconn = *s;
  }
};

TEST(Quic, HandshakeStreamsBothWays) {
  Pair p;
  p.connect();
  ASSERT_TRUE(p.cconn.valid());
  EXPECT_EQ(p.cconn.negotiated_alpn(), "test/1");
  EXPECT_EQ(*p.sconn.peer_certificate(), p.b.cert);
  EXPECT_EQ(*p.cconn.peer_certificate(), p.a.cert);

  // Client opens, sends 3 MiB and FIN; server echoes it back.
  Bytes data(3 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
  auto echo = [](Connection c) -> Task<Result<std::size_t>> {
    auto st = co_await c.accept_bi();
    if (!st) co_return std::unexpected(st.error());
    auto all = co_await st->recv.read_to_end(64 << 20);
    if (!all) co_return std::unexpected(all.error());
    auto w = co_await st->send.write_all(*all);
    if (!w) co_return std::unexpected(w.error());
    if (auto f = st->send.finish(); !f) co_return std::unexpected(f.error());
    auto done = co_await st->send.finished();
    if (!done) co_return std::unexpected(done.error());
    co_return all->size();
  };
  auto srv = p.rt.spawn(echo(p.sconn));
  auto cli = [](Connection c, Bytes data) -> Task<Result<Bytes>> {
    auto st = co_await c.open_bi();
    if (!st) co_return std::unexpected(st.error());
    auto w = co_await st->send.write_all(data);
    if (!w) co_return std::unexpected(w.error());
    if (auto f = st->send.finish(); !f) co_return std::unexpected(f.error());
    if (auto f2 = st->send.finish(); f2) co_return fail("second finish succeeded");
    co_return co_await st->recv.read_to_end(64 << 20);
  };
  auto back = p.rt.spawn(cli(p.cconn, data)).wait();
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, data);
  auto n = srv.wait();
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, data.size());
}

TEST(Quic, UniStreamsAndReset) {
  Pair p;
  p.connect();
  auto reader = [](Connection c) -> Task<Result<std::string>> {
    auto a = co_await c.accept_uni();
    if (!a) co_return std::unexpected(a.error());
    auto all = co_await a->read_to_end(1 << 20);
    if (!all) co_return std::unexpected(all.error());
    auto b = co_await c.accept_uni();
    if (!b) co_return std::unexpected(b.error());
    std::vector<std::uint8_t> buf(100);
    std::string err;
    for (int i = 0; i < 100; ++i) {
      auto n = co_await b->read(buf);
      if (!n) {
        err = n.error().message;
        break;
      }
      if (*n == 0) break;
    }
    co_return std::string(all->begin(), all->end()) + "|" + err;
  };
  auto r = p.rt.spawn(reader(p.sconn));
  auto writer = [](Connection c) -> Task<Result<void>> {
    auto a = co_await c.open_uni();
    if (!a) co_return std::unexpected(a.error());
    std::string hello = "hello uni";
    auto w = co_await a->write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
    if (!w) co_return w;
    if (auto f = a->finish(); !f) co_return f;
    auto b = co_await c.open_uni();
    if (!b) co_return std::unexpected(b.error());
    Bytes some(10, 1);
    (void)co_await b->write_all(some);
    co_await runtime::sleep(50ms);
    co_return b->reset(42);
  };
  auto w = p.rt.spawn(writer(p.cconn)).wait();
  ASSERT_TRUE(w) << w.error().message;
  auto got = r.wait();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "hello uni|stream reset by peer (code 42)");
}

TEST(Quic, DatagramsLargeRefusedFittingDelivered) {
  Pair p;
  p.connect();
  std::size_t max = p.cconn.max_datagram_size();
  ASSERT_GT(max, 1000u);
  Bytes big(max + 1, 9);
  auto r = p.cconn.send_datagram(big);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("datagram too large"), std::string::npos) << r.error().message;
  Bytes fit(max, 5);
  ASSERT_TRUE(p.cconn.send_datagram(fit));
  auto got = p.rt.spawn(runtime::with_deadline(5s, p.sconn.read_datagram())).wait();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, fit);
}

TEST(Quic, CloseCodeAndReasonSeenByPeer) {
  Pair p;
  p.connect();
  auto waiter = [](Connection c) -> Task<Result<void>> {
    auto st = co_await c.accept_bi();
    if (!st) co_return std::unexpected(st.error());
    co_return Result<void>{};
  };
  auto pending = p.rt.spawn(waiter(p.sconn));
  p.cconn.close(7, std::string_view("done here"));
  auto r = pending.wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "closed by peer: code 7: done here");
  auto info = p.sconn.close_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, CloseInfo::Kind::kPeerApplication);
  EXPECT_EQ(info->code, 7u);
  EXPECT_EQ(std::string(info->reason.begin(), info->reason.end()), "done here");
  // Locally: pending and later operations fail with the local text.
  auto local = p.rt.spawn(waiter(p.cconn)).wait();
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().message, "connection closed locally");
}

TEST(Quic, IdleTimeoutClosesBothEnds) {
  Pair p;
  Config s = make_config(p.a, p.b, true);
  Config c = make_config(p.b, p.a, false);
  s.transport.max_idle_timeout = 300ms;
  s.transport.keep_alive.reset();
  c.transport.max_idle_timeout = 300ms;
  c.transport.keep_alive.reset();
  p.start(s, c);
  auto acc = p.rt.spawn(p.server.accept());
  auto con = p.rt.spawn(p.client.connect(p.server.local_address(), c)).wait();
  ASSERT_TRUE(con) << con.error().message;
  auto sc = acc.wait();
  ASSERT_TRUE(sc);
  auto waiter = [](Connection c) -> Task<Result<void>> {
    co_await c.closed();
    co_return Result<void>{};
  };
  auto w = p.rt.spawn(runtime::with_deadline(5s, waiter(*con))).wait();
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(con->close_info()->kind, CloseInfo::Kind::kIdleTimeout);
}

TEST(Quic, KeepAliveHoldsIdleConnection) {
  Pair p;
  Config s = make_config(p.a, p.b, true);
  Config c = make_config(p.b, p.a, false);
  s.transport.max_idle_timeout = 400ms;
  c.transport.max_idle_timeout = 400ms;
  c.transport.keep_alive = 100ms;
  p.start(s, c);
  auto acc = p.rt.spawn(p.server.accept());
  auto con = p.rt.spawn(p.client.connect(p.server.local_address(), c)).wait();
  ASSERT_TRUE(con) << con.error().message;
  ASSERT_TRUE(acc.wait());
  auto nap = []() -> Task<Result<void>> {
    co_await runtime::sleep(1200ms);
    co_return Result<void>{};
  };
  ASSERT_TRUE(p.rt.spawn(nap()).wait());
  EXPECT_FALSE(con->close_info().has_value());
}

TEST(Quic, ExportedKeyingMaterialMatches) {
  Pair p;
  p.connect();
  Bytes ctx;
  auto a = p.cconn.export_keying_material("EXPORTER-test", ctx, 32);
  auto b = p.sconn.export_keying_material("EXPORTER-test", ctx, 32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST(Quic, RefusedCertificateFailsHandshake) {
  Pair p;
  Config s = make_config(p.a, p.b, true);
  Config c = make_config(p.b, p.a, false);
  c.tls.verify_peer = [](std::span<const std::uint8_t>) -> Result<void> { return fail("pin says no"); };
  p.start(s, c);
  auto con = p.rt.spawn(runtime::with_deadline(10s, p.client.connect(p.server.local_address(), c))).wait();
  ASSERT_FALSE(con);
  EXPECT_EQ(con.error().message, "pin says no");
}

}  // namespace
}  // namespace kavri::quic

namespace kavri::quic {
namespace {

// Two streams written at once share the connection: when the first one ends, the second has
// already delivered most of its bytes (round-robin scheduling, not one stream after the other).
TEST(Quic, StreamsShareTheConnectionFairly) {
  // One runtime thread: the two readers take turns as data arrives, so what the second has read
  // when the first ends shows how the sender shared the connection, not how the machine's
  // scheduler shared its cores between two reader threads (a starved second reader leaves its
  // window full and its stream waiting, whatever the sender does).
  Pair p(1);
  // The first stream cannot run further ahead than its window while the second one's data is
  // still being queued (the reader reads neither before it has accepted both).
  TransportConfig t;
  t.stream_receive_window = 1 << 20;
  p.connect(t);
  constexpr std::size_t kEach = 8 << 20;
  auto writer = [](Connection c) -> Task<Result<void>> {
    auto a = co_await c.open_uni();
    auto b = co_await c.open_uni();
    if (!a || !b) co_return fail("open");
    Bytes chunk(kEach, 1);
    // Queue both streams' data before any of it can leave.
    auto wa = co_await a->write_all(chunk);
    auto wb = co_await b->write_all(chunk);
    if (!wa || !wb) co_return fail("write");
    (void)a->finish();
    (void)b->finish();
    auto fa = co_await a->finished();
    auto fb = co_await b->finished();
    if (!fa || !fb) co_return fail("finished");
    co_return Result<void>{};
  };
  struct Progress {
    std::atomic<std::size_t> second{0};
    std::atomic<std::size_t> second_at_first_end{0};
  };
  auto prog = std::make_shared<Progress>();
  auto reader = [](Connection c, std::shared_ptr<Progress> pr) -> Task<Result<void>> {
    auto a = co_await c.accept_uni();
    auto b = co_await c.accept_uni();
    if (!a || !b) co_return fail("accept");
    auto ex = co_await boost::asio::this_coro::executor;
    auto drain_b = [](RecvStream s, std::shared_ptr<Progress> pr) -> Task<Result<void>> {
      Bytes buf(65536);
      for (;;) {
        auto n = co_await s.read(buf);
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) co_return Result<void>{};
        pr->second += *n;
      }
    };
    auto hb = runtime::spawn(ex, drain_b(std::move(*b), pr));
    Bytes buf(65536);
    for (;;) {
      auto n = co_await a->read(buf);
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) break;
    }
    pr->second_at_first_end = pr->second.load();
    co_return co_await hb.join();
  };
  auto r = p.rt.spawn(reader(p.sconn, prog));
  ASSERT_TRUE(p.rt.spawn(writer(p.cconn)).wait());
  ASSERT_TRUE(r.wait());
  EXPECT_GT(prog->second_at_first_end.load(), kEach / 2);
}

TEST(Quic, OneServerEndpointManyConnections) {
  Pair p;
  p.connect();
  auto acc = p.rt.spawn(p.server.accept());
  auto second = p.rt.spawn(p.client.connect(p.server.local_address(), make_config(p.b, p.a, false))).wait();
  ASSERT_TRUE(second) << second.error().message;
  auto s2 = acc.wait();
  ASSERT_TRUE(s2);
  Bytes ctx;
  auto k1 = p.cconn.export_keying_material("EXPORTER-test", ctx, 32);
  auto k2 = second->export_keying_material("EXPORTER-test", ctx, 32);
  auto k2s = s2->export_keying_material("EXPORTER-test", ctx, 32);
  ASSERT_TRUE(k1 && k2 && k2s);
  EXPECT_NE(*k1, *k2);
  EXPECT_EQ(*k2, *k2s);
  // The first connection still works after the second came up.
  Bytes d(100, 3);
  ASSERT_TRUE(p.cconn.send_datagram(d));
  auto got = p.rt.spawn(runtime::with_deadline(5s, p.sconn.read_datagram())).wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, d);
}

}  // namespace
}  // namespace kavri::quic

namespace kavri::quic {
namespace {

// Writes and reads of every size against windows from tight to roomy: small pieces are copied
// under the endpoint's lock, large ones outside it (reads take whole chunks and put the unread
// rest back), and the bytes must still arrive whole and in order.
TEST(Quic, WritesAndReadsOfAnySizeKeepTheBytesInOrder) {
  struct Case {
    std::uint64_t send_window, stream_window;
  };
  for (Case k : {Case{64ull << 20, 16ull << 20}, Case{1ull << 20, 256ull << 10}, Case{300ull << 10, 70ull << 10}}) {
    SCOPED_TRACE(k.send_window);
    Pair p;
    TransportConfig t;
    t.send_window = k.send_window;
    t.stream_receive_window = k.stream_window;
    t.receive_window = k.stream_window * 2;
    p.connect(t);
    Bytes data((12 << 20) + 12345);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9) + (i >> 17));
    auto writer = [](Connection c, const Bytes* d) -> Task<Result<void>> {
      auto st = co_await c.open_uni();
      if (!st) co_return std::unexpected(st.error());
      const std::size_t sizes[] = {1, 70000, (256 << 10) - 1, 65536, (5 << 20) + 3, 300 << 10, 65537, 17};
      std::size_t at = 0;
      for (std::size_t i = 0; at < d->size(); ++i) {
        std::size_t n = std::min(sizes[i % std::size(sizes)], d->size() - at);
        auto w = co_await st->write(std::span<const std::uint8_t>(*d).subspan(at, n));
        if (!w) co_return std::unexpected(w.error());
        if (*w == 0 || *w > n) co_return fail("write took {} of {} bytes", *w, n);
        at += *w;
      }
      if (auto f = st->finish(); !f) co_return f;
      co_return co_await st->finished();
    };
    auto reader = [](Connection c) -> Task<Result<Bytes>> {
      auto st = co_await c.accept_uni();
      if (!st) co_return std::unexpected(st.error());
      const std::size_t sizes[] = {7, (1 << 20) + 1, 65537, 3 << 20, 100, 65536, 200000};
      Bytes out, buf(3 << 20);
      for (std::size_t i = 0;; ++i) {
        auto n = co_await st->read(std::span(buf).first(sizes[i % std::size(sizes)]));
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) co_return out;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
    };
    auto r = p.rt.spawn(reader(p.sconn));
    auto w = p.rt.spawn(writer(p.cconn, &data)).wait();
    ASSERT_TRUE(w) << w.error().message;
    auto got = r.wait();
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->size(), data.size());
    EXPECT_TRUE(*got == data);
  }
}

// Bytes lent to a stream are read where they are until the peer has acknowledged them, lost
// and resent packets included, and only then given back. Each lent buffer's owner scribbles
// over the buffer when the stream lets it go, as a chunk buffer reused for the next read
// would: a buffer given back early shows as wrong bytes at the reader. Copied writes between
// lent ones (record headers) go into blocks of their own, never into lent bytes.
TEST(Quic, LentBytesAreHeldUntilAcknowledged) {
  struct Case {
    std::uint64_t send_window;
    std::size_t drop_every;
  };
  for (Case k : {Case{64ull << 20, 0}, Case{64ull << 20, 7}, Case{300ull << 10, 5}}) {
    SCOPED_TRACE(testing::Message() << "window " << k.send_window << " drop every " << k.drop_every);
    Pair p;
    p.client_drops_every = k.drop_every;
    TransportConfig t;
    t.send_window = k.send_window;
    t.gso = false;
    p.connect(t);
    const std::size_t bodies[] = {(1 << 20) + 3, 4 << 20, 70001, 1, (256 << 10) + 1, 3 << 20};
    struct Lent {
      Bytes bytes;
      std::weak_ptr<const void> owner;
    };
    std::vector<std::unique_ptr<Lent>> lent;  // outlive the connection: scribbled, never freed early
    Bytes expected;
    for (std::size_t i = 0; i < std::size(bodies); ++i) {
      auto l = std::make_unique<Lent>();
      l->bytes.resize(bodies[i]);
      for (std::size_t j = 0; j < l->bytes.size(); ++j) l->bytes[j] = static_cast<std::uint8_t>(j * 7 + i * 31 + (j >> 11));
      lent.push_back(std::move(l));
    }
    auto writer = [](Connection c, std::vector<std::unique_ptr<Lent>>* lent, Bytes* expected) -> Task<Result<void>> {
      auto st = co_await c.open_uni();
      if (!st) co_return std::unexpected(st.error());
      for (std::size_t i = 0; i < lent->size(); ++i) {
        Lent& l = *(*lent)[i];
        Bytes header(41, static_cast<std::uint8_t>(0xA0 + i));
        if (auto h = co_await st->write_all(header); !h) co_return h;
        expected->insert(expected->end(), header.begin(), header.end());
        expected->insert(expected->end(), l.bytes.begin(), l.bytes.end());
        Bytes* b = &l.bytes;
        std::shared_ptr<const void> owner(b, [](const void* q) {
          auto* bytes = static_cast<Bytes*>(const_cast<void*>(q));
          std::fill(bytes->begin(), bytes->end(), std::uint8_t{0xEE});
        });
        l.owner = owner;
        if (auto w = co_await st->write_lent(l.bytes, std::move(owner)); !w) co_return w;
      }
      if (auto f = st->finish(); !f) co_return f;
      co_return co_await st->finished();
    };
    auto reader = [](Connection c) -> Task<Result<Bytes>> {
      auto st = co_await c.accept_uni();
      if (!st) co_return std::unexpected(st.error());
      co_return co_await st->read_to_end(64 << 20);
    };
    auto r = p.rt.spawn(reader(p.sconn));
    auto w = p.rt.spawn(writer(p.cconn, &lent, &expected)).wait();
    ASSERT_TRUE(w) << w.error().message;
    auto got = r.wait();
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->size(), expected.size());
    EXPECT_TRUE(*got == expected);
    // Everything acknowledged: the stream holds none of the buffers any more.
    for (std::size_t i = 0; i < lent.size(); ++i) {
      EXPECT_TRUE(lent[i]->owner.expired()) << "buffer " << i;
      EXPECT_EQ(lent[i]->bytes.front(), 0xEE) << "buffer " << i;
    }
    if (k.drop_every > 0) {
      EXPECT_GT(p.lossy->dropped(), 100u) << "too few losses to resend from lent bytes";
    }
  }
}

// A stream that ends before its lent bytes were acknowledged (reset by the writer, or its
// connection closed) lets go of them at once: nothing of a chunk stays held by a dead stream.
TEST(Quic, LentBytesAreGivenBackWhenTheStreamEnds) {
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "connection closed");
    Pair p;
    TransportConfig t;
    t.stream_receive_window = 256 << 10;  // the reader takes nothing: most bytes stay unacknowledged
    t.receive_window = 512 << 10;
    p.connect(t);
    Bytes bytes(2 << 20, 5);
    auto owner = std::make_shared<int>(0);
    std::weak_ptr<const void> held = owner;
    auto writer = [](Connection c, const Bytes* b, std::shared_ptr<const void> o) -> Task<Result<SendStream>> {
      auto st = co_await c.open_uni();
      if (!st) co_return std::unexpected(st.error());
      if (auto w = co_await st->write_lent(*b, std::move(o)); !w) co_return std::unexpected(w.error());
      co_return std::move(*st);
    };
    auto st = p.rt.spawn(writer(p.cconn, &bytes, std::move(owner))).wait();
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_FALSE(held.expired());
    EXPECT_GT(st->unacked(), 0u);
    if (reset) {
      ASSERT_TRUE(st->reset(3));
    } else {
      p.cconn.close(0, "done");
    }
    EXPECT_TRUE(held.expired());
  }
}

// A large read waiting on an empty stream lends its buffer to the receive loop; cancelled, it
// must take the buffer back (the buffer is gone after) and leave every later byte to the next read.
TEST(Quic, CancelledLargeReadLeavesTheStreamWhole) {
  Pair p;
  p.connect();
  auto send = std::make_shared<SendStream>();
  auto recv = std::make_shared<RecvStream>();
  Bytes head{'h', 'e', 'a', 'd'};
  auto open = [](Connection c, std::shared_ptr<SendStream> out, Bytes head) -> Task<Result<void>> {
    auto st = co_await c.open_uni();
    if (!st) co_return std::unexpected(st.error());
    *out = std::move(*st);
    co_return co_await out->write_all(head);
  };
  ASSERT_TRUE(p.rt.spawn(open(p.cconn, send, head)).wait());
  auto accept_and_time_out = [](Connection c, std::shared_ptr<RecvStream> out) -> Task<Result<std::string>> {
    auto st = co_await c.accept_uni();
    if (!st) co_return std::unexpected(st.error());
    *out = std::move(*st);
    Bytes first(4);
    auto n = co_await read_exactly(*out, first);
    if (!n) co_return std::unexpected(n.error());
    // Nothing more is sent until this task has ended, so the read below always times out.
    auto big = [](std::shared_ptr<RecvStream> s) -> Task<Result<std::size_t>> {
      Bytes buf(1 << 20);
      co_return co_await s->read(buf);
    };
    auto timed = co_await runtime::with_deadline(std::chrono::milliseconds(20), big(out));
    if (timed) co_return fail("the read found data");
    co_return std::string(first.begin(), first.end());
  };
  auto got_head = p.rt.spawn(accept_and_time_out(p.sconn, recv)).wait();
  ASSERT_TRUE(got_head) << got_head.error().message;
  EXPECT_EQ(*got_head, "head");

  Bytes data((2 << 20) + 99);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 29 + (i >> 11));
  // All of it is acknowledged, so held by the receiving side, before anyone reads again.
  auto rest = [](std::shared_ptr<SendStream> s, const Bytes* d) -> Task<Result<void>> {
    auto w = co_await s->write_all(*d);
    if (!w) co_return w;
    if (auto f = s->finish(); !f) co_return f;
    co_return co_await s->finished();
  };
  auto w = p.rt.spawn(rest(send, &data)).wait();
  ASSERT_TRUE(w) << w.error().message;
  auto drain = [](std::shared_ptr<RecvStream> s) -> Task<Result<Bytes>> {
    Bytes out, buf(1 << 20);
    for (;;) {
      auto n = co_await s->read(buf);
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) co_return out;
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  };
  auto got = p.rt.spawn(runtime::with_deadline(std::chrono::seconds(30), drain(recv))).wait();
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), data.size());
  EXPECT_TRUE(*got == data);
}

TEST(Quic, StopSendingReachesTheWriter) {
  // Writes of up to 64 KiB are copied under the endpoint's lock, larger ones outside it.
  for (std::size_t piece : {std::size_t{64} * 1024, std::size_t{1} << 20}) {
    SCOPED_TRACE(piece);
    Pair p;
    p.connect();
    auto reader = [](Connection c) -> Task<Result<void>> {
      auto st = co_await c.accept_uni();
      if (!st) co_return std::unexpected(st.error());
      Bytes buf(10);
      auto n = co_await st->read(buf);
      if (!n) co_return std::unexpected(n.error());
      co_return st->stop(9);
    };
    auto r = p.rt.spawn(reader(p.sconn));
    auto writer = [](Connection c, std::size_t piece) -> Task<Result<std::string>> {
      auto st = co_await c.open_uni();
      if (!st) co_return std::unexpected(st.error());
      Bytes chunk(piece, 2);
      for (int i = 0; i < 2000; ++i) {
        auto w = co_await st->write(chunk);
        if (!w) co_return w.error().message;
        co_await runtime::sleep(std::chrono::milliseconds(1));
      }
      co_return fail("writes never failed");
    };
    auto w = p.rt.spawn(writer(p.cconn, piece)).wait();
    ASSERT_TRUE(r.wait());
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_EQ(*w, "stream stopped by peer (code 9)");
  }
}

TEST(Quic, CancelledAcceptLeavesTheConnectionUsable) {
  Pair p;
  p.connect();
  auto accept_one = [](Connection c) -> Task<Result<void>> {
    auto st = co_await c.accept_bi();
    if (!st) co_return std::unexpected(st.error());
    auto all = co_await st->recv.read_to_end(1024);
    if (!all) co_return std::unexpected(all.error());
    if (all->size() != 3) co_return fail("got {} bytes", all->size());
    co_return Result<void>{};
  };
  auto early = p.rt.spawn(runtime::with_deadline(100ms, accept_one(p.sconn))).wait();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, "timed out after 100 ms");
  auto later = p.rt.spawn(runtime::with_deadline(5s, accept_one(p.sconn)));
  auto opener = [](Connection c) -> Task<Result<void>> {
    auto st = co_await c.open_bi();
    if (!st) co_return std::unexpected(st.error());
    Bytes three{1, 2, 3};
    auto w = co_await st->send.write_all(three);
    if (!w) co_return w;
    co_return st->send.finish();
  };
  ASSERT_TRUE(p.rt.spawn(opener(p.cconn)).wait());
  auto got = later.wait();
  EXPECT_TRUE(got) << got.error().message;
}

}  // namespace
}  // namespace kavri::quic

namespace kavri::quic {
namespace {

// Stopping the reading half of a bidirectional stream leaves its writing half working.
TEST(Quic, StoppingReadKeepsTheWriteHalf) {
  Pair p;
  p.connect();
  auto server = [](Connection c) -> Task<Result<void>> {
    auto st = co_await c.accept_bi();
    if (!st) co_return std::unexpected(st.error());
    if (auto r = st->recv.stop(5); !r) co_return r;
    Bytes reply{'o', 'k'};
    auto w = co_await st->send.write_all(reply);
    if (!w) co_return w;
    co_return st->send.finish();
  };
  auto srv = p.rt.spawn(server(p.sconn));
  auto client = [](Connection c) -> Task<Result<std::string>> {
    auto st = co_await c.open_bi();
    if (!st) co_return std::unexpected(st.error());
    Bytes hello{'h', 'i'};
    auto w = co_await st->send.write_all(hello);
    if (!w) co_return std::unexpected(w.error());
    auto all = co_await st->recv.read_to_end(100);
    if (!all) co_return std::unexpected(all.error());
    co_return std::string(all->begin(), all->end());
  };
  auto got = p.rt.spawn(runtime::with_deadline(5s, client(p.cconn))).wait();
  ASSERT_TRUE(srv.wait());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "ok");
}

}  // namespace
}  // namespace kavri::quic

namespace kavri::quic {
namespace {

// A peer that finishes a stream and drops its reading half before anyone accepted the stream
// makes the library forget it; the accepted stream must still carry every byte and the FIN.
TEST(Quic, StreamFinishedAndStoppedBeforeAcceptKeepsItsData) {
  Pair p;
  p.connect();
  auto opener = [](Connection c) -> Task<Result<void>> {
    auto st = co_await c.open_bi();
    if (!st) co_return std::unexpected(st.error());
    Bytes payload(5000, 7);
    auto w = co_await st->send.write_all(payload);
    if (!w) co_return w;
    if (auto f = st->send.finish(); !f) co_return f;
    auto done = co_await st->send.finished();
    if (!done) co_return done;
    co_return st->recv.stop(0);
  };
  ASSERT_TRUE(p.rt.spawn(opener(p.cconn)).wait());
  auto settle = [](Connection) -> Task<void> { co_await runtime::sleep(std::chrono::milliseconds(200)); };
  p.rt.spawn(settle(p.sconn)).wait();
  auto take = [](Connection c) -> Task<Result<std::size_t>> {
    auto st = co_await c.accept_bi();
    if (!st) co_return std::unexpected(st.error());
    auto all = co_await st->recv.read_to_end(1 << 20);
    if (!all) co_return std::unexpected(all.error());
    co_return all->size();
  };
  auto got = p.rt.spawn(runtime::with_deadline(5s, take(p.sconn))).wait();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, 5000u);
}

}  // namespace
}  // namespace kavri::quic
