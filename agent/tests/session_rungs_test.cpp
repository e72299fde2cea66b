// Two session-peer processes open a real session through the signalling test server: each
// rung of the ladder carries the session when it is the first that can. On loopback: the
// signalling relay, HTTPS direct, the HTTPS rendezvous relay (the TCP relay double) and the
// auto ladder. In a network namespace made for the test, with nftables rules: UDP blocked
// forces the TCP rungs, direct TCP blocked forces the rendezvous relay, and with the relay
// blocked too the signalling relay carries the session. Both sides must print the same
// security code, pin each other's certificate and move data over the connection.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <kavri/runtime/runtime.hpp>
#include <kavri/support/signal_server.hpp>
#include <kavri/test/coturn.hpp>
#include <kavri/test/tcp_relay.hpp>

using namespace kavri;

namespace {

std::string run_cmd(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf{};
  while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  ::pclose(p);
  return out;
}

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The fields of the peer's "OK …" line, plus "data" when it moved its bytes.
struct PeerOut {
  std::map<std::string, std::string> f;
  std::string raw;
  std::string log;
  bool ok() const { return f.count("sas") && f.count("data"); }
};

PeerOut parse(std::string raw, std::string log) {
  PeerOut p;
  p.raw = std::move(raw);
  p.log = std::move(log);
  std::istringstream in(p.raw);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("OK ", 0) == 0) {
      std::istringstream words(line.substr(3));
      std::string w;
      while (words >> w) {
        auto eq = w.find('=');
        if (eq != std::string::npos) p.f[w.substr(0, eq)] = w.substr(eq + 1);
      }
    } else if (line == "DATA ok") {
      p.f["data"] = "ok";
    } else if (line.rfind("PATH ", 0) == 0) {
      std::istringstream words(line.substr(5));
      std::string w;
      while (words >> w) {
        auto eq = w.find('=');
        if (eq != std::string::npos) p.f[w.substr(0, eq)] = w.substr(eq + 1);
      }
    }
  }
  if (!p.f.count("rungs")) p.f["rungs"] = "";
  return p;
}

struct Side {
  std::string args;
  std::string env;
};

struct Pair {
  PeerOut sender, receiver;
};

int g_seq = 0;

// This server tells only the members already in a room that someone joined; the join
// itself is answered with the notice so that both sides go on at once.
support::SignalServerOptions server_options() {
  support::SignalServerOptions o;
  o.on_join = {R"({"type":"peerJoined","code":""})"};
  return o;
}

// Starts the sender (inside namespace `a` when it names one) and the receiver (inside `b`
// likewise) and waits for both.
Pair run_split(const std::string& url, const std::string& code, const Side& s, const Side& r, const std::string& a,
               const std::string& b) {
  auto launch = [&](const Side& side, int role, const std::string& ns) {
    std::string log = fmt::format("/tmp/kavri-session-peer-{}-{}-{}.log", ::getpid(), g_seq++, role);
    std::string prefix = ns.empty() ? "" : "ip netns exec " + ns + " ";
    std::string cmd = fmt::format("{}env {} {} --signal {} --code {} --role {} {} 2>{}", prefix, side.env,
                                  KAVRI_SESSION_PEER, url, code, role, side.args, log);
    return std::make_pair(std::async(std::launch::async, [cmd] { return run_cmd(cmd); }), log);
  };
  auto x = launch(s, 0, a);
  auto y = launch(r, 1, b);
  Pair p;
  auto rx = x.first.get();
  auto ry = y.first.get();
  p.sender = parse(rx, slurp(x.second));
  p.receiver = parse(ry, slurp(y.second));
  std::remove(x.second.c_str());
  std::remove(y.second.c_str());
  return p;
}

// Starts both sides (optionally inside one namespace) and waits for both.
Pair run_pair(const std::string& url, const std::string& code, const Side& s, const Side& r,
              const std::string& netns = "") {
  return run_split(url, code, s, r, netns, netns);
}

