// The HTTPS session's parsing (port, full re-dial switch, token and key), the dialer's
// candidate list and NAT64 forms, the dialer against real listeners on loopback (refused
// ports, a listener whose certificate is not the pinned one), and the session against a
// scripted receiver in the signalling test server whose commitment does not match its key.
#include "kavri/agent/https_session.hpp"

#include <gtest/gtest.h>

#include <kavri/core/base64.hpp>
#include <kavri/core/identity.hpp>
#include <kavri/support/signal_server.hpp>
#include <kavri/test/refused_port.hpp>
#include <kavri/transport/cert.hpp>
#include <kavri/transport/tcp_listener.hpp>
#include <kavri/transport/tls.hpp>

#include "session_side.hpp"
#include "step_clock.hpp"

using namespace kavri;
using namespace kavri::agent;
using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(HttpsEnv, ListenerPortAndFullRedial) {
  // Spaces around the number and a leading plus are accepted. Anything else that does not fit a
  // port gives 0, the same as an unset variable: 65536 is one past the largest port, and "84a3" is
  // not cut down to 84.
  const std::vector<std::pair<std::optional<std::string_view>, std::uint16_t>> ports = {
      {std::nullopt, 0}, {" 8443 ", 8443}, {"+8443", 8443}, {"65536", 0}, {"84a3", 0}, {"", 0}, {"-1", 0},
  };
  for (const auto& [v, want] : ports) EXPECT_EQ(https_port_from(v), want) << (v ? *v : "<unset>");
  // Only a lone "1" turns the switch on, after trimming. "true" and "11" leave it off.
  const std::vector<std::pair<std::optional<std::string_view>, bool>> redial = {
      {std::nullopt, false}, {"1", true}, {" 1 ", true}, {"true", false}, {"0", false}, {"11", false},
  };
  for (const auto& [v, want] : redial) EXPECT_EQ(full_redial_from(v), want) << (v ? *v : "<unset>");
}

TEST(HttpsPeerFields, TokenAndKeyDecoding) {
  std::vector<std::uint8_t> b31(31, 7), b32(32, 7);
  struct Case {
    std::string text;
    std::string token_error;  // empty: accepted
    bool key_ok;
  };
  // Each text goes through both decoders. The 31-byte case is valid base64 of the wrong length,
  // while "!!!!" is not base64 at all. An empty text decodes to zero bytes, so it fails on length
  // and not as malformed.
  const std::vector<Case> cases = {
      {core::base64_encode(b32), "", true},
      {core::base64_encode(b31), "https: peer token is not 32 bytes", false},
      {"!!!!", "https: peer sent a malformed token", false},
      {"", "https: peer token is not 32 bytes", false},
  };
  for (const auto& c : cases) {
    auto t = decode_peer_token(c.text);
    if (c.token_error.empty()) {
      EXPECT_TRUE(t) << c.text;
    } else {
      ASSERT_FALSE(t) << c.text;
      EXPECT_EQ(t.error().message, c.token_error);
    }
    auto k = decode_peer_epk(c.text);
    EXPECT_EQ(k.has_value(), c.key_ok) << c.text;
    // The key decoder has one message for every failure, unlike the token decoder, which tells a
    // bad length from a bad encoding.
    if (!k) {
      EXPECT_EQ(k.error().message, "https: peer offer/answer missing/invalid SAS ephemeral key");
    }
  }
}

namespace {
// Blocks the test thread until the task has finished on the runtime. The wrapper adds an outer
// Result for spawn, which is taken off again here. When T is itself a Result, as with a dial, its
// error stays inside the returned value for the test to check.
template <class T>
T run(runtime::Runtime& rt, runtime::Task<T> t) {
  struct Box {
    static runtime::Task<Result<T>> wrap(runtime::Task<T> t) { co_return co_await std::move(t); }
  };
  auto r = rt.spawn(Box::wrap(std::move(t))).wait();
  return std::move(*r);
}
}  // namespace

