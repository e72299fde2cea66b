// The QUIC session's decisions (direct upgrade, subflow roles, advertised paths and port,
// STUN and TURN choice), its helpers (labels, interface text, local address toward a
// target), and the subflow tasks over loopback: a main QUIC connection between two real UDP
// endpoints, then the dialer's and the acceptor's subflow tasks attaching extra pinned QUIC
// connections to the bonded connection.
#include "kavri/agent/quic_session.hpp"

#include <gtest/gtest.h>

#include <kavri/test/log_capture.hpp>
#include <kavri/transport/cert.hpp>
#include <kavri/transport/quic_config.hpp>
#include <kavri/transport/udp.hpp>

#include "step_clock.hpp"

using namespace kavri;
using namespace kavri::agent;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

IpAddress ip(const char* s) { return asio::ip::make_address(s); }

}  // namespace

TEST(QuicSessionEnv, DirectUpgradeSwitch) {
  const std::vector<std::pair<std::optional<std::string_view>, bool>> cases = {
      {std::nullopt, true}, {"0", false},  {"false", false}, {" OFF ", false}, {"Off", false},
      {"FaLsE", false},     {"no", true},  {"1", true},      {"", true},       {"offf", true},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(direct_upgrade_from(v), want) << (v ? *v : "<unset>");
}

TEST(QuicSessionEnv, SubflowPortParse) {
  const std::vector<std::pair<std::optional<std::string_view>, std::uint16_t>> cases = {
      {std::nullopt, 0}, {"5000", 5000}, {"+5000", 5000}, {" 5000 ", 5000}, {"65535", 65535}, {"70000", 0},
      {"-5", 0},         {"abc", 0},     {"++5", 0},      {"", 0},          {"50 00", 0},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(mc_udp_port_from(v), want) << (v ? *v : "<unset>");
}

TEST(QuicSessionEnv, StunUrl) {
  EXPECT_EQ(stun_url_from(std::nullopt), kDefaultStunUrl);
  EXPECT_EQ(stun_url_from("   "), kDefaultStunUrl);
  EXPECT_EQ(stun_url_from(" stun:127.0.0.1:3478 "), "stun:127.0.0.1:3478");
  EXPECT_NE(std::string(kDefaultStunUrl).find(":19302"), std::string::npos);
}

TEST(QuicSessionRoles, TableOfPolicies) {
  struct Case {
    const char* name;
    bool multiconnect, relay;
    std::uint8_t role;
    bool upgrade_env;
    QuicRoles want;
    std::size_t ifaces;
    std::uint8_t paths;
  };
  const std::vector<Case> cases = {
      {"sender, plain: direct upgrade", false, false, 0, true, {false, false, true, false}, 0, 1},
      {"receiver, plain: upgrade acceptor", false, false, 1, true, {false, false, false, true}, 0, 0},
      {"upgrade switched off", false, false, 0, false, {false, false, false, false}, 0, 0},
      {"relay only switches both off", true, true, 0, true, {false, false, false, false}, 3, 0},
      {"multiconnect sender, 3 interfaces", true, false, 0, true, {true, false, false, false}, 3, 3},
      {"multiconnect sender, 300 interfaces", true, false, 0, true, {true, false, false, false}, 300, 255},
      {"multiconnect receiver", true, false, 1, true, {false, true, false, false}, 0, 0},
  };
  for (const auto& c : cases) {
    SessionParams p;
    p.multiconnect = c.multiconnect;
    p.relay = c.relay;
    auto r = quic_roles(p, c.role, c.upgrade_env);
    EXPECT_EQ(r.mc_dialer, c.want.mc_dialer) << c.name;
    EXPECT_EQ(r.mc_acceptor, c.want.mc_acceptor) << c.name;
    EXPECT_EQ(r.upgrade_dialer, c.want.upgrade_dialer) << c.name;
    EXPECT_EQ(r.upgrade_acceptor, c.want.upgrade_acceptor) << c.name;
    EXPECT_EQ(advertised_mc_paths(r, c.ifaces), c.paths) << c.name;
  }
}

TEST(QuicSessionTurn, ServerCredentialsWinWhenTheyNameUrls) {
  std::vector<TurnServer> configured = {{"turn:127.0.0.1:3478", "u", "p"}};
  signal::TurnConfig server{{"turn:127.0.0.2:3478", "turn:127.0.0.3:3478"}, "su", "sp"};
  auto got = turn_servers_for(server, configured);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].url, "turn:127.0.0.3:3478");
  EXPECT_EQ(got[1].username, "su");
  EXPECT_EQ(got[1].credential, "sp");
  signal::TurnConfig empty{{}, "su", "sp"};
  EXPECT_EQ(turn_servers_for(empty, configured).at(0).url, "turn:127.0.0.1:3478");
  EXPECT_EQ(turn_servers_for(std::nullopt, configured).size(), 1u);
}

