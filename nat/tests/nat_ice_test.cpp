// The ICE path of the handshake on loopback: two endpoints in one room of the signalling
// test server, our agent with host candidates on 127.0.0.1 and relay candidates from a real
// coturn. Both sides select the same pair and derive the same security code, QUIC with
// pinned certificates runs over the selected pair, "TURN relay only" without a TURN server
// is refused, and the forced and the real fall-back go to the relay through signalling.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include <kavri/nat/connect.hpp>
#include <kavri/nat/ice.hpp>
#include <kavri/nat/link.hpp>
#include <kavri/support/signal_server.hpp>
#include <kavri/test/coturn.hpp>
#include <kavri/test/log_capture.hpp>
#include <kavri/test/scoped_env.hpp>
#include <kavri/transport/cert.hpp>
#include <kavri/transport/peer_conn.hpp>
#include <kavri/transport/quic_config.hpp>

#include "link_quic.hpp"
#include "signal_pair.hpp"

namespace kavri::nat {
namespace {

using namespace std::chrono_literals;
using signal::SignalRole;

using test::logged_with;

struct IceFixture : SignalFixture {
  void SetUp() override {
    SignalFixture::SetUp();
    if (HasFatalFailure()) return;
    AgentBackendOptions o;
    o.host_addresses = [] { return std::vector<IpAddress>{boost::asio::ip::make_address("127.0.0.1")}; };
    set_ice_backend(make_agent_backend(o));
    ::unsetenv("KAVRI_FORCE_RELAY_FALLBACK");
    log_capture.emplace();
  }
  void TearDown() override {
    log_capture.reset();
    ::unsetenv("KAVRI_FORCE_RELAY_FALLBACK");
  }
  NatConnectArgs args(const std::string& fp, bool answerer) {
    NatConnectArgs a;
    a.local_fingerprint = fp;
    a.answerer = answerer;
    a.stun_url = "stun:127.0.0.1:9";  // nothing answers: no server-reflexive candidate
    a.ice_timeout = 10s;
    return a;
  }
  std::optional<test::LogCapture> log_capture;  // from the end of SetUp to the start of TearDown
};

// QUIC with pinned certificates over the two links: `a` dials, `b` accepts, and `a` finds
// b's certificate at the other end.
void quic_over(runtime::Runtime& rt, const NatConn& a, const NatConn& b, const transport::SessionCert& ca,
               const transport::SessionCert& cb) {
  auto q = LinkQuic::over(rt.executor(), a, b, ca, cb);
  ASSERT_TRUE(q) << q.error().message;
  Bytes payload(200'000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13);
  auto read_and_hold = [](quic::Endpoint ep) -> Task<Result<Bytes>> {
    auto conn = std::make_shared<quic::Connection>();
    auto got = co_await LinkQuic::accept_and_read(std::move(ep), conn);
    // Hold the connection until the peer saw the stream end.
    if (got) co_await runtime::sleep(200ms);
    co_return got;
  };
  auto conn_a = std::make_shared<quic::Connection>();
  auto reader = rt.spawn(runtime::with_deadline(20s, read_and_hold(q->eb)));
  auto writer = rt.spawn(runtime::with_deadline(20s, LinkQuic::dial_and_write(q->ea, q->dial, payload, conn_a)));
  auto w = writer.wait();
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(transport::peer_fingerprint(*conn_a).value_or(""), cb.fingerprint);
  auto got = reader.wait();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, payload);
}

struct Both {
  Result<NatConn> a = fail("not run");
  Result<NatConn> b = fail("not run");
};

Both connect_pair(runtime::Runtime& rt, const std::string& url, const std::string& room, NatConnectArgs aa,
                  NatConnectArgs ab) {
  auto ha = rt.spawn(side(url, room, SignalRole::Sender, std::move(aa)));
  auto hb = rt.spawn(side(url, room, SignalRole::Receiver, std::move(ab)));
  Both out;
  out.a = ha.wait();
  out.b = hb.wait();
  return out;
}

TEST_F(IceFixture, HostPairCarriesPinnedQuicAndBothCodesMatch) {
  auto ca = transport::generate_self_signed_cert();
  auto cb = transport::generate_self_signed_cert();
  ASSERT_TRUE(ca && cb);
  auto aa = args(ca->fingerprint, false);
  aa.mc_udp_port = 4242;
  auto r = connect_pair(rt, server->url(), "room-ice-host", aa, args(cb->fingerprint, true));
  ASSERT_TRUE(r.a) << r.a.error().message;
  ASSERT_TRUE(r.b) << r.b.error().message;
  EXPECT_EQ(r.a->sas, r.b->sas);
  EXPECT_EQ(r.a->peer_fingerprint, cb->fingerprint);
  EXPECT_EQ(r.b->peer_fingerprint, ca->fingerprint);
  EXPECT_FALSE(r.a->relayed);
  EXPECT_FALSE(r.a->turn);
  EXPECT_EQ(r.b->peer_mc_udp_port, 4242);
  // The same pair on both sides: each one's remote is the other's local.
  ASSERT_TRUE(r.a->remote_addr && r.a->local_addr && r.b->remote_addr && r.b->local_addr);
  EXPECT_EQ(*r.a->remote_addr, *r.b->local_addr);
  EXPECT_EQ(*r.b->remote_addr, *r.a->local_addr);
  EXPECT_EQ(r.a->remote_addr->address().to_string(), "127.0.0.1");
  EXPECT_NE(dynamic_cast<IceLink*>(r.a->link.get()), nullptr);
  EXPECT_TRUE(logged_with("no connectivity").empty());
  quic_over(rt, *r.a, *r.b, *ca, *cb);
}

TEST_F(IceFixture, TurnRelayOnlyUsesTheRelayPair) {
  if (!test::coturn_available()) GTEST_SKIP() << "turnserver is not installed";
  test::CoturnOptions o;
  o.users = {{"alice", "secret-a"}};
  auto turn = test::CoturnServer::start(o);
  ASSERT_TRUE(turn) << turn.error().message;
  auto ca = transport::generate_self_signed_cert();
  auto cb = transport::generate_self_signed_cert();
  ASSERT_TRUE(ca && cb);
  std::vector<TurnServer> servers{{"turn:" + (*turn)->address(), "alice", "secret-a"}};
  auto aa = args(ca->fingerprint, false);
  auto ab = args(cb->fingerprint, true);
  aa.turn_servers = ab.turn_servers = servers;
  aa.force_turn = ab.force_turn = true;
  // A TURN URL that does not parse is skipped with a line.
  aa.turn_servers.insert(aa.turn_servers.begin(), TurnServer{"turn:", "x", "y"});
  auto r = connect_pair(rt, server->url(), "room-ice-turn", aa, ab);
  ASSERT_TRUE(r.a) << r.a.error().message << " / " << (r.b ? "" : r.b.error().message) << "\n" << (*turn)->log();
  ASSERT_TRUE(r.b) << r.b.error().message;
  EXPECT_EQ(r.a->sas, r.b->sas);
  EXPECT_TRUE(r.a->turn);
  EXPECT_TRUE(r.a->relayed);
  EXPECT_TRUE(r.b->turn);
  EXPECT_FALSE(r.a->remote_addr);
  EXPECT_FALSE(r.a->local_addr);
  EXPECT_EQ(logged_with("[turn] ignoring bad TURN url turn:: empty host").size(), 1u);
  auto selected = logged_with("selected pair relay");
  EXPECT_EQ(selected.size(), 2u);
  quic_over(rt, *r.a, *r.b, *ca, *cb);
}

TEST_F(IceFixture, TurnRelayOnlyWithoutTurnServerFails) {
  // An empty list and a list of unusable URLs alike: no silent fall-back to every type.
  // A STUN URL in the TURN list gives no relay either.
  const std::vector<std::vector<TurnServer>> lists{{}, {{"not a url", "u", "p"}}, {{"stun:127.0.0.1:3478", "", ""}}};
  for (const auto& list : lists) {
    auto a = args(std::string(64, 'a'), false);
    a.force_turn = true;
    a.turn_servers = list;
    auto r = rt.spawn(side(server->url(), "room-ice-noturn", SignalRole::Sender, a)).wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kNoTurnServer);
  }
}

TEST_F(IceFixture, BadStunUrlFailsBeforeAnything) {
  auto a = args(std::string(64, 'a'), false);
  a.stun_url = "http://stun.example";
  auto r = rt.spawn(side(server->url(), "room-ice-stun", SignalRole::Sender, a)).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("ice stun url: ", 0), 0u) << r.error().message;
}