TEST(HttpsCandidates, RefusesLinkLocalSkipsEmptyAndDuplicates) {
  runtime::Runtime rt(2, 1);
  // Of the four entries the first is kept, the link-local one is refused, the blank one is skipped
  // and the last repeats the first, so one endpoint remains.
  auto c = run(rt, https_candidates("192.168.1.5:9000, 169.254.1.1:9000, ,192.168.1.5:9000"));
  ASSERT_EQ(c.list.size(), 1u);
  EXPECT_EQ(c.list[0], tcp::endpoint(asio::ip::make_address("192.168.1.5"), 9000));
  // A refused address does not fail the call: its reason is kept next to the usable candidates, so
  // that a dial which fails later can still name it.
  EXPECT_EQ(c.last_error, "https: refusing to dial non-routable peer address 169.254.1.1:9000");
  auto none = run(rt, https_candidates(" , "));
  EXPECT_TRUE(none.list.empty());
  EXPECT_EQ(none.last_error, "no candidate addresses");
  // The same rule for IPv6: fe80::1 is link-local and dropped, while loopback stays. The brackets
  // keep the colons of the address apart from the one before the port.
  auto v6 = run(rt, https_candidates("[fe80::1]:9000,[::1]:9000"));
  ASSERT_EQ(v6.list.size(), 1u);
  EXPECT_EQ(v6.list[0].port(), 9000);
}

TEST(HttpsNat64, PrefixDiscoveryAndSynthesis) {
  using A = asio::ip::address;
  auto mk = [](const char* s) { return asio::ip::make_address(s); };
  EXPECT_FALSE(nat64_prefix_from({mk("192.0.0.170"), mk("2001:db8::1")}));
  auto p = nat64_prefix_from({mk("192.0.0.170"), mk("64:ff9b::c000:aa")});
  ASSERT_TRUE(p);
  auto q = nat64_prefix_from(std::vector<A>{mk("64:ff9b::c000:ab")});
  ASSERT_TRUE(q);
  EXPECT_EQ(*p, *q);
  std::vector<tcp::endpoint> c = {tcp::endpoint(mk("203.0.113.7"), 443), tcp::endpoint(mk("10.1.2.3"), 443),
                                  tcp::endpoint(mk("100.64.1.1"), 443), tcp::endpoint(mk("172.20.0.1"), 443)};
  add_nat64_candidates(c, *p);
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[4], tcp::endpoint(mk("64:ff9b::cb00:7107"), 443));
}

namespace {

// The runtime is declared before the other members, so it is destroyed after them: the channels
// and the task handles go while it still exists.
struct DialFixture : ::testing::Test {
  void SetUp() override {
    // Fixes the NAT64 prefix to none, so the candidate lists do not depend on the network of the
    // machine that runs the test.
    set_nat64_prefix_for_tests(std::nullopt);
    sender = *transport::generate_self_signed_cert();
    receiver = *transport::generate_self_signed_cert();
    token.fill(9);
  }
  // A pinned listener on loopback presenting `presented` and accepting `sender`.
  tcp::endpoint listen(const transport::SessionCert& presented) {
    // Port 0 lets the system choose a free port. The endpoint has to be read here, because the
    // acceptor is moved into the accept task below.
    tcp::acceptor acc(rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto ep = acc.local_endpoint();
    auto cfg = transport::peer_tls_server_config(presented, sender.fingerprint);
    auto tls = *transport::TlsSettings::make(*cfg);
    // The fixture keeps the channels, so their receiving ends outlive this call and are still
    // there when the accept task hands over a connection. A second call would replace them.
    channels = transport::pairing_channels();
    tasks.push_back(rt.spawn(transport::https_accept_task(std::move(acc), tls, channels->senders, token)));
    return ep;
  }
  void TearDown() override {
    // The accept tasks do not end with the test body, so they are aborted here before the members
    // are destroyed.
    for (auto& t : tasks) t.abort();
  }
  runtime::Runtime rt{4, 1};
  transport::SessionCert sender, receiver;
  transport::PairingToken token{};
  std::optional<transport::PairingChannels> channels;
  std::vector<runtime::JoinHandle<void>> tasks;
};

}  // namespace

TEST_F(DialFixture, AllProbesRefusedNamesTheListAndTheLastFailure) {
  const test::RefusedPort refused;
  const auto port = refused.port();
  const std::string text = refused.text();
  auto r = run(rt, dial_https(token, text, receiver.fingerprint, sender, {}));
  ASSERT_FALSE(r);
  // Searching at position 0 only and expecting 0 is a starts-with check. The system's own error
  // text follows the last colon and differs between platforms, so it is left out of the
  // comparison.
  EXPECT_EQ(r.error().message.rfind(fmt::format("https: could not reach the receiver at any advertised address [{}] — "
                                                "make sure both machines are on the same LAN and the firewall allows "
                                                "kavri (last: https connect 127.0.0.1:{}: ",
                                                text, port),
                                    0),
            0u)
      << r.error().message;
}

TEST_F(DialFixture, ReachesTheListenerAfterARefusedCandidate) {
  auto ep = listen(receiver);
  const test::RefusedPort refused;
  const std::string text = fmt::format("{},127.0.0.1:{}", refused.text(), ep.port());
  auto r = run(rt, dial_https(token, text, receiver.fingerprint, sender, {}));
  ASSERT_TRUE(r) << r.error().message;
  // The address reported is the one that answered, not the first in the list.
  EXPECT_EQ(r->addr, ep);
  EXPECT_EQ(*r->conn->peer_fingerprint(), receiver.fingerprint);
}

// The probes are staggered on the session's clock: the second candidate is tried once that
// clock has passed its stagger, and not before; the dial then reaches it.
TEST_F(DialFixture, TheSecondProbeWaitsForItsStaggerOnTheSessionClock) {
  auto ep = listen(receiver);
  const test::RefusedPort refused;
  const std::string text = fmt::format("{},127.0.0.1:{}", refused.text(), ep.port());
  auto clock = std::make_shared<test::StepClock>();
  // Taken before the dial is spawned, so the stagger cannot be counted from a later moment than
  // the dial's own start.
  const auto stagger_end = clock->now() + kProbeStagger;
  auto dial = rt.spawn(runtime::with_deadline(60s, dial_https(token, text, receiver.fingerprint, sender, {}, clock)));
  // Checked before waiting for the dial: the listener is the second candidate, so without the
  // clock passing the stagger it would not be tried.
  ASSERT_TRUE(clock->step_over(dial, stagger_end));
  auto r = dial.wait();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->addr, ep);
}

