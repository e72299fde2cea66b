// The QUIC lane's trust against a real QUIC server on loopback (the double's QUIC server, on
// the project's QUIC layer): the pin written in either case, with separators, for another
// certificate, for an expired certificate, and for a server that presents the pinned
// certificate without holding its key; the lane's configuration and the immediate failures
// of the connect call.
#include <gtest/gtest.h>

#include <kavri/cloud/quic.hpp>
#include <kavri/runtime/runtime.hpp>

#include "support/quic_server.hpp"

namespace kavri::cloud {
namespace {

using test::CloudQuicServer;
using test::make_quic_test_cert;

// Maps only a to z, so digits pass through: "0a3f" becomes "0A3F". The string is taken by value,
// so the caller's digest stays in its own case.
std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Puts a colon before each pair of digits except the first: "a1b2c3" becomes "a1:b2:c3", and a
// digest of 64 digits becomes 95 characters. An odd length leaves a single digit at the end,
// because substr stops at the end of the string.
std::string with_colons(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ':';
    out += hex.substr(i, 2);
  }
  return out;
}

TEST(CloudQuicConfig, TlsAndTransportSettings) {
  // A pin of two digits is enough to build a configuration: its length is not checked here. A pin
  // of the wrong shape shows up later, as a mismatch when the certificate is verified.
  auto cfg = quic_client_config("AB");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->tls.alpn, std::vector<std::string>{"kavri-cloud/1"});
  EXPECT_EQ(cfg->tls.server_name, "kavri-cloud");
  // The priority string drops all protocol versions and then adds TLS 1.3 back, the version QUIC
  // is built on.
  EXPECT_EQ(cfg->tls.priority, "NORMAL:-VERS-ALL:+VERS-TLS1.3");
  EXPECT_TRUE(cfg->tls.cert_der.empty());
  EXPECT_FALSE(cfg->tls.require_client_cert);
  const auto& t = cfg->transport;
  EXPECT_EQ(t.congestion, quic::CongestionControl::kBbr);
  EXPECT_EQ(t.max_idle_timeout, std::chrono::milliseconds(30'000));
  // The keep-alive is a third of the idle timeout, so a quiet connection shows activity well
  // before the 30 seconds run out.
  EXPECT_EQ(t.keep_alive, std::chrono::milliseconds(10'000));
  EXPECT_EQ(t.stream_receive_window, 16'777'216u);
  // The connection window is four times the stream window (4 × 16 MiB = 64 MiB), so one stream
  // that is not being read cannot use up the credit of the whole connection.
  EXPECT_EQ(t.receive_window, 67'108'864u);
  EXPECT_EQ(t.send_window, 67'108'864u);
  EXPECT_EQ(t.max_streams_bidi, 100u);
  EXPECT_EQ(t.max_streams_uni, 100u);
  EXPECT_EQ(t.initial_rtt, std::chrono::milliseconds(333));
  EXPECT_TRUE(t.mtu_discovery);
  EXPECT_EQ(t.mtu_ceiling, 1452u);
  EXPECT_EQ(t.datagram_receive_buffer, 1'250'000u);
  EXPECT_EQ(t.datagram_send_buffer, 1'048'576u);
  EXPECT_TRUE(t.gso);
}

TEST(CloudQuicConfig, InitialSuiteRequired) {
  EXPECT_TRUE(offers_quic_initial_suite("NORMAL:-VERS-ALL:+VERS-TLS1.3"));
  // QUIC version 1 protects its Initial packets with AES-128-GCM whatever suite is negotiated
  // later, so a priority string without that cipher cannot start a connection.
  EXPECT_FALSE(offers_quic_initial_suite("NORMAL:-VERS-ALL:+VERS-TLS1.3:-AES-128-GCM"));
  EXPECT_FALSE(offers_quic_initial_suite("NORMAL:-VERS-ALL:+VERS-TLS1.2"));
}

TEST(CloudQuicConfig, PinComparesTheDigestInLowerCase) {
  auto c = make_quic_test_cert();
  std::string hex = sha256_hex(c.cert);
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_TRUE(PinServer(hex).verify(c.cert));
  EXPECT_TRUE(PinServer(upper(hex)).verify(c.cert));
  // Nothing is stripped or trimmed from the pin. Separators, a missing digit, an extra digit and a
  // leading space all mismatch, and an empty pin refuses the certificate instead of turning the
  // check off.
  for (const std::string& bad : {with_colons(hex), std::string(), hex.substr(0, 63), hex + "0", " " + hex}) {
    auto r = PinServer(bad).verify(c.cert);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "cloud QUIC: cert pin mismatch");
  }
}

// Fixture for handshakes between a server started by the test and a client coroutine run on the
// fixture's runtime. A test calls serve() first, checks the pointer, then passes the server to
// handshake() with the pin to try.
class CloudQuicTrust : public ::testing::Test {
 protected:
  // A failed start is recorded without ending the test and gives null, so callers must assert on
  // the result before they dereference it.
  std::unique_ptr<CloudQuicServer> serve(CloudQuicServer::Options o) {
    auto s = CloudQuicServer::start(std::move(o), nullptr);
    EXPECT_TRUE(s) << s.error().message;
    return s ? std::move(*s) : nullptr;
  }
  // The handshake with `pin` against `server`: the negotiated ALPN, or the error.
  Result<std::string> handshake(const CloudQuicServer& server, const std::string& pin) {
    // The coroutine reads `server` and `pin` through the closure's references, so the closure has
    // to outlive it. It is therefore a named local, and the wait() below keeps this frame alive
    // until the coroutine has finished.
    auto task = [&]() -> runtime::Task<Result<std::string>> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto ep = bind_cloud_quic_endpoint(ex, server.address());
      if (!ep) co_return std::unexpected(ep.error());
      // The configuration has to be on the endpoint before the connect call, which otherwise fails
      // with "no default client configuration".
      ep->default_client_config = quic_client_config(pin);
      // Failure comes in two stages: the call itself may refuse at once, and the awaited result
      // carries the outcome of the handshake.
      auto pending = connect_cloud_quic(*ep, server.address());
      if (!pending) co_return std::unexpected(pending.error());
      auto conn = co_await std::move(*pending);
      if (!conn) {
        ep->endpoint.close();
        co_return std::unexpected(conn.error());
      }
      std::string alpn = conn->negotiated_alpn();
      conn->close(0, "done");
      ep->endpoint.close();
      co_return alpn;
    };
    auto t = task();
    return rt_.spawn(std::move(t)).wait();
  }
  // As a fixture member the runtime outlives the locals of the test body, so a server held there
  // is destroyed while the runtime still exists.
  runtime::Runtime rt_{2, 2};
};

TEST_F(CloudQuicTrust, PinnedCertificateAccepted) {
  auto s = serve({});
  ASSERT_TRUE(s);
  for (const auto& pin : {s->cert_sha256(), upper(s->cert_sha256())}) {
    auto r = handshake(*s, pin);
    ASSERT_TRUE(r) << pin << ": " << r.error().message;
    EXPECT_EQ(*r, "kavri-cloud/1");
    // Checks the offer as the server received it: exactly one protocol, not merely one that
    // happened to be chosen.
    EXPECT_EQ(CloudQuicServer::last_offered_alpn(), std::vector<std::string>{"kavri-cloud/1"});
  }
}

TEST_F(CloudQuicTrust, MismatchedPinRefused) {
  auto s = serve({});
  ASSERT_TRUE(s);
  auto other = make_quic_test_cert();
  // The right digest with separators, the digest of another certificate, and a pin that is far too
  // short.
  for (const auto& pin : {with_colons(s->cert_sha256()), sha256_hex(other.cert), std::string("00")}) {
    auto r = handshake(*s, pin);
    ASSERT_FALSE(r) << pin;
    EXPECT_NE(r.error().message.find("cloud QUIC: cert pin mismatch"), std::string::npos) << r.error().message;
  }
  // None of the three attempts may count as a completed handshake on the server's side either.
  EXPECT_EQ(s->handshakes(), 0u);
}

TEST_F(CloudQuicTrust, ExpiredPinnedCertificateAccepted) {
  CloudQuicServer::Options o;
  // The name also differs from the "kavri-cloud" that the client sends, so acceptance shows that
  // the pin decides, not the host name or the validity dates.
  o.cert = make_quic_test_cert("somewhere.example", true);
  auto s = serve(std::move(o));
  ASSERT_TRUE(s);
  auto r = handshake(*s, s->cert_sha256());
  ASSERT_TRUE(r) << r.error().message;
}

// The server presents the pinned certificate but signs the handshake with another key: the
// digest matches, the signature does not, and the handshake must fail.
TEST_F(CloudQuicTrust, PinnedCertificateWithoutItsKeyRefused) {
  CloudQuicServer::Options o;
  o.signing_key_of = make_quic_test_cert("impostor");
  auto s = serve(std::move(o));
  ASSERT_TRUE(s);
  auto r = handshake(*s, s->cert_sha256());
  ASSERT_FALSE(r);
  // The failure must not be the pin message: that would mean the digest check had stopped the
  // handshake before the signature was put to the test.
  EXPECT_EQ(r.error().message.find("cert pin mismatch"), std::string::npos) << r.error().message;
  EXPECT_EQ(s->handshakes(), 0u);
}

TEST_F(CloudQuicTrust, OtherApplicationProtocolRefused) {
  CloudQuicServer::Options o;
  // The client offers only "kavri-cloud/1", so the two sides share no protocol and even the right
  // pin does not help.
  o.alpn = {"kavri-cloud/2"};
  auto s = serve(std::move(o));
  ASSERT_TRUE(s);
  EXPECT_FALSE(handshake(*s, s->cert_sha256()));
}

TEST_F(CloudQuicTrust, ConnectFailsAtOnce) {
  auto s = serve({});
  ASSERT_TRUE(s);
  auto ep = bind_cloud_quic_endpoint(rt_.executor(), s->address());
  ASSERT_TRUE(ep) << ep.error().message;
  // The local socket takes the address family of the remote address, here IPv4 and further down
  // IPv6.
  EXPECT_FALSE(ep->endpoint.local_address().address().is_v6());
  auto none = connect_cloud_quic(*ep, s->address());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no default client configuration");
  ep->default_client_config = quic_client_config(s->cert_sha256());
  // With a configuration in place, two targets still fail without anything being awaited: port 0,
  // and an IPv6 address from an IPv4 endpoint.
  EXPECT_FALSE(connect_cloud_quic(*ep, quic::UdpEndpoint(s->address().address(), 0)));
  EXPECT_FALSE(connect_cloud_quic(*ep, quic::UdpEndpoint(boost::asio::ip::make_address("::1"), 4433)));
  ep->endpoint.close();

  // Binding needs no server on the other side. The address serves to choose the family, though the
  // host must have IPv6 loopback.
  auto v6 = bind_cloud_quic_endpoint(rt_.executor(), quic::UdpEndpoint(boost::asio::ip::make_address("::1"), 4433));
  ASSERT_TRUE(v6) << v6.error().message;
  EXPECT_TRUE(v6->endpoint.local_address().address().is_v6());
  v6->endpoint.close();
}

}  // namespace
}  // namespace kavri::cloud