std::string rung_names(const std::string& rungs) {
  // "ice:Unknown,https:ok" → "ice,https"
  std::string out;
  std::istringstream in(rungs);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!out.empty()) out += ",";
    out += item.substr(0, item.find(':'));
  }
  return out;
}

void expect_session(const Pair& p, const std::string& route, const std::string& label) {
  ASSERT_TRUE(p.sender.ok()) << label << "\nsender: " << p.sender.raw << p.sender.log;
  ASSERT_TRUE(p.receiver.ok()) << label << "\nreceiver: " << p.receiver.raw << p.receiver.log;
  EXPECT_EQ(p.sender.f.at("sas"), p.receiver.f.at("sas")) << label;
  EXPECT_EQ(p.sender.f.at("sas").size(), 8u) << label;
  // Each side pinned exactly the other's certificate.
  EXPECT_EQ(p.sender.f.at("peer"), p.receiver.f.at("own")) << label;
  EXPECT_EQ(p.receiver.f.at("peer"), p.sender.f.at("own")) << label;
  EXPECT_EQ(p.sender.f.at("route"), route) << label;
  EXPECT_EQ(p.receiver.f.at("route"), route) << label;
  // Peers built with the sanitizers report there.
  for (const auto* side : {&p.sender, &p.receiver}) {
    EXPECT_EQ(side->log.find("Sanitizer"), std::string::npos) << label << "\n" << side->log;
    EXPECT_EQ(side->log.find("runtime error:"), std::string::npos) << label << "\n" << side->log;
  }
}

// What each side's connection reports of its path: on a direct route the peer's address (one
// of `addresses`) and a round-trip time; through a relay no address, since the far end of the
// connection is the relay.
void expect_path(const Pair& p, const std::string& route, const std::vector<std::string>& addresses,
                 const std::string& label) {
  const bool direct = route.ends_with("-direct");
  for (const auto* side : {&p.sender, &p.receiver}) {
    const std::string ip = side->f.count("peer_ip") ? side->f.at("peer_ip") : "";
    const std::string rtt = side->f.count("rtt_us") ? side->f.at("rtt_us") : "";
    if (direct) {
      EXPECT_NE(std::find(addresses.begin(), addresses.end(), ip), addresses.end()) << label << ": " << side->raw;
      EXPECT_NE(rtt, "-") << label << ": " << side->raw;
      EXPECT_NE(rtt, "") << label << ": " << side->raw;
    } else {
      EXPECT_EQ(ip, "-") << label << ": " << side->raw;
    }
  }
}

struct Loopback : ::testing::Test {
  void SetUp() override {
    auto s = support::SignalServer::start(server_options());
    ASSERT_TRUE(s) << s.error().message;
    server = std::move(*s);
    auto r = test::TcpRelay::start(rt.executor());
    ASSERT_TRUE(r) << r.error().message;
    relay = std::move(*r);
    relay_env = fmt::format("KAVRI_RELAY_TCP=127.0.0.1:{}", relay->endpoint().port());
  }
  runtime::Runtime rt{2, 1};
  std::unique_ptr<support::SignalServer> server;
  std::unique_ptr<test::TcpRelay> relay;
  std::string relay_env;
};

}  // namespace

