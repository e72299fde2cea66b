// The TURN client against a real TURN server: Debian's coturn started on loopback with a
// generated config, long-term and time-limited credentials. Two clients relay datagrams to
// each other through their allocations in both directions.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "kavri/runtime/runtime.hpp"
#include "kavri/test/coturn.hpp"
#include "kavri/turn/client.hpp"
#include "kavri/turn/gather.hpp"
#include "kavri/turn/relay_conn.hpp"
#include "kavri/turn/relay_socket.hpp"
#include "kavri/quic/quic.hpp"
#include "kavri/transport/cert.hpp"


namespace kavri::turn {
namespace {

using namespace std::chrono_literals;
using runtime::Runtime;
using test::CoturnOptions;
using test::CoturnServer;

constexpr const char* kSecret = "test-shared-secret";

struct Relay {
  std::optional<TurnClient> client;
  std::shared_ptr<RelayConn> conn;
};

Task<Result<Relay>> open_relay(std::string server, std::string user, std::string pass) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto sock = bind_udp(ex, Endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  if (!sock) co_return fail(sock.error());
  TurnClientSettings s;
  s.turn_server = server;
  s.username = user;
  s.password = pass;
  s.socket = *sock;
  auto client = co_await TurnClient::create(s);
  if (!client) co_return fail(client.error().to_error().context("create"));
  (void)client->listen();
  auto alloc = co_await client->allocate();
  if (!alloc) {
    (void)co_await client->close();
    co_return fail(alloc.error().to_error().context("allocate"));
  }
  Relay r;
  r.conn = RelayConn::create(*client, std::move(*alloc));
  r.client = *client;
  co_return r;
}

Task<Result<void>> close_relay(Relay r) {
  (void)co_await r.conn->close();
  (void)co_await r.client->close();
  co_return Result<void>{};
}

Task<Result<std::string>> recv_text(std::shared_ptr<RelayConn> conn, Endpoint* from) {
  std::vector<std::uint8_t> buf(4096);
  auto r = co_await conn->recv_from(buf);
  if (!r) co_return fail(r.error());
  if (from) *from = r->from;
  co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->size));
}

Task<Result<std::size_t>> send_text(std::shared_ptr<RelayConn> conn, std::string text, Endpoint to) {
  std::vector<std::uint8_t> b(text.begin(), text.end());
  co_return co_await conn->send_to(b, to);
}

Task<Result<void>> with_deadline_30s(Task<Result<void>> t) { co_return co_await runtime::with_deadline(30s, std::move(t)); }

class CoturnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::coturn_available()) GTEST_SKIP() << "turnserver not installed";
    CoturnOptions o;
    o.users = {{"alice", "alice-pass"}, {"bob", "bob-pass"}};
    auto s = CoturnServer::start(o);
    ASSERT_TRUE(s) << s.error().message;
    server = std::move(*s);
  }
  std::unique_ptr<CoturnServer> server;
  Runtime rt{2, 2};
};