TEST_F(DialFixture, ARedialToAPeerWithAnotherCertificateIsRefused) {
  // The fingerprint learned before stays pinned: a peer that now presents another
  // certificate fails the TLS handshake, with or without the full re-dial.
  auto impostor = *transport::generate_self_signed_cert();
  // The listener presents the impostor's certificate but still accepts the sender's, so the pin on
  // the dialling side is the only thing that can refuse this connection.
  auto ep = listen(impostor);
  const std::string text = fmt::format("127.0.0.1:{}", ep.port());
  // Both rounds dial the same listener, so it has to go on accepting after the first failed
  // handshake for the second round to reach the pin check.
  for (const char* full : {"0", "1"}) {
    ::setenv("KAVRI_HTTPS_FULL_REDIAL", full, 1);
    auto r = run(rt, dial_https(token, text, receiver.fingerprint, sender, {}));
    ASSERT_FALSE(r);
    // Looks for the pin failure itself, because an unreachable port would also fail the dial and
    // would prove nothing about the certificate.
    EXPECT_NE(r.error().message.find(transport::kPinMismatch), std::string::npos) << r.error().message;
  }
  ::unsetenv("KAVRI_HTTPS_FULL_REDIAL");
}

// ---- the session against a scripted receiver ----

namespace {

// Joins as receiver, commits to (its fingerprint, `committed`) but reveals `revealed`,
// answers with a real pinned listener on loopback.
runtime::Task<Result<void>> scripted_receiver(std::string url, std::string code, transport::SessionCert cert,
                                              core::Bytes32 committed, core::Bytes32 revealed,
                                              std::shared_ptr<std::vector<runtime::JoinHandle<void>>> keep) {
  auto ex = co_await asio::this_coro::executor;
  auto s = co_await signal::signal_join(url, code, signal::SignalRole::Receiver, false);
  if (!s) co_return fail(s.error());
  auto sender = s->sender();
  std::string peer_fp;
  // Answers a commitment with its own and leaves the loop at the offer. The order matters: the
  // sender's fingerprint arrives with the offer, and the TLS settings below pin it.
  for (;;) {
    auto ev = co_await signal::signal_next_event(*s);
    if (!ev) co_return fail("closed");
    if (ev->is<signal::SignalEvent::SasCommit>()) {
      (void)signal::send_sas_commit(sender, core::sas_commitment(cert.fingerprint, committed), std::nullopt);
    }
    if (const auto* o = ev->get_if<signal::SignalEvent::Offer>()) {
      peer_fp = o->offer.fingerprint;
      break;
    }
  }
  // Bound before the answer is built, since the answer advertises the port the system picked.
  tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  transport::PairingToken token{};
  token.fill(3);
  signal::Offer ans;
  ans.fingerprint = cert.fingerprint;
  ans.transport = "https";
  // Here the script breaks its word: the commitment sent earlier covered `committed`, and the
  // answer carries `revealed`.
  signal::set_offer_epk(ans, revealed);
  ans.tcp = fmt::format("127.0.0.1:{}", acc.local_endpoint().port());
  ans.token = core::base64_encode(token);
  auto tls = *transport::TlsSettings::make(*transport::peer_tls_server_config(cert, peer_fp));
  auto ch = transport::pairing_channels();
  // The accept task runs apart from this coroutine, so its handle goes to the test, which can then
  // abort it whatever becomes of the script.
  keep->push_back(runtime::spawn(ex, transport::https_accept_task(std::move(acc), tls, ch.senders, token)));
  (void)signal::send_answer(sender, ans);
  // Waits until the sender has really connected, so the commitment is judged over a working
  // connection and not after a failed dial.
  auto ctl = co_await ch.receivers.control.recv();
  if (!ctl) co_return fail("no control connection");
  // Keeps the signalling connection and the channels alive while the sender reaches its verdict.
  // They are locals of this coroutine and would go when it returns.
  co_await runtime::sleep(2s);
  co_return Result<void>{};
}

}  // namespace

