// Whole transfers between engines in network namespaces made by the test: LAN mode with no
// server at all over a veth pair; QUIC through ICE between two hosts behind their own NAT
// routers (nft masquerade), with a STUN server and the signalling server on the "public"
// side; and TLS over TCP, direct and through the TCP relay double, in a namespace where
// every UDP datagram is dropped. Skipped only when the machine cannot make namespaces or
// lacks nft.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "intact.hpp"
#include "kavri/runtime/runtime.hpp"
#include "kavri/test/tcp_relay.hpp"

namespace kavri::acceptance {
namespace {

// Both engines' last sessions went this way (-1: either).
void expect_route(const TransferOutcome& o, int relayed, int kind, int lan) {
  for (const auto* out : {&o.send_out, &o.recv_out}) {
    auto r = route_of(*out);
    if (relayed >= 0) {
      EXPECT_EQ(r.relayed, relayed) << *out;
    }
    if (kind >= 0) {
      EXPECT_EQ(r.kind == 2, kind == 2) << *out;
    }
    if (lan >= 0) {
      EXPECT_EQ(r.lan, lan) << *out;
    }
  }
}

void make_inputs(const TempDir& dir) {
  fs::create_directories(dir / "src");
  write_random_file(dir / "src/payload.bin", 16 << 20, 11);
  write_random_file(dir / "src/note.txt", 777, 12);
}

TEST(Namespaces, LanModeWithoutAnyServer) {
  Netns ns("lan");
  if (!ns.add("a") || !ns.add("b")) GTEST_SKIP() << "cannot create network namespaces";
  ASSERT_TRUE(ns.link("a", "eth0", "10.77.0.1/24", "b", "eth0", "10.77.0.2/24"));
  TempDir dir("acc-lan");
  make_inputs(dir);
  auto s = sender_spec("", fresh_code(), {"--lan"},
                       {(dir / "src/payload.bin").string(), (dir / "src/note.txt").string()});
  s.netns = ns.name("a");
  auto r = receiver_spec("", s.code, {"--lan"}, dir / "dest");
  r.netns = ns.name("b");
  auto o = run_transfer(s, r, dir.path());
  expect_intact(dir, o);
  expect_route(o, 0, -1, 1);
}

// Direct QUIC through ICE host candidates between two hosts on one link.
TEST(Namespaces, QuicDirectBetweenTwoHosts) {
  Netns ns("ice");
  if (!ns.add("a") || !ns.add("b")) GTEST_SKIP() << "cannot create network namespaces";
  ASSERT_TRUE(ns.link("a", "eth0", "10.79.0.1/24", "b", "eth0", "10.79.0.2/24"));
  TempDir dir("acc-icedirect");
  make_inputs(dir);
  SignalProcess signal(dir.path(), ns.name("a"), "10.79.0.1");
  ASSERT_TRUE(signal.ok());
  const std::vector<std::string> env = {"KAVRI_STUN_URL=stun:10.79.0.1:3478"};
  auto s = sender_spec(signal.url(), fresh_code(), {"--transport", "quic"},
                       {(dir / "src/payload.bin").string(), (dir / "src/note.txt").string()});
  s.netns = ns.name("a");
  s.env = env;
  auto r = receiver_spec(signal.url(), s.code, {"--transport", "quic"}, dir / "dest");
  r.netns = ns.name("b");
  r.env = env;
  auto o = run_transfer(s, r, dir.path());
  expect_intact(dir, o);
  expect_route(o, 0, 0, 0);
}

// Two hosts, each behind a NAT router of its own, and a public network between the routers
// that holds the signalling server and a STUN server:
//   a 10.1.0.2 -- 10.1.0.1 ra 198.51.100.2 -- 198.51.100.1 pub 203.0.113.1 -- 203.0.113.2 rb 10.2.0.1 -- 10.2.0.2 b
struct NatWorld {
  Netns ns{"nat"};
  bool ok = false;
  std::string why;
  NatWorld() {
    if (!ns.add("pub") || !ns.add("ra") || !ns.add("rb") || !ns.add("a") || !ns.add("b")) {
      why = "cannot create network namespaces";
      return;
    }
    if (!sh("command -v nft")) {
      why = "nft is not installed";
      return;
    }
    ok = ns.link("pub", "wa", "198.51.100.1/24", "ra", "wan", "198.51.100.2/24") &&
         ns.link("pub", "wb", "203.0.113.1/24", "rb", "wan", "203.0.113.2/24") &&
         ns.link("ra", "lan", "10.1.0.1/24", "a", "eth0", "10.1.0.2/24") &&
         ns.link("rb", "lan", "10.2.0.1/24", "b", "eth0", "10.2.0.2/24") &&
         ns.exec("pub", "sysctl -qw net.ipv4.ip_forward=1") && ns.exec("ra", "sysctl -qw net.ipv4.ip_forward=1") &&
         ns.exec("rb", "sysctl -qw net.ipv4.ip_forward=1") && ns.exec("ra", "ip route add default via 198.51.100.1") &&
         ns.exec("rb", "ip route add default via 203.0.113.1") && ns.exec("a", "ip route add default via 10.1.0.1") &&
         ns.exec("b", "ip route add default via 10.2.0.1");
    if (!ok) {
      why = "cannot wire the namespaces";
      return;
    }
    // Masquerade out of the wan side, and drop what arrives there unasked before conntrack
    // keeps it: otherwise a peer's early check would leave an entry that makes the router
    // pick another port for the host's own packets to that peer, and no hole would open.
    const std::string nat =
        "nft add table ip nat && "
        "nft add chain ip nat post '{ type nat hook postrouting priority 100; }' && "
        "nft add rule ip nat post oifname wan masquerade && "
        "nft add table ip guard && "
        "nft add chain ip guard pre '{ type filter hook prerouting priority -150; }' && "
        "nft add rule ip guard pre iifname wan ct state new drop";
    ok = ns.exec("ra", nat) && ns.exec("rb", nat);
    if (!ok) why = "nft cannot masquerade here";
  }
};

TEST(Namespaces, QuicThroughIceBetweenTwoNats) {
  NatWorld w;
  if (!w.ok) GTEST_SKIP() << w.why;
  TempDir dir("acc-ice");
  make_inputs(dir);
  Process stun({"turnserver", "-n", "--stun-only", "--no-cli", "--listening-ip", "198.51.100.1", "--listening-port",
                "3478", "--log-file", "stdout", "--simple-log"},
               dir.path(), "stun", {}, w.ns.name("pub"));
  SignalProcess signal(dir.path(), w.ns.name("pub"), "198.51.100.1");
  ASSERT_TRUE(signal.ok());
  const std::vector<std::string> env = {"KAVRI_STUN_URL=stun:198.51.100.1:3478"};
  auto s = sender_spec(signal.url(), fresh_code(), {"--transport", "quic"},
                       {(dir / "src/payload.bin").string(), (dir / "src/note.txt").string()});
  s.netns = w.ns.name("a");
  s.env = env;
  auto r = receiver_spec(signal.url(), s.code, {"--transport", "quic"}, dir / "dest");
  r.netns = w.ns.name("b");
  r.env = env;
  auto o = run_transfer(s, r, dir.path());
  expect_intact(dir, o);
  expect_route(o, 0, 0, 0);  // direct QUIC, hole-punched through both NATs
}

// One namespace whose output drops every UDP datagram: only TCP paths can work.
struct UdpBlocked {
  Netns ns{"udp"};
  bool ok = false;
  std::string why;
  UdpBlocked() {
    if (!ns.add("h")) {
      why = "cannot create network namespaces";
      return;
    }
    ok = ns.exec("h",
                 "nft add table inet kv && "
                 "nft add chain inet kv out '{ type filter hook output priority 0; policy accept; }' && "
                 "nft add rule inet kv out meta l4proto udp drop");
    if (!ok) why = "nft cannot filter here";
  }
};

// The TCP relay double, listening inside a namespace: its socket is opened there, and the
// connections it accepts belong to the listening socket's namespace.
struct RelayInNamespace {
  runtime::Runtime rt{2, 1};
  std::unique_ptr<test::TcpRelay> relay;
  explicit RelayInNamespace(const std::string& netns) {
    run_in_netns(netns, [&] {
      auto r = test::TcpRelay::start(rt.executor());
      if (r) relay = std::move(*r);
    });
  }
};

TEST(Namespaces, TlsOverTcpDirectWithUdpBlocked) {
  UdpBlocked world;
  if (!world.ok) GTEST_SKIP() << world.why;
  TempDir dir("acc-tcp");
  make_inputs(dir);
  SignalProcess signal(dir.path(), world.ns.name("h"));
  ASSERT_TRUE(signal.ok());
  // The auto ladder finds no UDP path and falls back to TLS over TCP.
  auto s = sender_spec(signal.url(), fresh_code(), {"--transport", "auto"},
                       {(dir / "src/payload.bin").string(), (dir / "src/note.txt").string()});
  s.netns = world.ns.name("h");
  s.env = {"KAVRI_ADVERTISE_IP=127.0.0.1", "KAVRI_STUN_URL=stun:127.0.0.1:3478"};
  auto r = receiver_spec(signal.url(), s.code, {"--transport", "auto"}, dir / "dest");
  r.netns = world.ns.name("h");
  r.env = s.env;
  auto o = run_transfer(s, r, dir.path());
  expect_intact(dir, o);
  expect_route(o, 0, 2, 0);
}

TEST(Namespaces, TlsOverTcpThroughTheRelayWithUdpBlocked) {
  UdpBlocked world;
  if (!world.ok) GTEST_SKIP() << world.why;
  RelayInNamespace relay(world.ns.name("h"));
  ASSERT_TRUE(relay.relay);
  TempDir dir("acc-tcprelay");
  make_inputs(dir);
  SignalProcess signal(dir.path(), world.ns.name("h"));
  ASSERT_TRUE(signal.ok());
  const std::vector<std::string> env = {fmt::format("KAVRI_RELAY_TCP=127.0.0.1:{}", relay.relay->endpoint().port()),
                                        "KAVRI_ADVERTISE_IP=127.0.0.1", "KAVRI_STUN_URL=stun:127.0.0.1:3478"};
  auto s = sender_spec(signal.url(), fresh_code(), {"--transport", "https", "--relay"},
                       {(dir / "src/payload.bin").string(), (dir / "src/note.txt").string()});
  s.netns = world.ns.name("h");
  s.env = env;
  auto r = receiver_spec(signal.url(), s.code, {"--transport", "https", "--relay"}, dir / "dest");
  r.netns = world.ns.name("h");
  r.env = env;
  auto o = run_transfer(s, r, dir.path());
  expect_intact(dir, o);
  expect_route(o, 1, 2, 0);
  EXPECT_GE(relay.relay->pairs(), 1u);
}

}  // namespace
}  // namespace kavri::acceptance