TEST(QuicSessionHelpers, BondInterfaceTextAndLabels) {
  std::vector<BondInterface> l = {{"eth0", 2, ip("10.0.0.5")}, {std::nullopt, std::nullopt, ip("10.0.1.5")},
                                  {"wlan0", std::nullopt, ip("fe80::1")}};
  EXPECT_EQ(format_bond_interfaces(l), "10.0.0.5 [eth0 if#2], 10.0.1.5 [?], fe80::1 [wlan0]");
  EXPECT_EQ(format_bond_interfaces({}), "");
  EXPECT_EQ(subflow_label(l[0]), "eth0");
  EXPECT_EQ(subflow_label(l[1]), "10.0.1.5");
  EXPECT_EQ(subflow_label(BondInterface{std::string(), std::nullopt, ip("10.0.1.5")}), "");
}

TEST(QuicSessionHelpers, PicksFollowTheTargetFamilyAndTheCount) {
  std::vector<BondInterface> l = {{"a", {}, ip("10.0.0.1")}, {"b", {}, ip("fd00::1")}, {"c", {}, ip("10.0.0.2")},
                                  {"d", {}, ip("10.0.0.3")}};
  auto v4 = subflow_picks(l, nat::SocketAddr(ip("10.9.9.9"), 1), 2);
  ASSERT_EQ(v4.size(), 2u);
  EXPECT_EQ(*v4[0].name, "a");
  EXPECT_EQ(*v4[1].name, "c");
  auto v6 = subflow_picks(l, nat::SocketAddr(ip("fd00::9"), 1), 5);
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_EQ(*v6[0].name, "b");
  EXPECT_TRUE(subflow_picks(l, nat::SocketAddr(ip("10.9.9.9"), 1), 0).empty());
}

TEST(QuicSessionHelpers, LocalAddressTowardLoopback) {
  auto a = local_ip_toward(nat::SocketAddr(ip("127.0.0.1"), 9));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->is_loopback());
}

// ---- subflow tasks over loopback ----

namespace {

struct SubflowFixture : ::testing::Test {
  void SetUp() override {
    sender_cert = *transport::generate_self_signed_cert();
    receiver_cert = *transport::generate_self_signed_cert();
  }

  // A main connection between two real UDP endpoints on loopback, and the acceptor's
  // subflow socket bound to its own port.
  struct Main {
    quic::Connection dialer, listener;
    quic::Endpoint dialer_ep, listener_ep;
    transport::UdpFd sub_socket;
    std::uint16_t sub_port = 0;
  };
  static runtime::Task<Result<Main>> make_main(transport::SessionCert s, transport::SessionCert r) {
    auto ex = co_await asio::this_coro::executor;
    Main m;
    auto lsock = transport::udp_socket_new(0);
    if (!lsock) co_return fail(lsock.error());
    const auto lport = lsock->local_address().port();
    auto scfg = transport::peer_quic_server_config(r, s.fingerprint);
    if (!scfg) co_return fail(scfg.error());
    auto lep = transport::endpoint_from_socket(ex, std::move(*lsock), *scfg);
    if (!lep) co_return fail(lep.error());
    auto dep = transport::bind_udp_endpoint(ex, std::nullopt);
    if (!dep) co_return fail(dep.error());
    auto ccfg = transport::peer_quic_client_config(s, r.fingerprint);
    if (!ccfg) co_return fail(ccfg.error());
    ccfg->tls.server_name = "kavri";
    auto accept = lep->accept();
    auto dial = dep->connect(nat::SocketAddr(asio::ip::make_address("127.0.0.1"), lport), *ccfg);
    using namespace asio::experimental::awaitable_operators;
    auto both = co_await (std::move(accept) && std::move(dial));
    auto& [a, d] = both;
    if (!a) co_return fail(a.error());
    if (!d) co_return fail(d.error());
    m.listener = *a;
    m.dialer = *d;
    m.listener_ep = *lep;
    m.dialer_ep = *dep;
    auto sub = transport::udp_socket_new(0);
    if (!sub) co_return fail(sub.error());
    m.sub_port = sub->local_address().port();
    m.sub_socket = std::move(*sub);
    co_return m;
  }