// Both clients allocate, then exchange datagrams through their relays: the first goes as a
// Send indication after the CreatePermission, later ones as ChannelData once bound.
Task<Result<void>> relay_both_ways(std::string addr) {
  auto a = co_await open_relay(addr, std::string("alice"), std::string("alice-pass"));
  if (!a) co_return fail(a.error().context("alice"));
  auto b = co_await open_relay(addr, std::string("bob"), std::string("bob-pass"));
  if (!b) co_return fail(b.error().context("bob"));
  Endpoint ra = a->conn->local_addr();
  Endpoint rb = b->conn->local_addr();
  if (ra == rb) co_return fail("same relayed address");

  // Each side must permit the other before the server relays anything to it.
  auto s1 = co_await send_text(b->conn, std::string("hello from bob"), ra);
  if (!s1) co_return fail(s1.error().context("bob send"));
  for (int round = 0; round < 20; ++round) {
    auto sent = co_await send_text(a->conn, fmt::format("ping {}", round), rb);
    if (!sent) co_return fail(sent.error().context("alice send"));
    Endpoint from;
    auto deadline_recv = recv_text(b->conn, &from);
    auto got = co_await runtime::with_deadline(2s, std::move(deadline_recv));
    if (!got) co_return fail(got.error().context(fmt::format("bob recv {}", round)));
    if (*got != fmt::format("ping {}", round)) co_return fail("bob got '{}'", *got);
    if (from != ra) co_return fail("bob got data from {}", stun::endpoint_text(from));
    auto back = co_await send_text(b->conn, fmt::format("pong {}", round), ra);
    if (!back) co_return fail(back.error().context("bob send"));
    // Alice may first see bob's earlier datagram.
    for (int k = 0; k < 2; ++k) {
      auto reply_recv = recv_text(a->conn, &from);
      auto reply = co_await runtime::with_deadline(2s, std::move(reply_recv));
      if (!reply) co_return fail(reply.error().context(fmt::format("alice recv {}", round)));
      if (*reply == fmt::format("pong {}", round)) break;
      if (*reply != "hello from bob" || k == 1) co_return fail("alice got '{}'", *reply);
    }
    if (from != rb) co_return fail("alice got data from {}", stun::endpoint_text(from));
    co_await runtime::sleep(20ms);
  }
  // By now both peers are reached over bound channels.
  {
    std::lock_guard lk(a->client->bindings()->mutex);
    const ChannelBinding* bind = a->client->bindings()->find_by_address(rb);
    if (!bind) co_return fail("alice has no binding");
    if (bind->state != BindingState::Ready) co_return fail("alice binding state {}", int(bind->state));
    if (bind->number != kMinChannel) co_return fail("alice channel {:x}", bind->number);
  }
  // A refresh on demand renews the allocation with the lifetime granted.
  auto refreshed = co_await a->conn->state()->refresh_allocation(a->conn->state()->lifetime(), false);
  if (!refreshed) co_return fail("refresh: {}", refreshed.error().display());
  std::vector<Endpoint> peers{Endpoint(rb.address(), 0)};
  auto perms = co_await a->conn->state()->create_permissions(std::move(peers));
  if (!perms) co_return fail("permission refresh: {}", perms.error().display());
  auto stats = a->client->stats();
  if (stats.dropped_foreign || stats.dropped_malformed || stats.dropped_rejected) {
    co_return fail("alice dropped datagrams: {} {} {}", stats.dropped_foreign, stats.dropped_malformed,
                   stats.dropped_rejected);
  }
  (void)co_await close_relay(std::move(*a));
  (void)co_await close_relay(std::move(*b));
  co_return Result<void>{};
}

TEST_F(CoturnTest, RelaysDatagramsBetweenTwoClientsBothWays) {
  auto r = rt.spawn(relay_both_ways(server->address())).wait();
  ASSERT_TRUE(r) << r.error().message << "\n" << server->log();
}

Task<Result<std::string>> allocate_error(std::string addr, std::string user, std::string pass) {
  auto a = co_await open_relay(addr, user, pass);
  if (a) {
    (void)co_await close_relay(std::move(*a));
    co_return fail("allocation succeeded");
  }
  co_return a.error().message;
}

TEST_F(CoturnTest, WrongPasswordIsRefused) {
  auto r = rt.spawn(allocate_error(server->address(), "alice", "wrong")).wait();
  ASSERT_TRUE(r) << r.error().message;
  // The 401 answer to a bad key carries no valid integrity; it is still taken as the answer.
  EXPECT_EQ(*r, "allocate: Allocate error response (error 401: Unauthorized)");
}

Task<Result<void>> allocate_and_close(std::string addr, std::string user, std::string pass) {
  auto a = co_await open_relay(addr, user, pass);
  if (!a) co_return fail(a.error());
  (void)co_await close_relay(std::move(*a));
  co_return Result<void>{};
}