TEST_F(IceFixture, ForcedFallbackUsesTheSignallingRelayWithoutTheLine) {
  ::setenv("KAVRI_FORCE_RELAY_FALLBACK", "1", 1);
  auto ca = transport::generate_self_signed_cert();
  auto cb = transport::generate_self_signed_cert();
  ASSERT_TRUE(ca && cb);
  auto r = connect_pair(rt, server->url(), "room-ice-forced", args(ca->fingerprint, false), args(cb->fingerprint, true));
  ASSERT_TRUE(r.a) << r.a.error().message;
  ASSERT_TRUE(r.b) << r.b.error().message;
  EXPECT_EQ(r.a->sas, r.b->sas);
  EXPECT_TRUE(r.a->relayed);
  EXPECT_FALSE(r.a->turn);
  EXPECT_FALSE(r.a->remote_addr);
  EXPECT_EQ(dynamic_cast<IceLink*>(r.a->link.get()), nullptr);
  EXPECT_TRUE(logged_with("no connectivity").empty());
  quic_over(rt, *r.a, *r.b, *ca, *cb);

  // Without the fall-back the forced attempt fails at once.
  auto a = args(ca->fingerprint, false);
  auto b = args(cb->fingerprint, true);
  a.relay_fallback = b.relay_fallback = false;
  auto f = connect_pair(rt, server->url(), "room-ice-forced-nofb", a, b);
  ASSERT_FALSE(f.a);
  EXPECT_EQ(f.a.error().message, "ICE connectivity failed and relay fallback is disabled")
      << (f.b ? "" : f.b.error().message);
  EXPECT_TRUE(logged_with("no connectivity").empty());
}

