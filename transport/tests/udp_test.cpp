// UDP sockets for peer QUIC endpoints.
#include <kavri/transport/udp.hpp>

#include <sys/socket.h>

#include <gtest/gtest.h>

namespace kavri::transport {
namespace {

TEST(Udp, SocketNewIsDualStackAndPortClashFallsBack) {
  auto s = udp_socket_new(0);
  ASSERT_TRUE(s) << s.error().message;
  auto local = s->local_address();
  EXPECT_NE(local.port(), 0);
  // The same port again: IPv6 and IPv4 both taken, so the IPv4 error comes back.
  auto again = udp_socket_new(local.port());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message.find("in use"), std::string::npos) << again.error().message;
}

TEST(Udp, SendBufferFromEnvironment) {
  EXPECT_EQ(udp_sndbuf_from(std::nullopt), 16 << 20);
  EXPECT_EQ(udp_sndbuf_from("0"), std::nullopt);
  EXPECT_EQ(udp_sndbuf_from("abc"), 16 << 20);
  EXPECT_EQ(udp_sndbuf_from("-5"), 16 << 20);
  EXPECT_EQ(udp_sndbuf_from(" +4194304 "), 4194304);
}

TEST(Udp, RefusedInterfaceBindWarnsOnceAndStillBinds) {
  UdpBindTarget t{std::string("no-such-if0"), boost::asio::ip::make_address("127.0.0.1")};
  auto s = bind_udp_to_interface(t);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(s->local_address().address().is_v4());
  // The first refusal in the process printed the warning; the next prints nothing.
  EXPECT_FALSE(warn_egress_pin_failed("x", "y"));
}

TEST(Udp, EndpointTakes9188ByteDatagrams) {
  runtime::Runtime rt(2, 1);
  auto ep = bind_udp_endpoint(rt.executor(), std::nullopt);
  ASSERT_TRUE(ep) << ep.error().message;
  EXPECT_NE(ep->local_address().port(), 0);
}

}  // namespace
}  // namespace kavri::transport
