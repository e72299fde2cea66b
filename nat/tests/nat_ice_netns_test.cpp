// The ICE path between two processes on networks the test builds from namespaces: two peers
// on one segment (host pair); two peers each behind its own NAT router, with coturn and the
// signalling test server in a "public" namespace between them (server-reflexive pair); NATs
// that map every destination to a new port (relay pair); "TURN relay only"; and the forced
// fall-back to the relay through signalling. In each both peers derive the same security
// code, agree on the pair and carry data over QUIC with pinned certificates. Skipped when
// namespaces cannot be made.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <kavri/test/netns.hpp>

namespace {

using namespace std::chrono_literals;
using kavri::test::ChildProcess;
using kavri::test::NatMapping;
using kavri::test::Netns;

struct Outcome {
  std::string raw;
  std::map<std::string, std::string> fields;  // of the "ok" line
  std::vector<std::string> logs;
  bool ok() const { return !fields.empty(); }
  std::string pair_line() const {
    for (const auto& l : logs)
      if (l.find("[ice] selected pair ") != std::string::npos) return l.substr(l.find("selected pair ") + 14);
    return "";
  }
  bool logged(std::string_view s) const {
    for (const auto& l : logs)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
};

Outcome parse(const std::string& out) {
  Outcome o;
  o.raw = out;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("log ", 0) == 0) o.logs.push_back(line.substr(4));
    if (line.rfind("ok ", 0) != 0) continue;
    std::istringstream f(line.substr(3));
    for (std::string kv; f >> kv;) {
      auto eq = kv.find('=');
      if (eq != std::string::npos) o.fields[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  return o;
}

std::string ip_of(const std::string& addr) { return addr.substr(0, addr.rfind(':')); }

// "host 10.9.0.1:4000 -> host 10.9.0.2:5000": the pair as one side sees it, local first.
std::pair<std::string, std::string> ends(const std::string& pair_line) {
  auto arrow = pair_line.find(" -> ");
  if (arrow == std::string::npos) return {};
  return {pair_line.substr(0, arrow), pair_line.substr(arrow + 4)};
}

struct IceNet : ::testing::Test {
  void SetUp() override {
    if (!Netns::available()) GTEST_SKIP() << "cannot create network namespaces with nftables";
  }

  void start_signal(const std::string& ns, const std::string& bind) {
    auto s = ChildProcess::start(net.exec_argv(ns, {KAVRI_SIGNAL_SERVER, "--bind", bind}));
    ASSERT_TRUE(s) << s.error().message;
    signal = std::move(*s);
    auto line = signal->read_line(10s);
    ASSERT_TRUE(line) << line.error().message << signal->log();
    ASSERT_EQ(line->rfind("url ", 0), 0u) << *line;
    signal_url = line->substr(4);
  }

  void start_coturn(const std::string& ns, const std::string& ip) {
    dir = fmt::format("/tmp/kavri-ice-netns-{}", ::getpid());
    std::filesystem::create_directories(dir);
    std::ofstream cfg(dir + "/turnserver.conf");
    cfg << "listening-ip=" << ip << "\nrelay-ip=" << ip << "\nlistening-port=3478\n"
        << "min-port=49152\nmax-port=49400\n"
        << "no-tcp\nno-tls\nno-dtls\nno-tcp-relay\nno-cli\nno-rfc5780\nfingerprint\nlt-cred-mech\n"
        << "realm=kavri.test\nuser=peer:peer-secret\nno-multicast-peers\nverbose\n"
        << "userdb=" << dir << "/turndb\npidfile=" << dir << "/turnserver.pid\n"
        << "log-file=" << dir << "/turn.log\nsimple-log\nno-stdout-log\n";
    turn_log = dir + "/turn.log";
    cfg.close();
    auto t = ChildProcess::start(net.exec_argv(ns, {"turnserver", "-c", dir + "/turnserver.conf"}));
    ASSERT_TRUE(t) << t.error().message;
    turn = std::move(*t);
    for (int i = 0; i < 100; ++i) {
      if (net.exec(ns, "sh -c 'ss -uln | grep -q " + ip + ":3478'")) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "coturn did not start";
  }

  // Two NATed peers and a public namespace holding coturn and the signalling server.
  void build_internet(NatMapping mapping) {
    for (const char* n : {"pub", "nata", "natb", "a", "b"}) ASSERT_TRUE(net.add(n)) << n;
    auto la = net.link("a", "10.1.0.2/24", "nata", "10.1.0.1/24");
    auto wa = net.link("nata", "203.0.113.2/24", "pub", "203.0.113.1/24");
    auto lb = net.link("b", "10.2.0.2/24", "natb", "10.2.0.1/24");
    auto wb = net.link("natb", "198.51.100.2/24", "pub", "198.51.100.1/24");
    ASSERT_TRUE(la && wa && lb && wb);
    ASSERT_TRUE(net.route("a", "default via 10.1.0.1"));
    ASSERT_TRUE(net.route("b", "default via 10.2.0.1"));
    ASSERT_TRUE(net.route("nata", "default via 203.0.113.1"));
    ASSERT_TRUE(net.route("natb", "default via 198.51.100.1"));
    for (const char* n : {"pub", "nata", "natb"}) ASSERT_TRUE(net.forwarding(n));
    // The internet drops what it cannot route (a peer's private address) without an error: a
    // relay whose send fails outright loses its whole allocation.
    // Its default route leads to a namespace that forwards nothing.
    ASSERT_TRUE(net.add("void"));
    ASSERT_TRUE(net.link("pub", "192.0.2.1/24", "void", "192.0.2.2/24"));
    ASSERT_TRUE(net.route("pub", "default via 192.0.2.2"));
    ASSERT_TRUE(net.masquerade("nata", wa->first, mapping));
    ASSERT_TRUE(net.masquerade("natb", wb->first, mapping));
    ASSERT_NO_FATAL_FAILURE(start_signal("pub", "203.0.113.1"));
    ASSERT_NO_FATAL_FAILURE(start_coturn("pub", "203.0.113.1"));
  }

  // Runs both peers at once; `extra` holds each side's further arguments.
  std::pair<Outcome, Outcome> run_peers(const std::string& room, const std::string& stun,
                                        std::vector<std::string> extra, std::vector<std::string> env = {}) {
    auto start = [&](const std::string& ns, const char* role) {
      std::vector<std::string> argv{"env"};
      argv.insert(argv.end(), env.begin(), env.end());
      argv.insert(argv.end(), {KAVRI_ICE_PEER, signal_url, room, role, stun});
      argv.insert(argv.end(), extra.begin(), extra.end());
      return ChildProcess::start(net.exec_argv(ns, argv));
    };
    auto pa = start("a", "sender");
    auto pb = start("b", "receiver");
    if (!pa || !pb) return {};
    auto fa = std::async(std::launch::async, [&] { return (*pa)->read_all(60s); });
    auto fb = std::async(std::launch::async, [&] { return (*pb)->read_all(60s); });
    return {parse(fa.get()), parse(fb.get())};
  }

  void TearDown() override {
    signal.reset();
    turn.reset();
    if (HasFailure() && !turn_log.empty()) {
      std::ifstream in(turn_log);
      std::stringstream ss;
      ss << in.rdbuf();
      auto text = ss.str();
      std::fprintf(stderr, "coturn log:\n%s\n", text.substr(text.size() > 6000 ? text.size() - 6000 : 0).c_str());
    }
    if (!dir.empty() && !HasFailure()) std::filesystem::remove_all(dir);
  }

  // Both sides connected with the same code and moved the bytes.
  void expect_connected(const Outcome& a, const Outcome& b) {
    ASSERT_TRUE(a.ok()) << a.raw;
    ASSERT_TRUE(b.ok()) << b.raw;
    EXPECT_EQ(a.fields.at("sas"), b.fields.at("sas"));
    EXPECT_EQ(a.fields.at("sas").size(), 8u);
    EXPECT_EQ(a.fields.at("bytes"), "100000");
    EXPECT_EQ(b.fields.at("bytes"), "100000");
  }

  // Peers on hosts `a` (`cidr_a`, running the signalling server on `ip_a`) and `b` (`cidr_b`)
  // of one link meet in `room`: both connect with no TURN over one pair, seen alike from both
  // ends, a's end on `ip_a`.
  void connect_host_pair(const std::string& cidr_a, const std::string& cidr_b, const std::string& ip_a,
                         const std::string& room, const std::string& stun, Outcome& a, Outcome& b) {
    ASSERT_TRUE(net.add("a") && net.add("b"));
    ASSERT_TRUE(net.link("a", cidr_a, "b", cidr_b));
    ASSERT_NO_FATAL_FAILURE(start_signal("a", ip_a));
    std::tie(a, b) = run_peers(room, stun, {});
    ASSERT_NO_FATAL_FAILURE(expect_connected(a, b));
    EXPECT_EQ(a.fields.at("turn"), "0");
    EXPECT_EQ(a.fields.at("remote"), b.fields.at("local"));
    EXPECT_EQ(b.fields.at("remote"), a.fields.at("local"));
    EXPECT_EQ(ip_of(a.fields.at("local")), ip_a);
  }

  Netns net{"kvi"};
  std::unique_ptr<ChildProcess> signal, turn;
  std::string signal_url, dir, turn_log;
};

TEST_F(IceNet, HostPairOnOneSegment) {
  Outcome a, b;
  ASSERT_NO_FATAL_FAILURE(
      connect_host_pair("10.9.0.1/24", "10.9.0.2/24", "10.9.0.1", "room-host", "stun:10.9.0.1:9", a, b));
  EXPECT_EQ(a.fields.at("relayed"), "0");
  // The peer may know the other end first as peer-reflexive: the addresses are the pair.
  auto [al, ar] = ends(a.pair_line());
  auto [bl, br] = ends(b.pair_line());
  auto addr = [](const std::string& end) { return end.substr(end.find(' ') + 1); };
  EXPECT_EQ(addr(al), addr(br));
  EXPECT_EQ(addr(ar), addr(bl));
  EXPECT_EQ(al.rfind("host ", 0), 0u) << a.pair_line();
}

TEST_F(IceNet, HostPairOverIpv6) {
  Outcome a, b;
  ASSERT_NO_FATAL_FAILURE(connect_host_pair("fd00:9::1/64 nodad", "fd00:9::2/64 nodad", "fd00:9::1", "room-host6",
                                            "stun:[fd00:9::1]:9", a, b));
}

TEST_F(IceNet, LocalNamesOfPeerCandidatesAreResolvedByMulticastDns) {
  ASSERT_TRUE(net.add("a") && net.add("b"));
  auto l = net.link("a", "10.9.0.1/24", "b", "10.9.0.2/24");
  ASSERT_TRUE(l);
  ASSERT_TRUE(net.route("a", "224.0.0.0/4 dev " + l->first));
  ASSERT_TRUE(net.route("b", "224.0.0.0/4 dev " + l->second));
  // Two responders on the peer's host: one name for its address, one for a link-local one.
  auto good = ChildProcess::start(net.exec_argv("b", {KAVRI_ICE_PEER, "mdns-answer", "kvpeer-one.local", "10.9.0.2", "15"}));
  auto bad = ChildProcess::start(net.exec_argv("b", {KAVRI_ICE_PEER, "mdns-answer", "kvpeer-two.local", "169.254.7.7", "15"}));
  ASSERT_TRUE(good && bad);
  ASSERT_EQ((*good)->read_line(10s).value_or("?"), "ready");
  ASSERT_EQ((*bad)->read_line(10s).value_or("?"), "ready");
  struct Case {
    const char* name;
    const char* counts;
  };
  const Case cases[] = {
      {"kvpeer-one.local", "counts host=1 srflx=0 relay=0 prflx=0"},
      {"kvpeer-two.local", "counts host=0 srflx=0 relay=0 prflx=0 filtered=1"},  // refused once resolved
      {"kvpeer-nobody.local", "counts host=0 srflx=0 relay=0 prflx=0"},            // no answer: dropped
  };
  for (const auto& c : cases) {
    auto text = fmt::format("1 1 udp 2130706431 {} 5000 typ host", c.name);
    auto p = ChildProcess::start(net.exec_argv("a", {KAVRI_ICE_PEER, "mdns-candidate", text}));
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->read_all(20s), std::string(c.counts) + "\n") << c.name << (*p)->log();
  }
}

TEST_F(IceNet, ServerReflexivePairThroughTwoNats) {
  ASSERT_NO_FATAL_FAILURE(build_internet(NatMapping::kPortPreserving));
  auto [a, b] = run_peers("room-srflx", "stun:203.0.113.1:3478",
                          {"--turn", "turn:203.0.113.1:3478", "peer", "peer-secret"});
  expect_connected(a, b);
  EXPECT_EQ(a.fields.at("turn"), "0") << a.raw;
  EXPECT_EQ(a.fields.at("relayed"), "0");
  // Each reaches the other at its NAT's public address; each reports its own private base.
  EXPECT_EQ(ip_of(a.fields.at("remote")), "198.51.100.2");
  EXPECT_EQ(ip_of(b.fields.at("remote")), "203.0.113.2");
  EXPECT_EQ(ip_of(a.fields.at("local")), "10.1.0.2");
  EXPECT_EQ(ip_of(b.fields.at("local")), "10.2.0.2");
  // These NATs keep the base's port: the peer sends to it on the public address.
  EXPECT_EQ(a.fields.at("remote").substr(a.fields.at("remote").rfind(':')),
            b.fields.at("local").substr(b.fields.at("local").rfind(':')));
}

TEST_F(IceNet, PerDestinationNatGivesTheRelayPair) {
  ASSERT_NO_FATAL_FAILURE(build_internet(NatMapping::kPerDestination));
  auto [a, b] = run_peers("room-symmetric", "stun:203.0.113.1:3478",
                          {"--turn", "turn:203.0.113.1:3478", "peer", "peer-secret"});
  expect_connected(a, b);
  EXPECT_EQ(a.fields.at("turn"), "1") << a.raw;
  EXPECT_EQ(b.fields.at("turn"), "1") << b.raw;
  EXPECT_EQ(a.fields.at("relayed"), "1");
  EXPECT_EQ(a.fields.at("remote"), "-");
  auto [al, ar] = ends(a.pair_line());
  auto [bl, br] = ends(b.pair_line());
  EXPECT_NE(a.pair_line().find("relay"), std::string::npos) << a.pair_line();
  // A relay candidate is its own base: the pair reads the same from both ends.
  if (al.rfind("relay ", 0) == 0) {
    EXPECT_EQ(al, br);
  }
  if (bl.rfind("relay ", 0) == 0) {
    EXPECT_EQ(bl, ar);
  }
}

TEST_F(IceNet, TurnRelayOnly) {
  ASSERT_NO_FATAL_FAILURE(build_internet(NatMapping::kPortPreserving));
  auto [a, b] = run_peers("room-force-turn", "stun:203.0.113.1:3478",
                          {"--turn", "turn:203.0.113.1:3478", "peer", "peer-secret", "--force-turn"});
  expect_connected(a, b);
  EXPECT_EQ(a.fields.at("turn"), "1");
  EXPECT_EQ(b.fields.at("turn"), "1");
  auto [al, ar] = ends(a.pair_line());
  auto [bl, br] = ends(b.pair_line());
  EXPECT_EQ(al.rfind("relay 203.0.113.1:", 0), 0u) << a.pair_line();
  EXPECT_EQ(ar.rfind("relay 203.0.113.1:", 0), 0u) << a.pair_line();
  EXPECT_EQ(al, br);
  EXPECT_EQ(ar, bl);
}

TEST_F(IceNet, ForcedRelayFallback) {
  ASSERT_NO_FATAL_FAILURE(build_internet(NatMapping::kPortPreserving));
  auto [a, b] = run_peers("room-fallback", "stun:203.0.113.1:3478", {}, {"KAVRI_FORCE_RELAY_FALLBACK=1"});
  expect_connected(a, b);
  EXPECT_EQ(a.fields.at("relayed"), "1");
  EXPECT_EQ(a.fields.at("turn"), "0");
  EXPECT_EQ(a.fields.at("remote"), "-");
  EXPECT_FALSE(a.logged("no connectivity")) << a.raw;
  EXPECT_FALSE(b.logged("no connectivity")) << b.raw;
  EXPECT_EQ(a.pair_line(), "");
}

}  // namespace