// A side that never uses a relay (the Paranoid level) says so in its record. With no direct
// path (the ICE checks forced to fail) neither side then falls back to the signalling relay,
// whichever side refuses: the refusing side names its own level, the other learns it from the
// record and names the peer's.
TEST_F(IceFixture, ASideThatRefusesRelaysKeepsBothSidesOffTheSignallingRelay) {
  ::setenv("KAVRI_FORCE_RELAY_FALLBACK", "1", 1);
  const std::string own = "ICE connectivity failed, and the Paranoid security level never uses a relay";
  const std::string peers = "ICE connectivity failed, and the peer's security level is Paranoid, which never uses a relay";
  struct Case {
    const char* name;
    bool a_refuses, b_refuses;
  };
  int n = 0;
  for (const Case c : {Case{"the offerer refuses", true, false}, Case{"the answerer refuses", false, true}}) {
    SCOPED_TRACE(c.name);
    auto a = args(std::string(64, 'a'), false);
    auto b = args(std::string(64, 'b'), true);
    a.no_relay = c.a_refuses;
    b.no_relay = c.b_refuses;
    a.peer_refuses_relay = std::make_shared<std::atomic<bool>>(false);
    b.peer_refuses_relay = std::make_shared<std::atomic<bool>>(false);
    auto r = connect_pair(rt, server->url(), fmt::format("room-ice-norelay-{}", n++), a, b);
    ASSERT_FALSE(r.a) << "the offerer's session went through " << (r.a->relayed ? "a relay" : "a direct path");
    ASSERT_FALSE(r.b) << "the answerer's session went through " << (r.b->relayed ? "a relay" : "a direct path");
    EXPECT_EQ(r.a.error().message, c.a_refuses ? own : peers);
    EXPECT_EQ(r.b.error().message, c.b_refuses ? own : peers);
    EXPECT_EQ(a.peer_refuses_relay->load(), c.b_refuses);
    EXPECT_EQ(b.peer_refuses_relay->load(), c.a_refuses);
  }
}

