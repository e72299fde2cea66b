// The lossy UDP proxy between a client socket and an echo server on loopback: numbered
// datagrams go through it both ways, and what arrives is checked against its counters.
// Datagrams go out in small batches, each one settled (passed or dropped both ways, its
// answers read) before the next, so no socket buffer overflows however slow the machine.
#include "kavri/test/lossy_udp.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

using namespace kavri::test;

namespace {

int bound_socket(std::uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Echoes every datagram back to its sender and counts them.
struct Echo {
  int fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> received{0};
  std::thread t;
  Echo() {
    fd = bound_socket(&port);
    t = std::thread([this] {
      std::vector<std::uint8_t> buf(2048);
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        ++received;
        ::sendto(fd, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~Echo() {
    stop = true;
    t.join();
    ::close(fd);
  }
};

struct Client {
  int fd = -1;
  std::uint16_t port = 0;
  Client() { fd = bound_socket(&port); }
  ~Client() { ::close(fd); }
  void send(std::uint16_t to, std::uint32_t seq) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    std::uint8_t body[64] = {};
    std::memcpy(body, &seq, sizeof seq);
    ::sendto(fd, body, sizeof body, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Appends every sequence number already waiting, in arrival order.
  void take(std::vector<std::uint32_t>& got) {
    std::uint8_t body[64];
    for (;;) {
      ssize_t n = ::recv(fd, body, sizeof body, MSG_DONTWAIT);
      if (n < 0) return;
      if (n < 4) continue;
      std::uint32_t seq;
      std::memcpy(&seq, body, sizeof seq);
      got.push_back(seq);
    }
  }
  // Every sequence number that comes back, in arrival order, until `expected` arrived or
  // the line has been quiet for a while.
  std::vector<std::uint32_t> drain(std::size_t expected) {
    std::vector<std::uint32_t> got;
    std::uint8_t body[64];
    while (got.size() < expected) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) break;
      ssize_t n = ::recv(fd, body, sizeof body, 0);
      if (n < 4) continue;
      std::uint32_t seq;
      std::memcpy(&seq, body, sizeof seq);
      got.push_back(seq);
    }
    return got;
  }
};

// Polls `done` until it holds; false only if it still does not after a long while (a
// stuck proxy), so the verdict does not hang on the machine's speed.
template <class F>
bool eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// How far a share of `n` independent draws may stray from `p`: six standard deviations
// (exceeded with odds below one in a hundred million) plus one draw's worth.
double share_bound(double p, std::size_t n) {
  return 6.0 * std::sqrt(p * (1.0 - p) / static_cast<double>(n)) + 1.0 / static_cast<double>(n);
}

std::size_t inversions(const std::vector<std::uint32_t>& v) {
  std::size_t n = 0;
  for (std::size_t i = 1; i < v.size(); ++i) n += v[i] < v[i - 1];
  return n;
}

struct Case {
  const char* name;
  double drop;
  double reorder;
  bool forward_only;
};

class LossyUdpCases : public ::testing::TestWithParam<Case> {};

TEST_P(LossyUdpCases, PassesDropsAndReordersItsShareBothWays) {
  const Case c = GetParam();
  Echo echo;
  LossyUdpOptions o;
  o.upstream = {"127.0.0.1", echo.port};
  o.drop = c.drop;
  o.reorder = c.reorder;
  o.forward_only = c.forward_only;
  o.seed = 42;
  auto proxy = LossyUdpProxy::start(o);
  ASSERT_TRUE(proxy) << proxy.error().message;
  Client client;
  constexpr std::uint32_t kCount = 2000;
  constexpr std::uint32_t kBatch = 50;
  std::vector<std::uint32_t> got;
  LossyUdpStats s;
  for (std::uint32_t sent = 0; sent < kCount;) {
    for (std::uint32_t k = 0; k < kBatch && sent < kCount; ++k) client.send((*proxy)->port(), sent++);
    const bool settled = eventually([&] {
      client.take(got);
      s = (*proxy)->stats();
      return s.forwarded + s.dropped_forward == sent && echo.received.load() == s.forwarded &&
             s.backwarded + s.dropped_backward == s.forwarded && got.size() == s.backwarded;
    });
    ASSERT_TRUE(settled) << "after " << sent << " sent: forwarded " << s.forwarded << ", dropped "
                         << s.dropped_forward << ", echoed " << echo.received.load() << ", back " << s.backwarded
                         << ", dropped back " << s.dropped_backward << ", received " << got.size();
  }

  // Counters add up: every datagram was passed or dropped, in each direction.
  EXPECT_EQ(s.forwarded + s.dropped_forward, kCount);
  EXPECT_EQ(echo.received.load(), s.forwarded);
  EXPECT_EQ(s.backwarded + s.dropped_backward, s.forwarded);
  EXPECT_EQ(got.size(), s.backwarded);
  // Nothing is duplicated.
  EXPECT_EQ(std::set<std::uint32_t>(got.begin(), got.end()).size(), got.size());

  const double both = c.forward_only ? c.drop : 1.0 - (1.0 - c.drop) * (1.0 - c.drop);
  const double lost = 1.0 - static_cast<double>(got.size()) / kCount;
  EXPECT_NEAR(lost, both, share_bound(both, kCount)) << "lost share";
  if (c.forward_only) {
    EXPECT_EQ(s.dropped_backward + s.reordered_backward, 0u);
  }
  if (c.reorder > 0) {
    EXPECT_GT(inversions(got), 0u);
    EXPECT_NEAR(static_cast<double>(s.reordered_forward) / static_cast<double>(s.forwarded), c.reorder,
                share_bound(c.reorder, s.forwarded));
  } else {
    EXPECT_EQ(inversions(got), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Shares, LossyUdpCases,
                         ::testing::Values(Case{"clean", 0.0, 0.0, false}, Case{"drop10", 0.10, 0.0, false},
                                           Case{"reorder20", 0.0, 0.20, false},
                                           Case{"drop5reorder5", 0.05, 0.05, false},
                                           Case{"forwardOnly", 0.10, 0.10, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LossyUdp, SameSeedSameLosses) {
  LossPattern a(7, 0.1, 0.1), b(7, 0.1, 0.1), c(8, 0.1, 0.1);
  int differ = 0;
  for (int i = 0; i < 1000; ++i) {
    auto va = a.next();
    EXPECT_EQ(va, b.next());
    differ += va != c.next();
  }
  EXPECT_GT(differ, 0);
}

TEST(LossyUdp, EachClientGetsItsOwnAnswers) {
  Echo echo;
  LossyUdpOptions o;
  o.upstream = {"127.0.0.1", echo.port};
  auto proxy = LossyUdpProxy::start(o);
  ASSERT_TRUE(proxy);
  Client a, b;
  for (std::uint32_t i = 0; i < 10; ++i) {
    a.send((*proxy)->port(), i);
    b.send((*proxy)->port(), 100 + i);
  }
  auto ga = a.drain(10), gb = b.drain(10);
  ASSERT_EQ(ga.size(), 10u);
  ASSERT_EQ(gb.size(), 10u);
  for (std::uint32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(ga[i], i);
    EXPECT_EQ(gb[i], 100 + i);
  }
}

TEST(LossyUdp, RefusesBadSettings) {
  struct Bad {
    double drop, reorder;
    std::uint16_t upstream_port;
  };
  for (Bad bad : {Bad{1.5, 0, 9}, Bad{0, -0.1, 9}, Bad{0, 0, 0}}) {
    LossyUdpOptions o;
    o.upstream = {"127.0.0.1", bad.upstream_port};
    o.drop = bad.drop;
    o.reorder = bad.reorder;
    EXPECT_FALSE(LossyUdpProxy::start(o));
  }
  for (const char* t : {"", "x", "1.5", "-0.1", "0.5x", " 0.5"}) EXPECT_FALSE(parse_share(t)) << t;
  EXPECT_EQ(*parse_share("0.25"), 0.25);
}

}  // namespace