TEST(HttpsSession, ACommitmentThatDoesNotMatchTheRevealedKeyIsAManInTheMiddle) {
  set_nat64_prefix_for_tests(std::nullopt);
  auto server = test::start_peer_joined_server();
  runtime::Runtime rt(4, 1);
  auto receiver = *transport::generate_self_signed_cert();
  auto sender = std::make_shared<const transport::SessionCert>(*transport::generate_self_signed_cert());
  // The two keys differ in their first byte, which is enough to make the commitment fail.
  core::Bytes32 committed{}, revealed{};
  committed[0] = 1;
  revealed[0] = 2;
  auto keep = std::make_shared<std::vector<runtime::JoinHandle<void>>>();
  AttemptPhase leading;
  leading.phase = "https";
  leading.epoch = 1;
  auto h = rt.spawn(test::https_side(server->url(), "mitm-room", 0, sender, leading));
  // The sender is in the room before the scripted receiver starts, so the receiver is the second
  // to join.
  ASSERT_TRUE(server->wait_for_joins(1, 5s));
  auto peer = rt.spawn(scripted_receiver(server->url(), "mitm-room", receiver, committed, revealed, keep));
  auto r = h.wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "https: SAS commitment mismatch — possible man-in-the-middle; aborting");
  peer.abort();
  for (auto& t : *keep) t.abort();
}

namespace {

// A sender that offers and then never dials.
runtime::Task<Result<void>> silent_sender(std::string url, std::string code) {
  auto s = co_await signal::signal_join(url, code, signal::SignalRole::Sender, false);
  if (!s) co_return fail(s.error());
  signal::Offer o;
  // Has the form of a fingerprint, 64 hex digits, without a certificate behind it. That is enough
  // here, since this sender never opens a connection.
  o.fingerprint = std::string(64, 'a');
  o.transport = "https";
  core::Bytes32 k{};
  k[0] = 5;
  signal::set_offer_epk(o, k);
  for (;;) {
    auto ev = co_await signal::signal_next_event(*s);
    if (!ev) co_return fail("closed");
    if (ev->is<signal::SignalEvent::Offer>()) break;  // the receiver's answer
  }
  (void)signal::send_offer(s->sender(), o);
  // Stays in the room well past the receiver's 3 s budget, so the attempt ends by its deadline and
  // not because the peer left.
  co_await runtime::sleep(30s);
  co_return Result<void>{};
}

// The receiver's phase: the sender's commitment has come.
AttemptPhase after_peer_commit() {
  AttemptPhase phase;
  // Only the presence of a commitment is set up, with a default value. The tests that use it end
  // in a timeout or a bye, not in a session.
  phase.peer_commit = core::Commitment{};
  return phase;
}

}  // namespace

