// LAN discovery and interface lists inside network namespaces made for the test: two
// namespaces joined by a veth pair (real multicast, no server at all), and one namespace
// with interfaces named like container bridges. Each side runs as a helper process started
// with `ip netns exec`. Skipped when namespaces cannot be made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <kavri/test/netns.hpp>

namespace {

using kavri::test::sh;
using kavri::test::run_capture;

const std::string kCode = "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345";

struct LanPair : ::testing::Test {
  void SetUp() override {
    a = fmt::format("kvlan{}a", ::getpid());
    b = fmt::format("kvlan{}b", ::getpid());
    if (!sh("ip netns add " + a) || !sh("ip netns add " + b)) GTEST_SKIP() << "cannot create network namespaces";
    made = true;
    std::string va = fmt::format("kv{}x", ::getpid() % 100000), vb = fmt::format("kv{}y", ::getpid() % 100000);
    bool ok = sh("ip link add " + va + " type veth peer name " + vb) && sh("ip link set " + va + " netns " + a) &&
              sh("ip link set " + vb + " netns " + b) && sh("ip -n " + a + " addr add 10.77.0.1/24 dev " + va) &&
              sh("ip -n " + b + " addr add 10.77.0.2/24 dev " + vb) && sh("ip -n " + a + " link set " + va + " up") &&
              sh("ip -n " + b + " link set " + vb + " up") && sh("ip -n " + a + " link set lo up") &&
              sh("ip -n " + b + " link set lo up");
    if (!ok) GTEST_SKIP() << "cannot wire a veth pair";
  }
  void TearDown() override {
    if (made) {
      sh("ip netns del " + a);
      sh("ip netns del " + b);
    }
  }
  std::future<std::string> start(const std::string& ns, const std::string& args) {
    std::string cmd = fmt::format("ip netns exec {} {} {}", ns, KAVRI_LAN_PEER, args);
    return std::async(std::launch::async, [cmd] { return run_capture(cmd); });
  }
  std::string a, b;
  bool made = false;
};

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

TEST_F(LanPair, DiscoveryConnectsAndBothCodesMatch) {
  auto recv = start(a, "receiver " + kCode + " 15000");
  auto host = start(b, "host " + kCode + " 15000");
  auto r = words(recv.get()), h = words(host.get());
  ASSERT_EQ(r.size(), 4u) << fmt::format("{}", fmt::join(r, " "));
  ASSERT_EQ(h.size(), 4u) << fmt::format("{}", fmt::join(h, " "));
  EXPECT_EQ(r[0], "ok");
  EXPECT_EQ(h[0], "ok");
  EXPECT_EQ(r[1], h[1]);  // the same security code
  EXPECT_EQ(r[1].size(), 8u);
  EXPECT_EQ(r[2], h[3]);  // each pinned the other's fingerprint
  EXPECT_EQ(h[2], r[3]);
}

TEST_F(LanPair, WrongCodeFindsNobody) {
  auto recv = start(a, "receiver " + kCode + " 3000");
  auto host = start(b, "host ZYXWVUTSRQPONMLKJIHGFEDCBA7654 3000");
  EXPECT_EQ(recv.get(), "error LAN discovery timed out — no peer answered on this network\n");
  EXPECT_EQ(host.get(), "error LAN discovery timed out — no host found on this network\n");
}

TEST_F(LanPair, StaleBeaconIsDropped) {
  auto recv = start(a, "receiver " + kCode + " 3000");
  auto fake = start(b, "beacon-stale " + kCode + " 4");
  EXPECT_EQ(recv.get(), "error LAN discovery timed out — no peer answered on this network\n");
  fake.get();
}

TEST_F(LanPair, NewerPeerGivesTheVersionText) {
  auto recv = start(a, "receiver " + kCode + " 3000");
  auto fake = start(b, "beacon-v2 " + kCode + " 4");
  auto out = recv.get();
  EXPECT_NE(out.find("a peer is here but running a different kavri version"), std::string::npos) << out;
  fake.get();
}

TEST(Namespaces, InterfacesOfBridgesAndVethAreVirtual) {
  std::string ns = fmt::format("kvif{}", ::getpid());
  if (!sh("ip netns add " + ns)) GTEST_SKIP() << "cannot create network namespaces";
  // Bridges and a veth pair stand in for container interfaces.
  bool ok = sh("ip -n " + ns + " link add docker0 type bridge") &&
            sh("ip -n " + ns + " link add veth1a2b type veth peer name eth0") &&
            sh("ip -n " + ns + " addr add 172.17.0.1/16 dev docker0") &&
            sh("ip -n " + ns + " addr add 10.5.0.2/24 dev eth0") &&
            sh("ip -n " + ns + " addr add 192.168.9.3/24 dev veth1a2b") &&
            sh("ip -n " + ns + " link set lo up");
  std::string out = ok ? run_capture(fmt::format("ip netns exec {} {} interfaces", ns, KAVRI_LAN_PEER)) : "";
  std::string only_docker;
  if (ok && sh("ip -n " + ns + " addr flush dev eth0") && sh("ip -n " + ns + " addr flush dev veth1a2b"))
    only_docker = run_capture(fmt::format("ip netns exec {} {} interfaces", ns, KAVRI_LAN_PEER));
  sh("ip netns del " + ns);
  if (!ok) GTEST_SKIP() << "cannot add interfaces";
  EXPECT_NE(out.find("if eth0 10.5.0.2 1 0"), std::string::npos) << out;
  EXPECT_NE(out.find("if docker0 172.17.0.1 1 1"), std::string::npos) << out;
  EXPECT_NE(out.find("if veth1a2b 192.168.9.3 1 1"), std::string::npos) << out;
  EXPECT_NE(out.find("if lo 127.0.0.1 0 0"), std::string::npos) << out;
  // Usable physical first, then virtual, loopback last.
  EXPECT_LT(out.find("if eth0"), out.find("if docker0"));
  EXPECT_LT(out.find("if veth1a2b"), out.find("if lo"));
  // The local list keeps only the physical address while there is one.
  EXPECT_NE(out.find("local 10.5.0.2"), std::string::npos) << out;
  EXPECT_EQ(out.find("local 172.17.0.1"), std::string::npos) << out;
  EXPECT_EQ(out.find("local 127."), std::string::npos) << out;
  // With only the docker address left, the second pass returns it.
  EXPECT_NE(only_docker.find("local 172.17.0.1"), std::string::npos) << only_docker;
}

}  // namespace