// "TURN relay only" toward a peer that never uses a relay has no path: the TURN relay is not
// used (before, the relay candidate paired with the peer's host candidate and carried the
// session); the refusing side ends with its own words once its checks find nothing.
TEST_F(IceFixture, TurnOnlyTowardAPeerThatRefusesRelaysIsNoPath) {
  if (!test::coturn_available()) GTEST_SKIP() << "turnserver is not installed";
  test::CoturnOptions o;
  o.users = {{"alice", "secret-a"}};
  auto turn = test::CoturnServer::start(o);
  ASSERT_TRUE(turn) << turn.error().message;
  std::vector<TurnServer> servers{{"turn:" + (*turn)->address(), "alice", "secret-a"}};
  auto a = args(std::string(64, 'a'), false);
  auto b = args(std::string(64, 'b'), true);
  a.turn_servers = b.turn_servers = servers;
  a.force_turn = true;
  b.no_relay = true;
  b.ice_timeout = 3s;
  auto r = connect_pair(rt, server->url(), "room-ice-turn-norelay", a, b);
  ASSERT_FALSE(r.a) << "the TURN-only side connected, turn=" << r.a->turn;
  EXPECT_EQ(r.a.error().message, kTurnOnlyPeerNoRelay);
  ASSERT_FALSE(r.b) << "the refusing side connected, turn=" << r.b->turn;
  EXPECT_EQ(r.b.error().message, "ICE connectivity failed, and the Paranoid security level never uses a relay");
  EXPECT_TRUE(logged_with("selected pair relay").empty());
}

TEST_F(IceFixture, PeerWithoutIceCredentialsFallsBackWithTheLine) {
  // The peer takes the relay-only path: its record has no ufrag or pwd, its candidates never
  // come, so the checks fail at once and the relay carries the session.
  auto ca = transport::generate_self_signed_cert();
  auto cb = transport::generate_self_signed_cert();
  ASSERT_TRUE(ca && cb);
  auto b = args(cb->fingerprint, true);
  b.relay_only = true;
  auto r = connect_pair(rt, server->url(), "room-ice-peer-relay", args(ca->fingerprint, false), b);
  ASSERT_TRUE(r.a) << r.a.error().message;
  ASSERT_TRUE(r.b) << r.b.error().message;
  EXPECT_EQ(r.a->sas, r.b->sas);
  EXPECT_TRUE(r.a->relayed);
  auto line = logged_with("[ice] no connectivity after ");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_NE(line[0].find("s — local host=1 srflx=0 relay=0 prflx=0 | peer host=0 srflx=0 relay=0 prflx=0"),
            std::string::npos)
      << line[0];
  quic_over(rt, *r.a, *r.b, *ca, *cb);
}

// Two agents on 127.0.0.1 with each other's candidates, through their checks: the
// dialer's and the acceptor's links.
Task<Result<std::pair<std::shared_ptr<IceLink>, std::shared_ptr<IceLink>>>> agent_links() {
  auto ex = co_await boost::asio::this_coro::executor;
  std::shared_ptr<ice::Agent> x, y;
  for (auto* a : {&x, &y}) {
    ice::AgentConfig cfg;
    cfg.controlling = a == &x;
    cfg.host_addresses = {boost::asio::ip::make_address("127.0.0.1")};
    auto made = ice::Agent::create(ex, cfg);
    if (!made) co_return fail(made.error());
    *a = *made;
  }
  for (auto [from, to] : {std::pair{x, y}, std::pair{y, x}})
    from->on_candidate([w = std::weak_ptr<ice::Agent>(to)](std::optional<ice::Candidate> c) {
      if (auto p = w.lock(); p && c) p->add_remote_candidate(*c);
    });
  if (!x->gather() || !y->gather()) co_return fail("gather");
  auto xc = x->local_credentials(), yc = y->local_credentials();
  auto hy = runtime::spawn(ex, y->accept(xc.ufrag, xc.pwd));
  auto cx = co_await x->dial(yc.ufrag, yc.pwd);
  if (!cx) co_return fail(cx.error());
  auto cy = co_await hy.join();
  if (!cy) co_return fail(cy.error());
  co_return std::pair{std::make_shared<IceLink>(*cx), std::make_shared<IceLink>(*cy)};
}

// Datagrams queued by the agent, or none once the socket reports an error.
Task<Result<std::vector<std::size_t>>> receive(PacketSocketPtr s, std::size_t want) {
  std::vector<Bytes> store(4, Bytes(1500));
  const std::vector<std::span<std::uint8_t>> slots(store.begin(), store.end());
  net::RecvMeta meta[4];
  std::vector<std::size_t> lens;
  while (lens.size() < want) {
    auto n = co_await s->recv(slots, meta);
    if (!n) co_return fail(n.error());
    for (std::size_t i = 0; i < *n; ++i) {
      if (meta[i].source != virtual_peer_addr() || meta[i].stride != meta[i].len) co_return fail("bad meta");
      lens.push_back(meta[i].len);
    }
  }
  co_return lens;
}