  struct Outcome {
    std::size_t dialer_subflows = 0, listener_subflows = 0;
    std::optional<Result<void>> first;  // the sender's wait for its first subflow, when run
  };
  // Which subflow tasks run; a side that does not run leaves its socket unread.
  struct Sides {
    bool accept, dial;
  };
  // Runs the subflow tasks on `clock` and reports the subflow counts after they ended. With
  // `wait_first` the dialer's side also waits for its first subflow, as a multiconnect sender does.
  static runtime::Task<Result<Outcome>> run_tasks(transport::SessionCert s, transport::SessionCert r,
                                                  std::vector<BondInterface> ifaces, std::size_t count,
                                                  std::size_t expected, bool upgrade, std::string peer_fp_for_dial,
                                                  Sides sides = {true, true}, SessionClockPtr clock = system_session_clock(),
                                                  bool wait_first = false) {
    auto ex = co_await asio::this_coro::executor;
    auto m = co_await make_main(s, r);
    if (!m) co_return fail(m.error());
    auto dial_bond = transport::bonded_quic_conn_new({m->dialer}, {m->dialer_ep}, {"127.0.0.1"});
    auto listen_bond = transport::bonded_quic_conn_new_listener(ex, {m->listener}, {m->listener_ep});
    if (!dial_bond || !listen_bond) co_return fail("bond");
    runtime::JoinHandle<void> acc, dial;
    if (sides.accept) {
      auto scfg = transport::peer_quic_server_config(r, s.fingerprint);
      auto sub_ep = transport::endpoint_from_socket(ex, std::move(m->sub_socket), *scfg);
      if (!sub_ep) co_return fail(sub_ep.error());
      SubflowAcceptArgs aa{*sub_ep, *listen_bond, m->listener, expected, upgrade, clock};
      acc = runtime::spawn(ex, subflow_accept_task(std::move(aa)));
    }
    if (sides.dial) {
      SubflowDialArgs da;
      da.cert = s;
      da.peer_fp = peer_fp_for_dial;
      da.bond_ifaces = std::move(ifaces);
      da.target = nat::SocketAddr(asio::ip::make_address("127.0.0.1"), m->sub_port);
      da.bonded = *dial_bond;
      da.main = m->dialer;
      da.count = count;
      da.upgrade = upgrade;
      da.clock = clock;
      dial = runtime::spawn(ex, subflow_dial_task(std::move(da)));
    }
    Outcome o;
    if (wait_first) o.first = co_await await_first_subflow(*dial_bond, *clock);
    if (dial.valid()) (void)co_await dial.join();
    if (acc.valid()) (void)co_await acc.join();
    o.dialer_subflows = (*dial_bond)->subflow_count();
    o.listener_subflows = (*listen_bond)->subflow_count();
    // The bonded connection carries a stream over its subflows.
    (*dial_bond)->close(0, {});
    (*listen_bond)->close(0, {});
    co_return o;
  }

  runtime::Runtime rt{4, 1};
  test::LogCapture log_capture;
  transport::SessionCert sender_cert, receiver_cert;
};

bool has_line(const std::string& text) { return !test::logged_with(text).empty(); }

}  // namespace

TEST_F(SubflowFixture, DirectUpgradeAddsOneRealUdpSubflow) {
  auto r = rt.spawn(run_tasks(sender_cert, receiver_cert, {}, 1, 1, true, receiver_cert.fingerprint)).wait();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->dialer_subflows, 2u);
  EXPECT_EQ(r->listener_subflows, 2u);
  EXPECT_TRUE(has_line("[direct-upgrade] bonded a real-UDP subflow"));
  EXPECT_TRUE(has_line("[direct-upgrade] accepted a real-UDP subflow"));
}

