// Path-MTU discovery of peer QUIC connections between two network namespaces joined by a
// veth pair with MTU 9000.
#include <kavri/transport/peer_conn.hpp>
#include <kavri/transport/quic_config.hpp>
#include <kavri/transport/udp.hpp>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace kavri::transport {
namespace {

class NetnsMtu : public ::testing::Test {
 protected:
  static int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }
  void SetUp() override {
    tag_ = "kq" + std::to_string(::getpid() % 100000);
    a_ = tag_ + "a";
    b_ = tag_ + "b";
    if (sh("ip netns add " + a_) != 0) GTEST_SKIP() << "ip netns not permitted here";
    ok_ = sh("ip netns add " + b_) == 0 &&
          sh("ip link add " + tag_ + "x netns " + a_ + " mtu 9000 type veth peer name " + tag_ + "y netns " + b_ +
             " mtu 9000") == 0 &&
          sh("ip -n " + a_ + " addr add 10.231.0.1/24 dev " + tag_ + "x") == 0 &&
          sh("ip -n " + b_ + " addr add 10.231.0.2/24 dev " + tag_ + "y") == 0 &&
          sh("ip -n " + a_ + " link set " + tag_ + "x up") == 0 &&
          sh("ip -n " + b_ + " link set " + tag_ + "y up") == 0;
    if (!ok_) GTEST_SKIP() << "veth pair could not be set up";
  }
  void TearDown() override {
    sh("ip netns del " + a_);
    sh("ip netns del " + b_);
  }
  // A UDP socket created inside a namespace (it stays there after the thread leaves).
  static Result<UdpFd> socket_in(const std::string& ns, const std::string& addr) {
    Result<UdpFd> out = fail("no socket");
    std::thread t([&] {
      int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        out = fail("setns: {}", std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
      out = bind_udp_to_interface(UdpBindTarget{std::nullopt, boost::asio::ip::make_address(addr)});
    });
    t.join();
    return out;
  }
  std::string tag_, a_, b_;
  bool ok_ = false;
};

TEST_F(NetnsMtu, DiscoveryClimbsToTheCeilingAndFallsBackWhenThePathShrinks) {
  struct Case {
    const char* ceil;
    std::size_t min, max;
  } cases[] = {
      {"8000", 8000, 8000},  // the path carries more: stop at the ceiling
      {"9188", 8952, 8972},  // the path carries less: settle just under 9000 - 28
  };
  for (const auto& k : cases) {
    ::setenv("KAVRI_MTU_CEIL", k.ceil, 1);
    runtime::Runtime rt(4, 1);
    auto sc = *generate_self_signed_cert();
    auto cc = *generate_self_signed_cert();
    auto sfd = socket_in(a_, "10.231.0.1");
    auto cfd = socket_in(b_, "10.231.0.2");
    ASSERT_TRUE(sfd && cfd);
    auto server = endpoint_from_socket(rt.executor(), std::move(*sfd), *peer_quic_server_config(sc, cc.fingerprint));
    auto client = endpoint_from_socket(rt.executor(), std::move(*cfd), std::nullopt);
    ASSERT_TRUE(server && client);
    auto acc = rt.spawn(server->accept());
    quic::UdpEndpoint dst(boost::asio::ip::make_address("10.231.0.1"), server->local_address().port());
    auto conn = rt.spawn(runtime::with_deadline(std::chrono::seconds(10),
                                                client->connect(dst, *peer_quic_client_config(cc, sc.fingerprint))))
                    .wait();
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(acc.wait());
    auto watch = [](quic::Connection c, std::size_t want) -> Task<Result<std::size_t>> {
      for (int i = 0; i < 200; ++i) {
        auto mtu = c.stats().path_mtu;
        if (mtu >= want) co_return mtu;
        // A little traffic keeps acknowledgements flowing, which settles lost probes sooner.
        quic::Bytes d(100, 1);
        (void)c.send_datagram(d);
        co_await runtime::sleep(std::chrono::milliseconds(50));
      }
      co_return c.stats().path_mtu;
    };
    auto got = rt.spawn(watch(*conn, k.min)).wait();
    ASSERT_TRUE(got);
    std::printf("path MTU with ceiling %s: %zu\n", k.ceil, *got);
    EXPECT_GE(*got, k.min) << "ceiling " << k.ceil;
    EXPECT_LE(*got, k.max) << "ceiling " << k.ceil;
    // Datagrams grow with the path.
    EXPECT_GT(conn->max_datagram_size(), 7000u);
    if (std::string(k.ceil) != "8000") continue;
    // The path shrinks under the connection: it falls back to the minimum and data still flows.
    ASSERT_EQ(sh("ip -n " + a_ + " link set " + tag_ + "x mtu 1500"), 0);
    ASSERT_EQ(sh("ip -n " + b_ + " link set " + tag_ + "y mtu 1500"), 0);
    auto echo = [](quic::Connection server_side) -> Task<Result<std::size_t>> {
      auto st = co_await server_side.accept_uni();
      if (!st) co_return std::unexpected(st.error());
      auto all = co_await st->read_to_end(8 << 20);
      if (!all) co_return std::unexpected(all.error());
      co_return all->size();
    };
    auto sconn = acc.try_result();
    ASSERT_TRUE(sconn && *sconn);
    auto got_back = rt.spawn(runtime::with_deadline(std::chrono::seconds(20), echo(**sconn)));
    auto send = [](quic::Connection c) -> Task<Result<void>> {
      auto st = co_await c.open_uni();
      if (!st) co_return std::unexpected(st.error());
      quic::Bytes data(1 << 20, 7);
      auto w = co_await st->write_all(data);
      if (!w) co_return w;
      co_return st->finish();
    };
    ASSERT_TRUE(rt.spawn(send(*conn)).wait());
    auto n = got_back.wait();
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 1u << 20);
    EXPECT_EQ(conn->stats().path_mtu, 1200u);
    ASSERT_EQ(sh("ip -n " + a_ + " link set " + tag_ + "x mtu 9000"), 0);
    ASSERT_EQ(sh("ip -n " + b_ + " link set " + tag_ + "y mtu 9000"), 0);
  }
  ::unsetenv("KAVRI_MTU_CEIL");
}

}  // namespace
}  // namespace kavri::transport