// Time-limited credentials derived from the server's shared secret, in both user-name
// forms the server accepts: the bare expiry and "expiry:name".
TEST(CoturnSecretTest, TimeLimitedCredentialsAllocate) {
  if (!test::coturn_available()) GTEST_SKIP() << "turnserver not installed";
  // A server of its own: with a shared secret the server takes no users of its config file.
  CoturnOptions o;
  o.static_auth_secret = kSecret;
  auto server = CoturnServer::start(o);
  ASSERT_TRUE(server) << server.error().message;
  Runtime rt{2, 2};
  for (const std::string& user : {test::time_limited_username(3600s), test::time_limited_username(3600s, "carol")}) {
    auto r = rt.spawn(allocate_and_close((*server)->address(), user, test::time_limited_password(kSecret, user))).wait();
    EXPECT_TRUE(r) << user << ": " << r.error().message << "\n" << (*server)->log();
  }
  // An expired user name is refused.
  std::string old = test::time_limited_username(-60s);
  auto r = rt.spawn(allocate_and_close((*server)->address(), old, test::time_limited_password(kSecret, old))).wait();
  EXPECT_FALSE(r);
}

// A server granting 4 s: the refresh timer renews it every 2 s, so the relay still carries
// data well after the first lifetime. After close the allocation is gone.
Task<Result<void>> short_lifetime_then_close(std::string addr) {
  auto a = co_await open_relay(addr, std::string("alice"), std::string("alice-pass"));
  if (!a) co_return fail(a.error().context("alice"));
  auto b = co_await open_relay(addr, std::string("bob"), std::string("bob-pass"));
  if (!b) co_return fail(b.error().context("bob"));
  if (a->conn->state()->lifetime() != 4s) co_return fail("lifetime {} s", a->conn->state()->lifetime().count());
  Endpoint ra = a->conn->local_addr();
  Endpoint rb = b->conn->local_addr();
  co_await runtime::sleep(7s);
  // Alice permits bob, bob sends to alice's relayed address.
  auto s1 = co_await send_text(a->conn, std::string("open"), rb);
  if (!s1) co_return fail(s1.error().context("alice send"));
  auto s2 = co_await send_text(b->conn, std::string("after refresh"), ra);
  if (!s2) co_return fail(s2.error().context("bob send"));
  auto recv1 = recv_text(a->conn, nullptr);
  auto got = co_await runtime::with_deadline(2s, std::move(recv1));
  if (!got) co_return fail(got.error().context("alice recv after refresh"));
  if (*got != "after refresh") co_return fail("alice got '{}'", *got);
  // Deallocate: the relayed address stops carrying data to alice.
  (void)co_await a->conn->close();
  // The server drops the allocation on its next timer pass after the LIFETIME 0 Refresh.
  co_await runtime::sleep(1500ms);
  auto s3 = co_await send_text(b->conn, std::string("after close"), ra);
  if (!s3) co_return fail(s3.error().context("bob send after close"));
  auto recv2 = recv_text(a->conn, nullptr);
  auto late = co_await runtime::with_deadline(1s, std::move(recv2));
  if (late) co_return fail("alice still received '{}' after close", *late);
  (void)co_await a->client->close();
  (void)co_await close_relay(std::move(*b));
  co_return Result<void>{};
}

TEST(CoturnLifetimeTest, RefreshKeepsShortAllocationAliveAndCloseDeallocates) {
  if (!test::coturn_available()) GTEST_SKIP() << "turnserver not installed";
  CoturnOptions o;
  o.users = {{"alice", "alice-pass"}, {"bob", "bob-pass"}};
  o.default_lifetime = 4s;
  o.extra_lines = {"verbose"};
  auto server = CoturnServer::start(o);
  ASSERT_TRUE(server) << server.error().message;
  Runtime rt{2, 2};
  auto r = rt.spawn(short_lifetime_then_close((*server)->address())).wait();
  ASSERT_TRUE(r) << r.error().message << "\n" << (*server)->log();
}

// The relay test pins each side's per-session certificate, as the transfer does.
using TestCert = transport::SessionCert;

TestCert make_cert() { return *transport::generate_self_signed_cert(); }

quic::Config quic_config(const TestCert& own, const TestCert& peer) {
  quic::Config c;
  c.tls.cert_der = own.cert_der;
  c.tls.key_der = own.key_der;
  c.tls.alpn = {"relay-test/1"};
  quic::Bytes expect = peer.cert_der;
  c.tls.verify_peer = [expect](std::span<const std::uint8_t> der) -> Result<void> {
    if (quic::Bytes(der.begin(), der.end()) != expect) return fail("unexpected peer certificate");
    return {};
  };
  return c;
}