TEST_F(Loopback, EachTransportCarriesASessionWithTheSameCode) {
  struct Case {
    const char* name;
    std::string args;
    std::string route;
    std::string rungs;  // rung names tried, in order
  };
  const std::vector<Case> cases = {
      {"relay only on auto: the signalling relay", "--transport 0 --relay", "ws-relay", ""},
      {"quic transport, relay only", "--transport 1 --relay", "ws-relay", ""},
      {"https transport: direct lanes", "--transport 2", "https-direct", "https"},
      {"https transport, relay only: the rendezvous relay", "--transport 2 --relay", "https-relay", "https-relay"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string env = relay_env + " KAVRI_ADVERTISE_IP=127.0.0.1";
    auto p = run_pair(server->url(), fmt::format("CODE{}LOOPBACKROOMXXXXXXXXXXXXX", n++), {c.args, env},
                      {c.args, env});
    expect_session(p, c.route, c.name);
    if (!p.sender.ok()) continue;
    expect_path(p, c.route, {"127.0.0.1"}, c.name);
    EXPECT_EQ(rung_names(p.sender.f.at("rungs")), c.rungs) << c.name;
    EXPECT_EQ(rung_names(p.receiver.f.at("rungs")), c.rungs) << c.name;
    for (const auto& r : {p.sender.f.at("rungs"), p.receiver.f.at("rungs")}) {
      if (!r.empty()) {
        EXPECT_NE(r.find(":ok"), std::string::npos) << c.name;
      }
    }
  }
  EXPECT_GE(relay->pairs(), 1u);
}

TEST_F(Loopback, HttpsTransportRefusesTurnOnlyBeforeAnyNetworkStep) {
  auto p = run_pair(server->url(), "TURNONLYHTTPSROOMXXXXXXXXXXXXX", {"--transport 2 --force-turn", ""},
                    {"--transport 2 --force-turn", ""});
  EXPECT_NE(p.sender.raw.find("ERR route policy 'TURN relay only' has no path on the HTTPS (TCP) transport"),
            std::string::npos)
      << p.sender.raw;
  EXPECT_EQ(server->joins(), 0u);
}

// ---- inside a network namespace with nftables rules ----

namespace {

constexpr int kHttpsPort = 47311;

struct Netns : ::testing::Test {
  void SetUp() override {
    if (::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nft is not installed";
    ns = fmt::format("kvsess{}", ::getpid());
    if (!sh("ip netns add " + ns)) GTEST_SKIP() << "cannot create network namespaces";
    made = true;
    ASSERT_TRUE(sh("ip -n " + ns + " link set lo up"));
    // Interfaces with addresses, so that ICE has host candidates: a veth pair whose two ends
    // both stay in the namespace.
    ASSERT_TRUE(sh("ip -n " + ns + " link add kva type veth peer name kvb"));
    ASSERT_TRUE(sh("ip -n " + ns + " addr add 10.79.0.1/24 dev kva"));
    ASSERT_TRUE(sh("ip -n " + ns + " addr add 10.79.0.2/24 dev kvb"));
    ASSERT_TRUE(sh("ip -n " + ns + " link set kva up"));
    ASSERT_TRUE(sh("ip -n " + ns + " link set kvb up"));
    ASSERT_TRUE(sh("ip netns exec " + ns + " nft add table inet kvtest"));
    ASSERT_TRUE(sh("ip netns exec " + ns +
                   " nft add chain inet kvtest out '{ type filter hook output priority 0; policy accept; }'"));
    // The servers live in the namespace: open their sockets from inside it.
    int self = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(self, 0);
    ASSERT_GE(target, 0);
    ASSERT_EQ(::setns(target, CLONE_NEWNET), 0);
    auto s = support::SignalServer::start(server_options());
    rt = std::make_unique<runtime::Runtime>(2, 1);
    auto r = test::TcpRelay::start(rt->executor());
    ::setns(self, CLONE_NEWNET);
    ::close(self);
    ::close(target);
    ASSERT_TRUE(s) << s.error().message;
    ASSERT_TRUE(r) << r.error().message;
    server = std::move(*s);
    relay = std::move(*r);
  }
  void TearDown() override {
    relay.reset();
    rt.reset();
    server.reset();
    if (made) sh("ip netns del " + ns);
  }
  void block(const std::string& rule) { ASSERT_TRUE(sh("ip netns exec " + ns + " nft add rule inet kvtest out " + rule)); }
  std::string env() const {
    return fmt::format("KAVRI_RELAY_TCP=127.0.0.1:{} KAVRI_HTTPS_PORT={} KAVRI_STUN_URL=stun:127.0.0.1:9 KAVRI_ICE_FAILED_MS=3000",
                       relay->endpoint().port(), kHttpsPort);
  }
  std::string ns;
  bool made = false;
  std::unique_ptr<runtime::Runtime> rt;
  std::unique_ptr<support::SignalServer> server;
  std::unique_ptr<test::TcpRelay> relay;
};

}  // namespace

TEST_F(Netns, EachRungCarriesTheSessionWhenItIsTheFirstThatCan) {
  struct Step {
    const char* name;
    std::string rule;  // added on top of the previous steps' rules
    std::string route;
    std::string rungs;
  };
  const std::vector<Step> steps = {
      {"nothing blocked: UDP/ICE direct", "", "quic-direct", "ice"},
      {"UDP blocked: the TCP rungs", "meta l4proto udp drop", "https-direct", "ice,https"},
      {"direct TCP blocked too: the rendezvous relay", fmt::format("tcp dport {} drop", kHttpsPort), "https-relay",
       "ice,https,https-relay"},
      {"rendezvous relay blocked too: the signalling relay",
       fmt::format("tcp dport {} drop", relay->endpoint().port()), "ws-relay", "ice,https,https-relay,relay"},
  };
  int n = 0;
  for (const auto& st : steps) {
    if (!st.rule.empty()) block(st.rule);
    auto p = run_pair(server->url(), fmt::format("NETNSLADDER{}ROOMXXXXXXXXXXXXXXX", n++), {"--transport 0", env()},
                      {"--transport 0", env()}, ns);
    expect_session(p, st.route, st.name);
    if (!p.sender.ok()) continue;
    expect_path(p, st.route, {"10.79.0.1", "10.79.0.2"}, st.name);
    // Both sides tried the same rungs in the same order: the receiver followed the phases.
    EXPECT_EQ(rung_names(p.sender.f.at("rungs")), st.rungs) << st.name;
    EXPECT_EQ(rung_names(p.receiver.f.at("rungs")), st.rungs) << st.name;
    if (st.route == "quic-direct") {
      // A direct ICE path gets the real-UDP subflow beside the link.
      EXPECT_NE(p.sender.log.find("[direct-upgrade] bonded a real-UDP subflow"), std::string::npos) << p.sender.log;
      EXPECT_NE(p.receiver.log.find("[direct-upgrade] accepted a real-UDP subflow"), std::string::npos)
          << p.receiver.log;
    } else {
      EXPECT_NE(p.sender.log.find("[auto] UDP/ICE did not connect ("), std::string::npos) << p.sender.log;
      EXPECT_NE(p.receiver.log.find("waiting for the peer's next phase…"), std::string::npos) << p.receiver.log;
    }
  }
}

// Only the relays could carry the session (UDP and direct TCP blocked). A Paranoid side keeps
// it off them, whichever side is Paranoid: both sides end with an error, the Paranoid one
// saying that its level never uses a relay, the other one (which learned it from the peer's
// record) that the peer's level does not; the rendezvous relay never paired anyone.
TEST_F(Netns, AParanoidSideEndsTheSessionRatherThanUseARelay) {
  block("meta l4proto udp drop");
  block(fmt::format("tcp dport {} drop", kHttpsPort));
  const std::string own = "the Paranoid security level never uses a relay";
  const std::string peers = "the peer's security level is Paranoid, which never uses a relay";
  struct Case {
    const char* name;
    bool sender_paranoid;
  };
  const std::string base = "--transport 0 --window-ms 10000";
  const std::string env_short = env() + " KAVRI_AUTO_HTTPS_BUDGET_MS=3000";
  int n = 0;
  for (const Case c : {Case{"the receiver is Paranoid", false}, Case{"the sender is Paranoid", true}}) {
    SCOPED_TRACE(c.name);
    const auto pairs = relay->pairs();
    auto p = run_pair(server->url(), fmt::format("PARANOID{}NORELAYROOMXXXXXXXXXXXXXX", n++),
                      {base + (c.sender_paranoid ? " --paranoid" : ""), env_short},
                      {base + (c.sender_paranoid ? "" : " --paranoid"), env_short}, ns);
    ASSERT_FALSE(p.sender.ok()) << "the sender connected: " << p.sender.raw;
    ASSERT_FALSE(p.receiver.ok()) << "the receiver connected: " << p.receiver.raw;
    const auto& paranoid = c.sender_paranoid ? p.sender : p.receiver;
    const auto& standard = c.sender_paranoid ? p.receiver : p.sender;
    EXPECT_EQ(paranoid.raw.rfind("ERR ", 0), 0u) << paranoid.raw << paranoid.log;
    EXPECT_NE(paranoid.raw.find(own), std::string::npos) << paranoid.raw << paranoid.log;
    EXPECT_EQ(standard.raw.rfind("ERR ", 0), 0u) << standard.raw << standard.log;
    EXPECT_NE(standard.raw.find(peers), std::string::npos) << standard.raw << standard.log;
    EXPECT_EQ(relay->pairs(), pairs);
  }
}

TEST_F(Loopback, TurnOnlyRunsThroughCoturn) {
  if (!test::coturn_available()) GTEST_SKIP() << "turnserver is not installed";
  test::CoturnOptions o;
  o.users = {{"kavri", "secret"}};
  auto turn = test::CoturnServer::start(o);
  ASSERT_TRUE(turn) << turn.error().message;
  const std::string args =
      fmt::format("--transport 0 --force-turn --turn turn:{},kavri,secret", (*turn)->address());
  const std::string env = "KAVRI_STUN_URL=stun:" + (*turn)->address() + " KAVRI_ICE_FAILED_MS=5000";
  auto p = run_pair(server->url(), "TURNONLYROOMXXXXXXXXXXXXXXXXXX", {args, env}, {args, env});
  expect_session(p, "quic-turn", "TURN relay only");
  if (!p.sender.ok()) return;
  EXPECT_EQ(rung_names(p.sender.f.at("rungs")), "ice");
  // A relayed session gets no subflows: no direct upgrade over TURN.
  EXPECT_EQ(p.sender.log.find("[direct-upgrade]"), std::string::npos) << p.sender.log;
}

// ---- bonding over two veth pairs between two namespaces ----

namespace {

struct TwoLinks : ::testing::Test {
  void SetUp() override {
    const int id = ::getpid() % 100000;
    a = fmt::format("kvbonda{}", id);
    b = fmt::format("kvbondb{}", id);
    if (!sh("ip netns add " + a) || !sh("ip netns add " + b)) GTEST_SKIP() << "cannot create network namespaces";
    made = true;
    bool ok = sh("ip -n " + a + " link set lo up") && sh("ip -n " + b + " link set lo up");
    for (int l = 1; l <= 2 && ok; ++l) {
      const std::string x = fmt::format("kvl{}a", l), y = fmt::format("kvl{}b", l);
      ok = sh(fmt::format("ip link add {}{} type veth peer name {}{}", x, id, y, id)) &&
           sh(fmt::format("ip link set {}{} netns {} name {}", x, id, a, x)) &&
           sh(fmt::format("ip link set {}{} netns {} name {}", y, id, b, y)) &&
           sh(fmt::format("ip -n {} addr add 10.80.{}.1/24 dev {}", a, l, x)) &&
           sh(fmt::format("ip -n {} link set {} up", a, x)) && sh(fmt::format("ip -n {} link set {} up", b, y));
    }
    // The receiver has one address, 10.80.1.2, reachable over both links, as a host with two
    // uplinks reaches one public address: the second link's socket on the sender is routed
    // to it through that link, and the receiver answers over the link the datagram came in.
    ok = ok && sh(fmt::format("ip -n {} addr add 10.80.1.2/24 dev kvl1b", b)) &&
         sh(fmt::format("ip -n {} route add 10.80.2.0/24 dev kvl2b src 10.80.1.2", b)) &&
         sh(fmt::format("ip -n {} rule add oif kvl2a table 102", a)) &&
         sh(fmt::format("ip -n {} route add 10.80.1.0/24 dev kvl2a table 102", a)) &&
         sh(fmt::format("ip netns exec {} sysctl -qw net.ipv4.conf.all.rp_filter=0", a)) &&
         sh(fmt::format("ip netns exec {} sysctl -qw net.ipv4.conf.kvl1a.rp_filter=0", a)) &&
         sh(fmt::format("ip netns exec {} sysctl -qw net.ipv4.conf.kvl2a.rp_filter=0", a));
    if (!ok) GTEST_SKIP() << "cannot wire two veth pairs";
    int self = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = ::open(("/run/netns/" + b).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::setns(target, CLONE_NEWNET), 0);
    support::SignalServerOptions o = server_options();
    o.bind_address = "10.80.1.2";
    auto s = support::SignalServer::start(o);
    ::setns(self, CLONE_NEWNET);
    ::close(self);
    ::close(target);
    ASSERT_TRUE(s) << s.error().message;
    server = std::move(*s);
  }
  void TearDown() override {
    server.reset();
    if (made) {
      sh("ip netns del " + a);
      sh("ip netns del " + b);
    }
  }
  std::string a, b;
  bool made = false;
  std::unique_ptr<support::SignalServer> server;
};

}  // namespace

TEST_F(TwoLinks, MulticonnectBondsASubflowPerLink) {
  const std::string env = "KAVRI_STUN_URL=stun:127.0.0.1:9";
  auto p = run_split(server->url(), "BONDEDROOMXXXXXXXXXXXXXXXXXXXX",
                     {"--transport 1 --multiconnect --iface 10.80.1.1 --iface 10.80.2.1 --hold-ms 4000", env},
                     {"--transport 1 --multiconnect --hold-ms 4000", env + " KAVRI_MC_UDP_PORT=+47555"}, a, b);
  expect_session(p, "quic-direct", "bonded");
  if (!p.sender.ok()) return;
  // What each side advertised: the receiver its subflow port, the sender its two paths.
  bool port = false, paths = false;
  for (const auto& t : server->texts()) {
    if (t.find(R"("type":"answer")") != std::string::npos && t.find(R"("mc_udp_port":47555)") != std::string::npos)
      port = true;
    if (t.find(R"("type":"offer")") != std::string::npos && t.find(R"("mc_paths":2)") != std::string::npos)
      paths = true;
  }
  EXPECT_TRUE(port);
  EXPECT_TRUE(paths);
  EXPECT_EQ(p.sender.f.at("bonded"), "1");
  EXPECT_NE(p.sender.log.find("[multiconnect] QUIC bonded 2 extra subflow(s) (dialer)"), std::string::npos)
      << p.sender.log;
  EXPECT_NE(p.receiver.log.find("[multiconnect] QUIC bonded 2 extra subflow(s) (listener)"), std::string::npos)
      << p.receiver.log;
  EXPECT_NE(p.sender.raw.find("AFTER subflows=3"), std::string::npos) << p.sender.raw;
  EXPECT_NE(p.receiver.raw.find("AFTER subflows=3"), std::string::npos) << p.receiver.raw;
  // The dialer waited for its first extra subflow before it returned.
  EXPECT_GE(std::stoi(p.sender.f.at("subflows")), 2) << p.sender.raw;
}

TEST_F(TwoLinks, LanPathNeedsNoServer) {
  const std::string args = "--lan --transport 2 --window-ms 20000";
  auto p = run_split("ws://127.0.0.1:9/ws", "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345", {args, ""}, {args, ""}, a, b);
  expect_session(p, "quic-direct", "LAN");
  EXPECT_EQ(server->joins(), 0u);
}

TEST_F(TwoLinks, HttpsLanesBondBothLinks) {
  auto p = run_split(server->url(), "HTTPSBONDROOMXXXXXXXXXXXXXXXXX",
                     {"--transport 2 --multiconnect --iface 10.80.1.1 --iface 10.80.2.1", ""},
                     {"--transport 2 --multiconnect", ""}, a, b);
  expect_session(p, "https-direct", "bonded lanes");
  if (!p.sender.ok()) return;
  EXPECT_EQ(p.sender.f.at("bonded"), "1");
  EXPECT_EQ(p.receiver.f.at("bonded"), "0");  // only the sender bonds
  EXPECT_NE(p.sender.log.find("[multiconnect] bonding 2 interfaces: 10.80.1.1 [kvl1a if#"), std::string::npos)
      << p.sender.log;
  EXPECT_NE(p.sender.log.find("], 10.80.2.1 [kvl2a if#"), std::string::npos) << p.sender.log;
}
