// The kernel UDP socket over loopback: datagrams both ways and in batches, IPv4 peers of a
// dual-stack socket, the bind options, close ending a waiting receive, and a datagram larger
// than the path takes (in a namespace whose loopback has a 1,500-byte MTU).
#include <kavri/net/udp_socket.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <kavri/runtime/runtime.hpp>
#include <kavri/test/netns.hpp>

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
Task<Result<Got>> receive(std::shared_ptr<UdpSocket> s, std::size_t want, std::size_t slots,
                          std::size_t slot_size = 2048) {
  std::vector<std::vector<std::uint8_t>> store(slots, std::vector<std::uint8_t>(slot_size));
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

// A segmented send is taken whole up to the kernel's limit for one call, exactly at it too;
// past it (in bytes or in segments) it is refused with an error and nothing goes out, never
// reported sent while the kernel dropped it all. A marker datagram sent after each case tells
// what arrived.
TEST(UdpSocketTest, SegmentedSendsPastWhatTheKernelTakesAreRefused) {
  struct Case {
    const char* addr;
    std::size_t segment;
    std::size_t count;
    bool taken;
  };
  const Case cases[] = {
      {"127.0.0.1", 1400, 46, true},   // 64,400 bytes
      {"127.0.0.1", 1400, 47, false},  // 65,800 bytes
      {"127.0.0.1", 1400, 64, false},
      {"127.0.0.1", 5039, 13, true},   // 65,507 bytes: an IPv4 datagram's most
      {"127.0.0.1", 32754, 2, false},  // 65,508 bytes
      {"127.0.0.1", 100, 64, true},
      {"127.0.0.1", 100, 65, false},   // more segments than one call takes
      {"::1", 21829, 3, true},         // 65,487 bytes: an IPv6 payload's most
      {"::1", 32744, 2, false},        // 65,488 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} × {} to {}", c.count, c.segment, c.addr));
    Runtime rt(2, 1);
    auto rx = UdpSocket::bind(rt.executor(), at(c.addr), UdpSocketOptions{.gro = false, .buffer_bytes = 4 << 20});
    auto tx = UdpSocket::bind(rt.executor(), at(c.addr));
    if (!rx || !tx) GTEST_SKIP() << "no " << c.addr << " on this machine";
    if ((*tx)->max_send_segments() == 1) GTEST_SKIP() << "no segmentation offload here";
    const auto to = (*rx)->local_address();
    std::vector<std::uint8_t> data(c.segment * c.count);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i / c.segment);
    EXPECT_EQ(segments_per_send(**tx, c.segment, to) >= c.count, c.taken);
    auto sent = (*tx)->try_send(Transmit{to, data, c.segment});
    EXPECT_EQ(sent.has_value(), c.taken) << (sent ? "sent" : sent.error().message);
    if (sent) {
      EXPECT_EQ(*sent, SendStatus::kSent);
    }
    const auto marker = bytes("marker");
    ASSERT_EQ((*tx)->try_send(Transmit{to, marker}).value(), SendStatus::kSent);
    auto got = rt.spawn(receive(*rx, c.taken ? c.count + 1 : 1, 8, 65536)).wait();
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->payloads.size(), c.taken ? c.count + 1 : 1);
    EXPECT_EQ(got->payloads.back(), "marker");
    for (std::size_t i = 0; i + 1 < got->payloads.size(); ++i) {
      ASSERT_EQ(got->payloads[i].size(), c.segment);
      EXPECT_EQ(static_cast<std::uint8_t>(got->payloads[i][0]), static_cast<std::uint8_t>(i));
    }
  }
}

