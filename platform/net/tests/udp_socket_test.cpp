// The kernel UDP socket over loopback: datagrams both ways and in batches, IPv4 peers of a
// dual-stack socket, the bind options, and close ending a waiting receive.
#include <kavri/net/udp_socket.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kavri/runtime/runtime.hpp>

namespace kavri::net {
namespace {

using runtime::Runtime;
using runtime::Task;

UdpEndpoint at(const char* addr, std::uint16_t port = 0) { return UdpEndpoint(boost::asio::ip::make_address(addr), port); }

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

struct Got {
  std::vector<std::string> payloads;
  std::vector<UdpEndpoint> sources;
};

// Receives until `want` datagrams have arrived (splitting coalesced slots by their stride).
Task<Result<Got>> receive(std::shared_ptr<UdpSocket> s, std::size_t want, std::size_t slots) {
  std::vector<std::vector<std::uint8_t>> store(slots, std::vector<std::uint8_t>(2048));
  std::vector<std::span<std::uint8_t>> bufs(store.begin(), store.end());
  std::vector<RecvMeta> meta(slots);
  Got got;
  while (got.payloads.size() < want) {
    auto n = co_await s->recv(bufs, meta);
    if (!n) co_return fail(n.error());
    for (std::size_t i = 0; i < *n; ++i) {
      for (std::size_t off = 0; off < meta[i].len; off += meta[i].stride) {
        const auto len = std::min(meta[i].stride, meta[i].len - off);
        got.payloads.emplace_back(store[i].begin() + off, store[i].begin() + off + len);
        got.sources.push_back(meta[i].source);
      }
    }
  }
  co_return got;
}

TEST(UdpSocketTest, DatagramsArriveWithTheirSource) {
  struct Case {
    const char* receiver;
    const char* sender;
    const char* to;  // where the sender addresses the receiver
    std::size_t slots;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1", 1},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1", 8},  // a burst taken in batches
      {"::", "127.0.0.1", "127.0.0.1", 4},         // an IPv4 peer of a dual-stack socket shows as IPv4
      {"::1", "::1", "::1", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.receiver) + " from " + c.sender);
    Runtime rt(2, 1);
    auto rx = UdpSocket::bind(rt.executor(), at(c.receiver));
    auto tx = UdpSocket::bind(rt.executor(), at(c.sender));
    if (!rx || !tx) GTEST_SKIP() << "no " << c.receiver << " on this machine";
    const auto to = at(c.to, (*rx)->local_address().port());
    constexpr std::size_t kCount = 20;
    for (std::size_t i = 0; i < kCount; ++i) {
      const auto payload = bytes("datagram " + std::to_string(i));
      ASSERT_EQ((*tx)->try_send(Transmit{to, payload}).value(), SendStatus::kSent);
    }
    auto got = rt.spawn(receive(*rx, kCount, c.slots)).wait();
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->payloads.size(), kCount);
    for (std::size_t i = 0; i < kCount; ++i) {
      EXPECT_EQ(got->payloads[i], "datagram " + std::to_string(i));
      EXPECT_EQ(got->sources[i], at(c.sender, (*tx)->local_address().port()));
    }
  }
}

TEST(UdpSocketTest, SegmentedSendArrivesAsSeparateDatagrams) {
  Runtime rt(2, 1);
  auto rx = UdpSocket::bind(rt.executor(), at("127.0.0.1"));
  for (bool gso : {true, false}) {
    SCOPED_TRACE(gso ? "offload" : "one by one");
    auto tx = UdpSocket::bind(rt.executor(), at("127.0.0.1"), UdpSocketOptions{.gso = gso});
    ASSERT_TRUE(rx && tx);
    const auto data = bytes("aaaabbbbcc");
    Transmit t{(*rx)->local_address(), data, 4};
    ASSERT_EQ((*tx)->try_send(t).value(), SendStatus::kSent);
    auto got = rt.spawn(receive(*rx, 3, 4)).wait();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->payloads, (std::vector<std::string>{"aaaa", "bbbb", "cc"}));
  }
}

TEST(UdpSocketTest, BindOptionsReachTheKernel) {
  Runtime rt(2, 1);
  auto only = UdpSocket::bind(rt.executor(), at("::"), UdpSocketOptions{.v6_only = true});
  auto dual = UdpSocket::bind(rt.executor(), at("::"));
  auto sized = UdpSocket::bind(rt.executor(), at("127.0.0.1"), UdpSocketOptions{.buffer_bytes = 1 << 20});
  auto plain = UdpSocket::bind(rt.executor(), at("127.0.0.1"));
  ASSERT_TRUE(sized && plain);
  auto opt = [](const std::shared_ptr<UdpSocket>& s, int level, int name) {
    int v = 0;
    socklen_t len = sizeof(v);
    EXPECT_EQ(::getsockopt(s->native_handle(), level, name, &v, &len), 0);
    return v;
  };
  if (only && dual) {
    EXPECT_EQ(opt(*only, IPPROTO_IPV6, IPV6_V6ONLY), 1);
    EXPECT_EQ(opt(*dual, IPPROTO_IPV6, IPV6_V6ONLY), 0);
  }
  // The kernel caps the size at its maximum, which may be below what was asked; never below its default.
  EXPECT_GE(opt(*sized, SOL_SOCKET, SO_RCVBUF), opt(*plain, SOL_SOCKET, SO_RCVBUF));
  EXPECT_GE(opt(*sized, SOL_SOCKET, SO_SNDBUF), opt(*plain, SOL_SOCKET, SO_SNDBUF));
}

TEST(UdpSocketTest, CloseEndsAWaitingReceiveAndLaterSends) {
  Runtime rt(2, 1);
  auto s = UdpSocket::bind(rt.executor(), at("127.0.0.1"));
  ASSERT_TRUE(s);
  auto waiting = rt.spawn(receive(*s, 1, 1));
  (*s)->close();
  auto got = waiting.wait();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "socket closed");
  const auto data = bytes("x");
  EXPECT_FALSE((*s)->try_send(Transmit{(*s)->local_address(), data}));
}

}  // namespace
}  // namespace kavri::net