TEST_F(SubflowFixture, MulticonnectDialsEachPickedInterface) {
  std::vector<BondInterface> ifaces = {{"lo", std::nullopt, ip("127.0.0.1")}, {"lo", std::nullopt, ip("::1")},
                                       {std::nullopt, std::nullopt, ip("127.0.0.1")}};
  auto r = rt.spawn(run_tasks(sender_cert, receiver_cert, ifaces, 3, 3, false, receiver_cert.fingerprint)).wait();
  ASSERT_TRUE(r) << r.error().message;
  // The IPv6 interface is not picked for an IPv4 target: two extra subflows.
  EXPECT_EQ(r->dialer_subflows, 3u);
  EXPECT_EQ(r->listener_subflows, 3u);
  EXPECT_TRUE(has_line("[multiconnect] QUIC bonded 2 extra subflow(s) (dialer)"));
  EXPECT_TRUE(has_line("[multiconnect] QUIC bonded 2 extra subflow(s) (listener)"));
}

// Each subflow window runs on the session's clock: it is over when that clock passes 3 s,
// and only then (the machine's clock never ends it). Each side runs alone: the acceptor waits
// for a dial that never comes, the dialer for an answer from a socket nobody reads.
TEST_F(SubflowFixture, WindowsEndWhenTheSessionClockPassesThem) {
  struct Row {
    const char* name;
    Sides sides;
    bool upgrade;
  };
  const std::vector<BondInterface> lo = {{std::nullopt, std::nullopt, ip("127.0.0.1")}};
  for (const Row& row : {Row{"accept", {true, false}, false}, Row{"multiconnect dial", {false, true}, false},
                         Row{"upgrade dial", {false, true}, true}}) {
    SCOPED_TRACE(row.name);
    auto clock = std::make_shared<test::StepClock>();
    const auto end = clock->now() + kSubflowWindow;
    auto task = rt.spawn(run_tasks(sender_cert, receiver_cert, lo, 1, 1, row.upgrade, receiver_cert.fingerprint,
                                   row.sides, clock));
    ASSERT_TRUE(clock->step_over(task, end));
    auto r = task.wait();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->dialer_subflows, 1u);  // the primary alone
    EXPECT_EQ(r->listener_subflows, 1u);
  }
}

// The multiconnect sender waits for its first extra subflow on the session's clock: it goes on
// once one has joined, with that clock never moved; with nobody answering its dial it gives up
// when that clock passes 1 s, and not before (its dial then ends with its own window).
TEST_F(SubflowFixture, TheSenderWaitsForItsFirstSubflowUntilTheSessionClockPassesItsWait) {
  struct Row {
    const char* name;
    bool acceptor;
  };
  const std::vector<BondInterface> lo = {{std::nullopt, std::nullopt, ip("127.0.0.1")}};
  for (const Row& row : {Row{"a subflow joins", true}, Row{"nobody answers", false}}) {
    SCOPED_TRACE(row.name);
    auto clock = std::make_shared<test::StepClock>();
    const auto t0 = clock->now();
    auto task = rt.spawn(runtime::with_deadline(
        60s, run_tasks(sender_cert, receiver_cert, lo, 1, 1, false, receiver_cert.fingerprint,
                       Sides{row.acceptor, true}, clock, true)));
    if (!row.acceptor) {
      ASSERT_TRUE(clock->step_over(task, t0 + kBondFirstSubflowWait));
      ASSERT_TRUE(clock->step_over(task, t0 + kSubflowWindow));
    }
    auto r = task.wait();
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(r->first);
    if (row.acceptor) {
      EXPECT_TRUE(*r->first) << r->first->error().message;
      EXPECT_EQ(r->dialer_subflows, 2u);
    } else {
      ASSERT_FALSE(*r->first);
      EXPECT_TRUE(r->first->error().is(ErrorKind::kTimedOut)) << r->first->error().message;
      EXPECT_EQ(r->dialer_subflows, 1u);
    }
  }
}

TEST_F(SubflowFixture, WrongPinAddsNothingAndSaysNothing) {
  auto other = *transport::generate_self_signed_cert();
  auto r = rt.spawn(run_tasks(sender_cert, receiver_cert, {}, 1, 1, true, other.fingerprint)).wait();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->dialer_subflows, 1u);
  EXPECT_EQ(r->listener_subflows, 1u);
  EXPECT_FALSE(has_line("direct-upgrade"));
}