TEST(HttpsSession, ADroppedReceiverAttemptReleasesItsListener) {
  auto server = test::start_peer_joined_server();
  runtime::Runtime rt(4, 1);
  // A free port, fixed for the attempt.
  std::uint16_t port = 0;
  {
    // Takes a port from the system and gives it back at the end of the block, so the receiver can
    // bind that number itself.
    tcp::acceptor probe(rt.executor(), tcp::endpoint(tcp::v4(), 0));
    port = probe.local_endpoint().port();
  }
  ::setenv("KAVRI_HTTPS_PORT", std::to_string(port).c_str(), 1);
  auto cert = std::make_shared<const transport::SessionCert>(*transport::generate_self_signed_cert());
  auto peer = rt.spawn(silent_sender(server->url(), "drop-room"));
  ASSERT_TRUE(server->wait_for_joins(1, 5s));
  // Past the offer exchange the receiver waits for the sender's connection; the ladder's
  // budget drops it there.
  auto r =
      rt.spawn(runtime::with_deadline(3s, test::https_side(server->url(), "drop-room", 1, cert, after_peer_commit())))
          .wait();
  ::unsetenv("KAVRI_HTTPS_PORT");
  ASSERT_FALSE(r);
  // This is the deadline's own text: the attempt was still waiting when it was dropped and had not
  // failed by itself.
  EXPECT_EQ(r.error().message, "timed out after 3000 ms");
  // Without this check the test could pass for the wrong reason: a receiver that stopped before
  // binding its listener would leave the port free as well. An answer that names the port shows
  // that it got that far.
  bool answered = false;
  for (const auto& t : server->texts()) {
    if (t.find(R"("type":"answer")") != std::string::npos && t.find(fmt::format(":{}", port)) != std::string::npos)
      answered = true;
  }
  ASSERT_TRUE(answered) << "the receiver never got as far as its answer";
  // The listener went with the attempt: the port can be bound again at once.
  std::this_thread::sleep_for(100ms);
  // Binds through the listener function itself and not a bare acceptor. It fails if the dropped
  // attempt still holds the port.
  auto again = bind_https_listener(rt.executor(), port);
  EXPECT_TRUE(again) << again.error().message;
  peer.abort();
}

TEST(HttpsSession, OpensWhenTheFirstCommitmentWentOutBeforeThePeerJoined) {
  auto server = test::start_peer_joined_server();  // told at once, before the peer is there
  runtime::Runtime rt(4, 1);
  set_nat64_prefix_for_tests(std::nullopt);
  ::setenv("KAVRI_ADVERTISE_IP", "127.0.0.1", 1);
  auto ca = std::make_shared<const transport::SessionCert>(*transport::generate_self_signed_cert());
  auto cb = std::make_shared<const transport::SessionCert>(*transport::generate_self_signed_cert());
  // Runs both orders, the receiver (1) first and then the sender (0). Each role keeps its
  // certificate in both rounds: cb for 1, ca for 0.
  for (std::uint8_t first : {std::uint8_t{1}, std::uint8_t{0}}) {
    const std::string room = fmt::format("early-room-{}", first);
    // The count covers every room on the server, so each round waits for one more than it found
    // and not for a fixed number.
    const auto joins = server->joins();
    auto h1 = rt.spawn(runtime::with_deadline(15s, test::https_side(server->url(), room, first, first ? cb : ca)));
    ASSERT_TRUE(server->wait_for_joins(joins + 1, 5s));
    std::this_thread::sleep_for(200ms);  // its commitment has gone out to an empty room
    const std::uint8_t second = first ? 0 : 1;
    auto h2 = rt.spawn(runtime::with_deadline(15s, test::https_side(server->url(), room, second, second ? cb : ca)));
    auto r1 = h1.wait();
    auto r2 = h2.wait();
    ASSERT_TRUE(r1) << int(first) << ": " << r1.error().message;
    ASSERT_TRUE(r2) << int(first) << ": " << r2.error().message;
    // Equal strings on both sides show that the late joiner still got the early commitment and
    // that both ended up with the same keys.
    EXPECT_EQ(r1->sas, r2->sas);
    EXPECT_EQ(route_label(*r1), "https-direct");
  }
  ::unsetenv("KAVRI_ADVERTISE_IP");
}