// Over an ICE link the socket reads and writes the agent's connection in place (no pumps):
// datagrams both ways from the fixed peer address; the socket's close ends a waiting receive,
// its `closed` and its sends with "link closed" and lets the link go; an agent that closed
// under a socket makes it report closed, and its receive fail with "link closed". The socket
// names the strand the agent queues on while it holds the link.
TEST(IcePacketSocket, ReadsAndWritesTheIceConnectionInPlace) {
  runtime::Runtime rt(2, 1);
  auto links = rt.spawn(runtime::with_deadline(30s, agent_links())).wait();
  ASSERT_TRUE(links) << links.error().message;
  std::weak_ptr<IceLink> held_by_b = links->second;
  auto agent_a = links->first->connection()->agent();
  auto sa = PacketSocket::create(rt.executor(), std::move(links->first));
  auto sb = PacketSocket::create(rt.executor(), std::move(links->second));
  EXPECT_EQ(sa->describe(), "PacketSocket(local=127.0.0.1:0, remote=198.18.0.1:9)");
  EXPECT_FALSE(sa->is_closed());
  // The strand the agent queues on, for the endpoint to run on.
  EXPECT_TRUE(sa->strand());

  Bytes seg(250, 5);
  auto sent = sa->try_send(net::Transmit{virtual_peer_addr(), seg, 100});
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(*sent, net::SendStatus::kSent);
  auto got = rt.spawn(runtime::with_deadline(30s, receive(sb, 3))).wait();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (std::vector<std::size_t>{100, 100, 50}));
  ASSERT_TRUE(sb->try_send(net::Transmit{virtual_peer_addr(), seg}));
  auto back = rt.spawn(runtime::with_deadline(30s, receive(sa, 1))).wait();
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, (std::vector<std::size_t>{250}));

  auto waiting = rt.spawn(runtime::with_deadline(30s, receive(sb, 1)));
  auto closed = rt.spawn(runtime::with_deadline(30s, [](PacketSocketPtr s) -> Task<Result<void>> {
    co_await s->closed();
    co_return Result<void>{};
  }(sb)));
  sb->close();
  const std::vector<std::pair<const char*, Result<void>>> ends = {
      {"a receive that was waiting", [&]() -> Result<void> {
         auto w = waiting.wait();
         if (w) return Result<void>{};
         return fail(w.error());
       }()},
      {"a send after the close", [&]() -> Result<void> {
         auto r = sb->try_send(net::Transmit{virtual_peer_addr(), seg});
         if (r) return Result<void>{};
         return fail(r.error());
       }()},
      {"writable after the close", rt.spawn(sb->writable()).wait()},
  };
  for (const auto& [what, r] : ends) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::kClosed));
    EXPECT_EQ(r.error().message, kLinkClosed);
  }
  EXPECT_TRUE(closed.wait());
  EXPECT_TRUE(sb->is_closed());
  EXPECT_TRUE(held_by_b.expired());  // the closed socket let its link go
  EXPECT_FALSE(sb->strand());

  agent_a->close_now();
  EXPECT_TRUE(sa->is_closed());
  EXPECT_TRUE(rt.spawn(runtime::with_deadline(30s, [](PacketSocketPtr s) -> Task<Result<void>> {
                co_await s->closed();
                co_return Result<void>{};
              }(sa)))
                  .wait());
  auto after = rt.spawn(runtime::with_deadline(30s, receive(sa, 1))).wait();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(ErrorKind::kClosed));
  EXPECT_EQ(after.error().message, kLinkClosed);
}

TEST(IceSettings, TimeoutsFromTheEnvironment) {
  struct Case {
    const char* disconnected;  // nullptr: unset
    const char* failed;
    long want_disconnected;
    long want_failed;
  };
  const Case cases[] = {
      {nullptr, nullptr, 5000, 13000}, {"0", "0", 5000, 25000},     {" 2500 ", "abc", 2500, 13000},
      {"+750", "-5", 750, 13000},      {"", "10ms", 5000, 13000}, {"1", "18446744073709551616", 1, 13000},
  };
  for (const auto& c : cases) {
    test::ScopedEnv disconnected("KAVRI_ICE_DISCONNECTED_MS", c.disconnected);
    test::ScopedEnv failed("KAVRI_ICE_FAILED_MS", c.failed);
    auto t = ice_timeouts_from_env();
    EXPECT_EQ(t.disconnected.count(), c.want_disconnected) << (c.disconnected ? c.disconnected : "unset");
    EXPECT_EQ(t.failed.count(), c.want_failed) << (c.failed ? c.failed : "unset");
  }
}