Task<Result<quic::Bytes>> read_all(quic::Endpoint server) {
  auto conn = co_await server.accept();
  if (!conn) co_return fail(conn.error().context("accept"));
  auto bi = co_await conn->accept_bi();
  if (!bi) co_return fail(bi.error().context("accept stream"));
  auto data = co_await bi->recv.read_to_end(8u << 20);
  if (!data) co_return fail(data.error().context("read"));
  auto echo = co_await bi->send.write_all(*data);
  if (!echo) co_return fail(echo.error().context("echo"));
  (void)bi->send.finish();
  co_await conn->closed();
  co_return *data;
}

// QUIC between two clients, each endpoint on its own relay connection.
Task<Result<void>> quic_over_relays(std::string addr) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto a = co_await open_relay(addr, std::string("alice"), std::string("alice-pass"));
  if (!a) co_return fail(a.error().context("alice"));
  auto b = co_await open_relay(addr, std::string("bob"), std::string("bob-pass"));
  if (!b) co_return fail(b.error().context("bob"));
  // Bob permits alice's relay before anything arrives for him.
  auto opened = co_await send_text(b->conn, std::string("permit"), a->conn->local_addr());
  if (!opened) co_return fail(opened.error().context("bob permit"));
  TestCert ca = make_cert(), cb = make_cert();
  auto server = quic::Endpoint::create(ex, make_relay_socket(b->conn, ex), quic_config(cb, ca));
  if (!server) co_return fail(server.error().context("server endpoint"));
  auto client = quic::Endpoint::create(ex, make_relay_socket(a->conn, ex));
  if (!client) co_return fail(client.error().context("client endpoint"));
  auto reader = runtime::spawn(ex, read_all(*server));
  auto conn = co_await client->connect(b->conn->local_addr(), quic_config(ca, cb));
  if (!conn) co_return fail(conn.error().context("connect"));
  auto bi = co_await conn->open_bi();
  if (!bi) co_return fail(bi.error().context("open stream"));
  quic::Bytes payload(256 * 1024);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
  auto w = co_await bi->send.write_all(payload);
  if (!w) co_return fail(w.error().context("write"));
  (void)bi->send.finish();
  auto echoed = co_await bi->recv.read_to_end(8u << 20);
  if (!echoed) co_return fail(echoed.error().context("read echo"));
  if (*echoed != payload) co_return fail("echo differs ({} bytes)", echoed->size());
  conn->close(0, "done");
  auto got = co_await reader.join();
  if (!got) co_return fail(got.error().context("server"));
  if (*got != payload) co_return fail("server got {} bytes", got->size());
  client->close();
  server->close();
  (void)co_await close_relay(std::move(*a));
  (void)co_await close_relay(std::move(*b));
  co_return Result<void>{};
}

TEST_F(CoturnTest, QuicRunsOverTwoRelayConnections) {
  Task<Result<void>> t = with_deadline_30s(quic_over_relays(server->address()));
  auto r = rt.spawn(std::move(t)).wait();
  ASSERT_TRUE(r) << r.error().message;
}

// The ICE agent's way in: one URL, a socket bound to 0.0.0.0, one relay candidate.
Task<Result<void>> gather_and_close(std::string url) {
  auto c = co_await gather_relay(url, std::string("alice"), std::string("alice-pass"));
  if (!c) co_return fail(c.error().to_error());
  if (c->relayed != c->conn->local_addr()) co_return fail("relayed address differs");
  if (!c->related.address().is_unspecified() || c->related.port() == 0) co_return fail("related address {}", stun::endpoint_text(c->related));
  (void)co_await c->conn->close();
  (void)co_await c->client.close();
  auto bad = co_await gather_relay(url, std::string("alice"), std::string("nope"));
  if (bad) co_return fail("wrong password allocated");
  co_return Result<void>{};
}

TEST_F(CoturnTest, GathersOneRelayCandidateFromATurnUrl) {
  auto r = rt.spawn(gather_and_close(fmt::format("turn:{}?transport=udp", server->address()))).wait();
  ASSERT_TRUE(r) << r.error().message;
}

}  // namespace
}  // namespace kavri::turn