// Both ends of a direct session know the path: the peer's address on it and the control
// lane's round-trip time.
TEST(HttpsSession, ADirectSessionReportsThePeersAddressAndTheRoundTripTime) {
  auto server = test::start_peer_joined_server();
  runtime::Runtime rt(4, 1);
  set_nat64_prefix_for_tests(std::nullopt);
  ::setenv("KAVRI_ADVERTISE_IP", "127.0.0.1", 1);
  auto ca = std::make_shared<const transport::SessionCert>(*transport::generate_self_signed_cert());
  auto cb = std::make_shared<const transport::SessionCert>(*transport::generate_self_signed_cert());
  // Neither side waits for the other to join here, so the test holds for whichever order the two
  // tasks happen to run in.
  auto h0 = rt.spawn(runtime::with_deadline(15s, test::https_side(server->url(), "path-room", 0, ca)));
  auto h1 = rt.spawn(runtime::with_deadline(15s, test::https_side(server->url(), "path-room", 1, cb)));
  auto r0 = h0.wait();
  auto r1 = h1.wait();
  ::unsetenv("KAVRI_ADVERTISE_IP");
  ASSERT_TRUE(r0) << r0.error().message;
  ASSERT_TRUE(r1) << r1.error().message;
  // Each end is checked on its own, because the sender dialled and the receiver accepted, and the
  // path has to be known on both. The role is printed to tell them apart.
  for (const auto* s : {&*r0, &*r1}) {
    const auto path = s->conn->path_info();
    ASSERT_TRUE(path.peer) << int(s->role);
    EXPECT_EQ(path.peer->to_string(), "127.0.0.1") << int(s->role);
    ASSERT_TRUE(path.rtt) << int(s->role);
    EXPECT_GT(path.rtt->count(), 0) << int(s->role);
  }
}

// ---- the sender's checks of the receiver's answer ----

namespace {

// Commits honestly to (fp, key) and answers the sender's offer with `answer`.
runtime::Task<Result<void>> answering_receiver(std::string url, std::string code, signal::Offer answer,
                                               core::Bytes32 key) {
  auto s = co_await signal::signal_join(url, code, signal::SignalRole::Receiver, false);
  if (!s) co_return fail(s.error());
  auto sender = s->sender();
  for (;;) {
    auto ev = co_await signal::signal_next_event(*s);
    if (!ev) co_return fail("closed");
    // The commitment covers the fingerprint as the test edited it, so an edited fingerprint is
    // refused for its form and not for a mismatch.
    if (ev->is<signal::SignalEvent::SasCommit>()) {
      (void)signal::send_sas_commit(sender, core::sas_commitment(answer.fingerprint, key), std::nullopt);
    }
    if (ev->is<signal::SignalEvent::Offer>()) break;
  }
  (void)signal::send_answer(sender, answer);
  // Stays in the room, so the sender's error comes from the answer and not from a peer that left.
  co_await runtime::sleep(30s);
  co_return Result<void>{};
}

}  // namespace