TEST(IceSettings, NoConnectivityLine) {
  CandidateCounts local, peer;
  peer.host = 2;
  peer.srflx = 1;
  peer.filtered = 3;
  EXPECT_EQ(no_connectivity_line(1.25, local, peer),
            "no connectivity after 1.2s — local host=0 srflx=0 relay=0 prflx=0 | peer host=2 srflx=1 relay=0 prflx=0 "
            "filtered=3 (no local HOST candidates: interface enumeration returned none, so even a same-LAN peer had "
            "nothing to pair with)");
  local.host = 1;
  EXPECT_EQ(no_connectivity_line(20.04, local, peer),
            "no connectivity after 20.0s — local host=1 srflx=0 relay=0 prflx=0 | peer host=2 srflx=1 relay=0 prflx=0 "
            "filtered=3");
}

TEST(LocalCandidate, CountedAndSentEvenWhenTheSendIsLost) {
  auto q = signal::detail::make_queue<signal::OutgoingMessage>();
  signal::SignalSender sender("room-7", SignalRole::Sender, std::move(q.first));
  CandidateCounts counts;
  auto host = ice::parse_candidate("1 1 udp 2130706431 10.0.0.1 5000 typ host");
  auto relay = ice::parse_candidate("2 1 udp 16777215 203.0.113.1 6000 typ relay raddr 10.0.0.1 rport 5001");
  ASSERT_TRUE(host && relay);
  on_local_candidate(sender, counts, *host);
  on_local_candidate(sender, counts, std::nullopt);  // the end of gathering: no message
  auto msg = q.second.try_pop();
  ASSERT_TRUE(msg);
  EXPECT_FALSE(msg->binary);
  EXPECT_EQ(msg->data,
            R"({"type":"candidate","code":"room-7","role":"sender","payload":{"candidate":"1 1 udp 2130706431 10.0.0.1 5000 typ host"}})");
  EXPECT_FALSE(q.second.try_pop());
  // The signalling connection is gone: the candidate is still counted.
  { auto drop = std::move(q.second); }
  on_local_candidate(sender, counts, *relay);
  EXPECT_EQ(candidate_summary(counts), "host=1 srflx=0 relay=1 prflx=0");
}

TEST(IceAgentTask, CapFilterAndCounts) {
  runtime::Runtime rt(2, 1);
  auto agent = ice::Agent::create(rt.executor(), ice::AgentConfig{});
  ASSERT_TRUE(agent);
  auto ch = runtime::unbounded_channel<std::string>();
  auto rx = std::move(ch.second);
  auto counts = std::make_shared<CandidateCounts>();
  {
  auto tx = std::move(ch.first);
  // Refused addresses and broken texts first: they are not counted against the cap.
  (void)tx.try_send("1 1 udp 2130706431 169.254.10.20 5000 typ host");
  (void)tx.try_send("1 1 udp 2130706431 fe80::1 5000 typ host");
  (void)tx.try_send("1 1 udp 2130706431 ::ffff:169.254.1.1 5000 typ host");
  (void)tx.try_send("1 1 udp 2130706431 127.0.0.1");
  (void)tx.try_send("1 1 udp 1694498815 ::1 5000 typ srflx raddr ::1 rport 4000");
  for (int i = 0; i < 70; ++i) (void)tx.try_send(fmt::format("1 1 udp 2130706431 127.0.0.1 {} typ host", 6000 + i));
  }  // the router ended: the queue ends once drained
  auto done = rt.spawn(runtime::with_deadline(5s, [](runtime::Receiver<std::string> r, CandidateCountsPtr c,
                                                     std::shared_ptr<ice::Agent> a) -> Task<Result<void>> {
                         co_await ice_agent_task(std::move(r), std::move(c), std::move(a));
                         co_return Result<void>{};
                       }(std::move(rx), counts, *agent)))
                  .wait();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(candidate_summary(*counts), "host=63 srflx=1 relay=0 prflx=0 filtered=3");
}

}  // namespace
}  // namespace kavri::nat