TEST(UdpSocketTest, SegmentsPerSendKeepWithinOneKernelCall) {
  Runtime rt(2, 1);
  auto gso = UdpSocket::bind(rt.executor(), at("127.0.0.1"));
  auto plain = UdpSocket::bind(rt.executor(), at("127.0.0.1"), UdpSocketOptions{.gso = false});
  ASSERT_TRUE(gso && plain);
  const auto v4 = at("127.0.0.1", 9), v6 = at("::1", 9);
  EXPECT_EQ(max_segmented_send_bytes(v4), 65507u);
  EXPECT_EQ(max_segmented_send_bytes(v6), 65487u);
  EXPECT_EQ(max_segmented_send_bytes(at("::ffff:127.0.0.1", 9)), 65507u);  // IPv4 through a dual-stack socket
  EXPECT_EQ(segments_per_send(**plain, 1400, v4), 1u);
  if ((*gso)->max_send_segments() == 1) GTEST_SKIP() << "no segmentation offload here";
  EXPECT_EQ(segments_per_send(**gso, 1400, v4), 46u);
  EXPECT_EQ(segments_per_send(**gso, 1452, v6), 45u);
  EXPECT_EQ(segments_per_send(**gso, 100, v4), 64u);  // the segment count is the limit
  EXPECT_EQ(segments_per_send(**gso, 70000, v4), 1u);
  EXPECT_EQ(segments_per_send(**gso, 0, v4), 1u);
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

// A dual-stack UDP socket bound to port 0 inside the named namespace: made on a thread of its
// own that enters the namespace, so the test's other threads stay where they are.
int dual_stack_fd_in(const std::string& ns) {
  int out = -1;
  std::thread([&] {
    const int nsfd = ::open(fmt::format("/var/run/netns/{}", ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    const bool entered = ::setns(nsfd, CLONE_NEWNET) == 0;
    ::close(nsfd);
    if (!entered) return;
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int off = 0;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
      ::close(fd);
      return;
    }
    out = fd;
  }).join();
  return out;
}

// On a 1,500-byte link the largest UDP payload is 1,472 bytes over IPv4 and 1,452 over IPv6.
// One byte more never leaves: a plain sender hears it as an error, while a path-MTU probe
// counts as sent (and lost), as QUIC's loss recovery expects.
TEST(UdpSocketTest, DatagramsLargerThanThePathAreRefusedUnlessProbes) {
  if (!test::Netns::available()) GTEST_SKIP() << "network namespaces are not available";
  test::Netns net("kvmtu");
  auto host = net.add("h");
  ASSERT_TRUE(host) << host.error().message;
  ASSERT_TRUE(net.exec("h", "ip link set lo mtu 1500"));
  Runtime rt(2, 1);
  const int fd = dual_stack_fd_in(*host);
  ASSERT_GE(fd, 0);
  auto s = UdpSocket::adopt(rt.executor(), fd, UdpSocketOptions{.gso = false, .gro = false});
  ASSERT_TRUE(s) << s.error().message;
  const std::uint16_t port = (*s)->local_address().port();

  struct Case {
    const char* to;
    std::size_t fits;  // the largest payload the path takes
  };
  for (const Case c : {Case{"127.0.0.1", 1472}, Case{"::1", 1452}}) {
    SCOPED_TRACE(c.to);
    const UdpEndpoint dest = at(c.to, port);
    const std::vector<std::uint8_t> fits(c.fits, 0x41), over(c.fits + 1, 0x42);

    auto plain = (*s)->try_send(Transmit{dest, over});
    ASSERT_FALSE(plain);
    EXPECT_NE(plain.error().message.find("larger than the path takes"), std::string::npos) << plain.error().message;

    Transmit probe{dest, over};
    probe.path_probe = true;
    auto probed = (*s)->try_send(probe);
    ASSERT_TRUE(probed) << probed.error().message;
    EXPECT_EQ(*probed, SendStatus::kSent);

    // A datagram that fits still goes out, and is the only one that arrives.
    auto sent = (*s)->try_send(Transmit{dest, fits});
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(*sent, SendStatus::kSent);
    auto got = rt.spawn(receive(*s, 1, 4)).wait();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->payloads.front().size(), c.fits);
  }
  (*s)->close();
}

}  // namespace
}  // namespace kavri::net