TEST(HttpsSession, SenderRefusesAnswersItCannotUse) {
  auto server = test::start_peer_joined_server();
  runtime::Runtime rt(4, 1);
  set_nat64_prefix_for_tests(std::nullopt);
  auto cert = std::make_shared<const transport::SessionCert>(*transport::generate_self_signed_cert());
  core::Bytes32 key{};
  key[0] = 4;
  const std::string good_token = core::base64_encode(std::vector<std::uint8_t>(32, 1));
  const std::string direct_text =
      "the other peer did not offer a reachable HTTPS endpoint — select HTTPS on both sides and ensure the receiver "
      "is reachable (LAN, port-forward, or public IP), or turn on Force relay on both";
  const std::string relay_text =
      "the other peer is not using the HTTPS relay — turn on Force relay (and HTTPS) on BOTH sides";
  // Each case spoils one field of an otherwise usable answer. `relay` chooses the sender's mode
  // and with it the address it needs: `tcp` for a direct session, `relay_tcp` for a relayed one.
  struct Case {
    const char* name;
    bool relay;
    std::function<void(signal::Offer&)> edit;
    std::string error;
  };
  // The spoiled values fail in different ways: 31 bytes is valid base64 of the wrong length, "*not
  // base64*" does not decode, and "AAAA" decodes to 3 bytes where a key needs 32.
  const std::vector<Case> cases = {
      {"empty tcp", false, [](signal::Offer& a) { a.tcp.clear(); }, direct_text},
      {"quic transport", false, [](signal::Offer& a) { a.transport = "quic"; }, direct_text},
      {"no relay address", true, [](signal::Offer& a) { a.relay_tcp.clear(); }, relay_text},
      {"31-byte token", false,
       [](signal::Offer& a) { a.token = core::base64_encode(std::vector<std::uint8_t>(31, 1)); },
       "https: peer token is not 32 bytes"},
      {"token outside the alphabet", false, [](signal::Offer& a) { a.token = "*not base64*"; },
       "https: peer sent a malformed token"},
      {"bad fingerprint", false, [](signal::Offer& a) { a.fingerprint = "xyz"; },
       "https: peer sent an invalid fingerprint"},
      {"short key", false, [](signal::Offer& a) { a.epk = "AAAA"; },
       "https: peer offer/answer missing/invalid SAS ephemeral key"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A room of its own for each case, so a receiver left from the round before cannot answer this
    // one.
    const std::string room = fmt::format("answer-room-{}", n++);
    signal::Offer a;
    a.fingerprint = std::string(64, 'b');
    a.transport = "https";
    signal::set_offer_epk(a, key);
    // Both addresses are well formed, so only the edited field can be at fault. The expected texts
    // come from checks on the answer, not from a failed connection to this port.
    a.tcp = "127.0.0.1:9";
    a.relay_tcp = "127.0.0.1:9";
    a.token = good_token;
    // Applied last, so that the edit is not overwritten by the usable values above.
    c.edit(a);
    const auto joins = server->joins();
    auto h = rt.spawn(runtime::with_deadline(20s, test::https_side(server->url(), room, 0, cert, {}, c.relay)));
    ASSERT_TRUE(server->wait_for_joins(joins + 1, 5s));
    auto peer = rt.spawn(answering_receiver(server->url(), room, a, key));
    auto r = h.wait();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
    peer.abort();
  }
}

TEST(HttpsSession, ReceiverStopsAtOnceWhenTheSenderLeaves) {
  auto server = test::start_peer_joined_server();
  runtime::Runtime rt(4, 1);
  auto cert = std::make_shared<const transport::SessionCert>(*transport::generate_self_signed_cert());
  struct Leaver {
    // The strings are taken by value, so the coroutine owns its copies after the spawning
    // expression has ended.
    static runtime::Task<Result<void>> run(std::string url, std::string code) {
      auto s = co_await signal::signal_join(url, code, signal::SignalRole::Sender, false);
      if (!s) co_return fail(s.error());
      for (;;) {
        auto ev = co_await signal::signal_next_event(*s);
        if (!ev) co_return fail("closed");
        if (ev->is<signal::SignalEvent::Offer>()) break;  // the receiver's answer
      }
      signal::Offer o;
      o.fingerprint = std::string(64, 'a');
      o.transport = "https";
      core::Bytes32 k{};
      signal::set_offer_epk(o, k);
      (void)signal::send_offer(s->sender(), o);
      // Gives the receiver time to take in the offer and start waiting for a connection before the
      // bye arrives.
      co_await runtime::sleep(500ms);
      (void)s->sender().send_envelope(signal::SignalType::Bye, std::nullopt);
      // The signalling connection stays open after the bye, so the receiver has to react to the
      // message itself and not to a closed socket.
      co_await runtime::sleep(30s);
      co_return Result<void>{};
    }
  };
  auto peer = rt.spawn(Leaver::run(server->url(), "leave-room"));
  // In the room before the receiver answers: the answer goes out once.
  ASSERT_TRUE(server->wait_for_joins(1, 5s));
  // The deadline is shorter than the 25 s wait for the sender's connection: only the bye
  // can end the attempt with its own text.
  auto r =
      rt.spawn(runtime::with_deadline(20s, test::https_side(server->url(), "leave-room", 1, cert, after_peer_commit())))
          .wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "https: the sender abandoned the direct attempt (peer left)");
  peer.abort();
}
