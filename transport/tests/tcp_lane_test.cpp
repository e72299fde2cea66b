// Two endpoints over loopback: the pinned TLS lane stream, the listener's refusals and
// caps, the relay paths through the test relay, and TcpLaneConn end to end.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <kavri/test/log_capture.hpp>
#include <kavri/test/refused_port.hpp>
#include <kavri/test/tcp_relay.hpp>
#include <kavri/transport/tcp_lane.hpp>

namespace kavri::transport {
namespace {

namespace asio = boost::asio;
using runtime::Runtime;

#define CO_ASSERT(cond)                      \
  do {                                       \
    if (!(cond)) {                           \
      ADD_FAILURE() << "failed: " #cond;     \
      co_return;                             \
    }                                        \
  } while (0)

using test::clear_log;
using test::logged;
using test::wait_for_log;

PairingToken make_token(std::uint8_t seed) {
  PairingToken t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(seed * 7 + i);
  return t;
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Task<Result<void>> send_all(SendHalf& w, std::span<const std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = co_await w.write(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return fail("write zero");
    buf = buf.subspan(*n);
  }
  co_return Result<void>{};
}

Task<Result<std::string>> read_to_end(RecvHalf& r) {
  std::string out;
  std::vector<std::uint8_t> buf(65536);
  while (true) {
    auto n = co_await r.read(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// Sends `text`, finishes, and reads the peer's whole answer.
Task<Result<std::string>> say_and_hear(StreamPair& p, std::string text) {
  if (auto w = co_await send_all(*p.send, bytes(text)); !w) co_return std::unexpected(w.error());
  if (auto f = co_await p.send->finish(); !f) co_return std::unexpected(f.error());
  co_return co_await read_to_end(*p.recv);
}

// Reads the whole stream, then answers with `prefix` + what it read and finishes.
Task<Result<std::string>> echo_back(StreamPair p, std::string prefix) {
  auto got = co_await read_to_end(*p.recv);
  if (!got) co_return std::unexpected(got.error());
  std::string answer = prefix + *got;
  if (auto w = co_await send_all(*p.send, bytes(answer)); !w) co_return std::unexpected(w.error());
  if (auto f = co_await p.send->finish(); !f) co_return std::unexpected(f.error());
  co_return *got;
}

class TcpLaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = generate_self_signed_cert();
    auto b = generate_self_signed_cert();
    ASSERT_TRUE(a && b);
    dialer_cert = *a;
    listener_cert = *b;
    auto sc = peer_tls_server_config(listener_cert, dialer_cert.fingerprint);
    ASSERT_TRUE(sc);
    server_tls = *TlsSettings::make(*sc);
    auto cc = peer_tls_client_config(dialer_cert, listener_cert.fingerprint);
    ASSERT_TRUE(cc);
    client_tls = *TlsSettings::make(*cc);
  }
  // A direct listener on 127.0.0.1 with its accept task running.
  tcp::endpoint listen(PairingSenders senders, runtime::Duration deadline = kAcceptedDeadline) {
    tcp::acceptor acc(rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto ep = acc.local_endpoint();
    tasks.push_back(rt.spawn(https_accept_task(std::move(acc), server_tls, std::move(senders), token, deadline)));
    return ep;
  }

  LaneDialRequest lane_req(tcp::endpoint target) {
    LaneDialRequest r;
    r.target = target;
    r.tls = client_tls;
    r.token = token;
    return r;
  }

  // Runs a task to its end; results may be move-only.
  template <class T>
  static Task<void> store(Task<T> t, std::shared_ptr<std::optional<T>> out) {
    out->emplace(co_await std::move(t));
  }
  template <class T>
  T run(Task<T> t) {
    auto out = std::make_shared<std::optional<T>>();
    auto done = rt.spawn(store(std::move(t), out)).wait();
    if (!done) ADD_FAILURE() << done.error().message;
    return std::move(**out);
  }
  Result<void> run(Task<void> t) { return rt.spawn(std::move(t)).wait(); }

  // A dialer and a listener joined by a control connection through a direct listener; the
  // listener side is awaited only once the dial worked.
  struct Joined {
    PairingChannels ch;
    Result<std::shared_ptr<TcpLaneConn>> dialer = fail("not dialed");
    Result<std::shared_ptr<TcpLaneConn>> listener = fail("not dialed");
  };
  Joined join() {
    Joined j{pairing_channels()};
    auto ep = listen(j.ch.senders);
    j.dialer = run(https_connect({}, ep, dialer_cert, listener_cert.fingerprint, token, false));
    if (j.dialer) j.listener = run(await_control_connection({}, dialer_cert.fingerprint, std::move(j.ch.receivers), false));
    return j;
  }

  Runtime rt{4, 2};
  test::LogCapture log_capture;
  SessionCert dialer_cert, listener_cert;
  TlsSettingsPtr server_tls, client_tls;
  PairingToken token = make_token(1);
  std::vector<runtime::JoinHandle<void>> tasks;
};

// ---- the TLS lane stream ----

// Both ends of one TLS stream over a fresh loopback TCP connection, after their handshakes.
struct TlsPair {
  Result<TlsStreamPtr> client, server;
};

Task<TlsPair> tls_pair(TlsSettingsPtr server, TlsSettingsPtr client) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket cs(ex);
  co_await cs.async_connect(acc.local_endpoint(), asio::use_awaitable);
  auto ss = co_await acc.async_accept(asio::use_awaitable);
  auto client_side = runtime::spawn(ex, TlsStream::handshake(std::move(cs), client));
  auto srv = co_await TlsStream::handshake(std::move(ss), server);
  auto cl = co_await client_side.join();
  co_return TlsPair{std::move(cl), std::move(srv)};
}

Task<void> truncation_case(TlsSettingsPtr server, TlsSettingsPtr client, bool clean) {
  auto tls = co_await tls_pair(server, client);
  auto cl = std::move(tls.client);
  auto srv = std::move(tls.server);
  CO_ASSERT(srv);
  CO_ASSERT(cl);
  EXPECT_EQ((*cl)->export_sas_secret().value(), (*srv)->export_sas_secret().value());
  CO_ASSERT(co_await write_all_tls(**cl, bytes("hello")));
  if (clean) {
    CO_ASSERT(co_await (*cl)->finish());
    EXPECT_TRUE(co_await (*cl)->finish());  // close_notify goes out once; a second finish is harmless
  } else {
    (*cl)->socket().shutdown(tcp::socket::shutdown_both);
  }
  std::vector<std::uint8_t> buf(100);
  auto n = co_await (*srv)->read_some(buf);
  CO_ASSERT(n && *n == 5);
  auto end = co_await (*srv)->read_some(buf);
  if (clean) {
    CO_ASSERT(end);
    EXPECT_EQ(*end, 0u);
  } else {
    CO_ASSERT(!end);
    EXPECT_EQ(end.error().message, kTlsTruncated);
  }
}

TEST_F(TcpLaneTest, CloseNotifyIsEndOfDataAndItsAbsenceIsTruncation) {
  EXPECT_TRUE(run(truncation_case(server_tls, client_tls, true)));
  EXPECT_TRUE(run(truncation_case(server_tls, client_tls, false)));
}

// A read pending on a lane must not hold up writes on the same lane.
Task<void> read_does_not_block_write(TlsSettingsPtr server, TlsSettingsPtr client) {
  auto ex = co_await asio::this_coro::executor;
  auto tls = co_await tls_pair(server, client);
  auto cl = std::move(tls.client);
  auto srv = std::move(tls.server);
  CO_ASSERT(srv && cl);
  auto halves = split_lane(*cl);
  // The client's reader waits for data that only comes after the client's own write.
  auto reader = runtime::spawn(ex, read_to_end(*halves.recv));
  co_await runtime::sleep(std::chrono::milliseconds(50));
  auto server_echo = runtime::spawn(ex, echo_back(split_lane(*srv), "ok:"));
  std::string big(4 << 20, 'x');
  CO_ASSERT(co_await send_all(*halves.send, bytes(big)));
  CO_ASSERT(co_await halves.send->finish());
  auto got = co_await server_echo.join();
  CO_ASSERT(got);
  EXPECT_EQ(got->size(), big.size());
  auto answer = co_await reader.join();
  CO_ASSERT(answer);
  EXPECT_EQ(answer->size(), big.size() + 3);
}

TEST_F(TcpLaneTest, PendingReadDoesNotBlockWrites) { EXPECT_TRUE(run(read_does_not_block_write(server_tls, client_tls))); }

// A peer that vanishes (its connection reset) fails the lane: once a write or a read has
// failed, every later one in that direction fails too instead of waiting forever.
Task<void> reset_peer_fails_every_later_call(TlsSettingsPtr server, TlsSettingsPtr client) {
  auto tls = co_await tls_pair(server, client);
  auto cl = std::move(tls.client);
  auto srv = std::move(tls.server);
  CO_ASSERT(srv && cl);
  (*srv)->socket().set_option(asio::socket_base::linger(true, 0));
  (*srv)->socket().close();  // an abortive close: the client's side is reset
  co_await runtime::sleep(std::chrono::milliseconds(50));
  const auto limit = std::chrono::seconds(10);
  auto write_once = [](TlsStreamPtr s) -> Task<Result<void>> { co_return co_await write_all_tls(*s, bytes("ack")); };
  int failures = 0;
  for (int i = 0; i < 100 && failures < 3; ++i) {
    auto w = co_await runtime::with_deadline(limit, write_once(*cl));
    if (!w) {
      EXPECT_EQ(w.error().message.rfind("timed out after", 0), std::string::npos) << "write " << i << " hung";
      ++failures;
    }
  }
  EXPECT_EQ(failures, 3);
  auto read_once = [](TlsStreamPtr s) -> Task<Result<std::size_t>> {
    std::vector<std::uint8_t> buf(64);
    co_return co_await s->read_some(buf);
  };
  for (int i = 0; i < 2; ++i) {
    auto r = co_await runtime::with_deadline(limit, read_once(*cl));
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().message.rfind("timed out after", 0), std::string::npos) << "read " << i << " hung";
  }
}

TEST_F(TcpLaneTest, ResetPeerFailsEveryLaterReadAndWrite) {
  EXPECT_TRUE(run(reset_peer_fails_every_later_call(server_tls, client_tls)));
}

Task<void> chosen_suite(TlsSettingsPtr server, TlsSettingsPtr client, std::string want) {
  auto tls = co_await tls_pair(server, client);
  auto cl = std::move(tls.client);
  auto srv = std::move(tls.server);
  CO_ASSERT(srv && cl);
  EXPECT_EQ((*cl)->negotiated_suite(), want);
}

TEST_F(TcpLaneTest, SingleSuiteChoicesNegotiateOverTcp) {
  for (auto [choice, want] : {std::pair{CipherChoice::kAes256, "AES-256-GCM"},
                              std::pair{CipherChoice::kChaCha20, "CHACHA20-POLY1305"},
                              std::pair{CipherChoice::kAes128, "AES-128-GCM"}}) {
    set_cipher_choice(choice);
    auto s = TlsSettings::make(*peer_tls_server_config(listener_cert, dialer_cert.fingerprint));
    auto c = TlsSettings::make(*peer_tls_client_config(dialer_cert, listener_cert.fingerprint));
    ASSERT_TRUE(s && c);
    EXPECT_TRUE(run(chosen_suite(*s, *c, want)));
  }
  set_cipher_choice(CipherChoice::kAuto);
}

// ---- listener refusals ----

// Dials a lane and writes `raw` as its first application data, then finishes; yields what
// the listener sent back before closing (nothing, or an error).
Task<Result<std::string>> raw_lane(LaneDialRequest req, std::vector<std::uint8_t> raw) {
  auto s = co_await connect_lane_socket(std::move(req));
  if (!s) co_return std::unexpected(s.error());
  if (auto w = co_await write_all_tls(**s, raw); !w) co_return std::unexpected(w.error());
  if (auto f = co_await (*s)->finish(); !f) co_return std::unexpected(f.error());
  auto halves = split_lane(*s);
  co_return co_await read_to_end(*halves.recv);
}

TEST_F(TcpLaneTest, ListenerRefusalsPrintTheirLines) {
  auto ch = pairing_channels();
  auto ep = listen(ch.senders);
  auto good = encode_lane_preamble(kLaneKindBidi, 3, token);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> raw;
    std::string line;
    bool close_notify;  // the listener shuts TLS down cleanly
  };
  // The line of a preamble refused for `reason`.
  auto dropping = [](const std::string& reason) {
    return "[https] dropping an accepted connection: " + reason + " (stale dial from an earlier pairing attempt?)";
  };
  std::vector<Case> cases;
  cases.push_back({"short", std::vector<std::uint8_t>(good.begin(), good.begin() + 39),
                   "[https] accepted connection closed before its preamble; dropping", false});
  auto v = std::vector<std::uint8_t>(good.begin(), good.end());
  auto magic = v;
  magic[1] = 'X';
  cases.push_back({"magic", magic, dropping("bad preamble magic"), true});
  auto version = v;
  version[4] = 2;
  cases.push_back({"version", version, dropping("unsupported preamble version"), true});
  auto magic_version = version;
  magic_version[0] = 'Z';
  cases.push_back({"magic and version", magic_version, dropping("bad preamble magic"), true});
  auto stale = encode_lane_preamble(kLaneKindBidi, 3, make_token(99));
  cases.push_back({"stale token", std::vector<std::uint8_t>(stale.begin(), stale.end()),
                   dropping("preamble token mismatch"), true});
  for (auto& c : cases) {
    clear_log();
    auto r = run(raw_lane(lane_req(ep), c.raw));
    if (c.close_notify) {
      // A clean end of data: the listener sent close_notify before closing.
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(*r, "") << c.name;
    }
    EXPECT_TRUE(wait_for_log(c.line)) << c.name;
    EXPECT_EQ(logged().size(), 1u) << c.name;
  }
  // Nothing reached the queues.
  EXPECT_FALSE(ch.receivers.control.try_recv());
  EXPECT_FALSE(ch.receivers.bidi.try_recv());
  EXPECT_FALSE(ch.receivers.uni.try_recv());
}

Task<Result<TlsStreamPtr>> dial_kept(LaneDialRequest req) { co_return co_await dial_lane(std::move(req)); }

TEST_F(TcpLaneTest, UnknownKindIsUnidirectional) {
  auto ch = pairing_channels();
  auto ep = listen(ch.senders);
  auto req = lane_req(ep);
  req.kind = 7;
  auto lane = run(dial_kept(req));
  ASSERT_TRUE(lane) << lane.error().message;
  ASSERT_TRUE(run(write_all_tls(**lane, bytes("uni data"))));
  ASSERT_TRUE(run((*lane)->finish()));
  auto recv = run(ch.receivers.uni.recv());
  ASSERT_TRUE(recv);
  auto got = run(read_to_end(**recv));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "uni data");
}

TEST_F(TcpLaneTest, LiveDataLaneCap) {
  auto ch = pairing_channels();
  auto ep = listen(ch.senders);
  std::vector<TlsStreamPtr> dialed;
  std::vector<StreamPair> accepted;
  for (std::size_t i = 0; i < kLiveLaneCap; ++i) {
    auto req = lane_req(ep);
    req.index = static_cast<std::uint16_t>(i + 1);
    auto lane = run(dial_kept(req));
    ASSERT_TRUE(lane) << lane.error().message;
    dialed.push_back(*lane);
    auto p = run(ch.receivers.bidi.recv());
    ASSERT_TRUE(p);
    accepted.push_back(std::move(*p));
  }
  auto req = lane_req(ep);
  req.index = 65;
  auto over = run(dial_kept(req));
  ASSERT_TRUE(over);
  EXPECT_TRUE(wait_for_log("[https] at the live data-connection cap (64); dropping"));
  // The refused lane is shut down cleanly.
  auto h = split_lane(*over);
  auto end = run(read_to_end(*h.recv));
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, "");
  // One lane gone with both halves: the next is accepted.
  accepted.erase(accepted.begin());
  req.index = 66;
  auto next = run(dial_kept(req));
  ASSERT_TRUE(next);
  auto p = run(ch.receivers.bidi.recv());
  EXPECT_TRUE(p);
}

TEST_F(TcpLaneTest, ControlBeforeWaitingIsDeliveredAndLateControlRefused) {
  auto ch = pairing_channels();
  auto ep = listen(ch.senders);
  // Dial the control connection before anybody waits for it.
  auto conn = run(https_connect({}, ep, dialer_cert, listener_cert.fingerprint, token, false));
  ASSERT_TRUE(conn) << conn.error().message;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto listener = run(await_control_connection({}, dialer_cert.fingerprint, std::move(ch.receivers), true));
  ASSERT_TRUE(listener) << listener.error().message;
  EXPECT_TRUE((*listener)->peer_address().has_value());
  // The pairing phase is over: a second control connection is refused.
  auto late = run(https_connect({}, ep, dialer_cert, listener_cert.fingerprint, token, false));
  ASSERT_TRUE(late);
  EXPECT_TRUE(wait_for_log("[https] a control connection arrived after its pairing phase ended; dropping"));
}

TEST_F(TcpLaneTest, ControlNeverArrivedWhenEverySenderIsGone) {
  auto ch = pairing_channels();
  { auto drop = std::move(ch.senders); }
  auto r = run(await_control_connection({}, dialer_cert.fingerprint, std::move(ch.receivers), true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kControlNeverArrived);
}

// ---- end to end ----

struct Pair {
  std::shared_ptr<TcpLaneConn> dialer, listener;
};

Task<void> exercise(Pair p, bool counted) {
  auto ex = co_await asio::this_coro::executor;
  // Control stream: the dialer's first open_bi and the listener's first accept_bi.
  auto dctl = co_await p.dialer->open_bi_indexed();
  CO_ASSERT(dctl);
  EXPECT_EQ(dctl->slot, 0u);
  auto lctl = co_await p.listener->accept_bi();
  CO_ASSERT(lctl);
  auto echo = runtime::spawn(ex, echo_back(std::move(*lctl), "ctl:"));
  StreamPair dpair{std::move(dctl->send), std::move(dctl->recv)};
  auto heard = co_await say_and_hear(dpair, "catalog");
  CO_ASSERT(heard);
  EXPECT_EQ(*heard, "ctl:catalog");
  CO_ASSERT(co_await echo.join());

  // Data lanes in both kinds.
  for (int i = 0; i < 3; ++i) {
    auto lane = co_await p.dialer->open_bi_indexed();
    CO_ASSERT(lane);
    auto acc = co_await p.listener->accept_bi();
    CO_ASSERT(acc);
    auto e = runtime::spawn(ex, echo_back(std::move(*acc), "lane:"));
    StreamPair lp{std::move(lane->send), std::move(lane->recv)};
    auto h = co_await say_and_hear(lp, std::string(100000 + i, 'd'));
    CO_ASSERT(h);
    EXPECT_EQ(h->size(), 100005u + i);
    CO_ASSERT(co_await e.join());
  }
  auto uni = co_await p.dialer->open_uni();
  CO_ASSERT(uni);
  CO_ASSERT(co_await send_all(**uni, bytes("fec-less")));
  CO_ASSERT(co_await (*uni)->finish());
  auto ur = co_await p.listener->accept_uni();
  CO_ASSERT(ur);
  auto ug = co_await read_to_end(**ur);
  CO_ASSERT(ug);
  EXPECT_EQ(*ug, "fec-less");

  // Equal key material, the pinned fingerprints.
  EXPECT_EQ(p.dialer->export_sas_secret().value(), p.listener->export_sas_secret().value());
  EXPECT_FALSE(p.dialer->quic_connection());
  auto links = p.dialer->link_bytes();
  if (counted) {
    std::uint64_t total = 0;
    for (const auto& l : links) total += l.bytes;
    EXPECT_EQ(total, 3u * 100000 + 3);  // data lanes only; control and uni uncounted
  }
  EXPECT_TRUE(p.listener->link_bytes().empty());
}

TEST_F(TcpLaneTest, DirectEndToEndWithInterfaces) {
  auto ch = pairing_channels();
  auto ep = listen(ch.senders);
  std::vector<LaneInterface> ifs = {
      LaneInterface{std::nullopt, std::nullopt, asio::ip::make_address("127.0.0.1")},
      LaneInterface{std::nullopt, std::nullopt, asio::ip::make_address("127.0.0.2")},
      LaneInterface{std::nullopt, std::nullopt, asio::ip::make_address("127.0.0.1")},  // same label: one counter
      LaneInterface{std::nullopt, std::nullopt, asio::ip::make_address("::1")},  // other family: dialed unpinned
  };
  auto d = run(https_connect(ifs, ep, dialer_cert, listener_cert.fingerprint, token, false));
  ASSERT_TRUE(d) << d.error().message;
  auto l = run(await_control_connection(tasks, dialer_cert.fingerprint, std::move(ch.receivers), true));
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ((*d)->peer_fingerprint(), listener_cert.fingerprint);
  EXPECT_EQ((*l)->peer_fingerprint(), dialer_cert.fingerprint);
  EXPECT_EQ((*d)->subflow_count(), 4u);
  EXPECT_EQ((*l)->subflow_count(), 1u);
  auto links = (*d)->link_bytes();
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].label, "127.0.0.1");
  EXPECT_EQ(links[1].label, "127.0.0.2");
  EXPECT_EQ(links[2].label, "::1");
  EXPECT_TRUE(run(exercise(Pair{*d, *l}, true)));
  links = (*d)->link_bytes();
  EXPECT_GT(links[1].bytes, 0u);  // the round robin reached the second interface first

  // open_bi_on: named slot, and a slot past the list.
  auto on = run((*d)->open_bi_on(1));
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_EQ(on->slot, 1u);
  auto bad = run((*d)->open_bi_on(4));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "https: no bonded interface at slot 4");
}

TEST_F(TcpLaneTest, RoleRefusalsAndClosedMark) {
  auto joined = join();
  auto& d = joined.dialer;
  auto& l = joined.listener;
  ASSERT_TRUE(d);
  ASSERT_TRUE(l);
  EXPECT_FALSE((*l)->peer_address().has_value());
  // Listener: open_bi first takes the control stream, then refuses.
  EXPECT_TRUE(run((*l)->open_bi()));
  auto r1 = run((*l)->open_bi());
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().message, "https: open_bi is not supported on the listener (receiver) side");
  EXPECT_EQ(run((*l)->open_uni()).error().message, "https: open_uni is not supported on the listener (receiver) side");
  EXPECT_EQ(run((*l)->open_bi_on(0)).error().message,
            "https: open_bi_on is not supported on the listener (receiver) side");
  // Dialer: accept_bi takes the control stream once, then refuses; accept_uni always refuses.
  EXPECT_EQ(run((*d)->accept_uni()).error().message, "https: accept_uni is not supported on the dialer (sender) side");
  EXPECT_TRUE(run((*d)->accept_bi()));
  EXPECT_EQ(run((*d)->accept_bi()).error().message, "https: accept_bi is not supported on the dialer (sender) side");
  EXPECT_EQ(run((*d)->open_bi_on(0)).error().message, "https: no bonded interface at slot 0");
  // close only sets the mark; closed completes at once afterwards and lanes still open.
  (*d)->close(7, bytes("bye"));
  EXPECT_TRUE(run((*d)->closed()));
  auto lane = run((*d)->open_bi());
  EXPECT_TRUE(lane) << lane.error().message;
}

TEST_F(TcpLaneTest, WarmLanesAreTakenByOpens) {
  auto joined = join();
  auto& d = joined.dialer;
  auto& l = joined.listener;
  ASSERT_TRUE(d);
  ASSERT_TRUE(l);
  (*d)->prepare_lanes(5);
  // The lanes are up as soon as they are; the bound (30 s) only ends a wait that never would.
  for (int i = 0; i < 3000 && (*d)->warm_lanes() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ((*d)->warm_lanes(), 5u);
  (*d)->prepare_lanes(5);  // enough fresh lanes wait: nothing more is started
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ((*d)->warm_lanes(), 5u);
  // The control stream still comes first; the next open takes a warm lane.
  auto ctl = run((*d)->open_bi_indexed());
  ASSERT_TRUE(ctl);
  EXPECT_EQ((*d)->warm_lanes(), 5u);
  auto lane = run((*d)->open_bi_indexed());
  ASSERT_TRUE(lane) << lane.error().message;
  EXPECT_EQ((*d)->warm_lanes(), 4u);
  EXPECT_TRUE(run((*l)->accept_bi()));  // control
  auto acc = run((*l)->accept_bi());
  ASSERT_TRUE(acc);
  EXPECT_TRUE(run(send_all(*lane->send, bytes("warm"))));
  EXPECT_TRUE(run(lane->send->finish()));
  auto got = run(read_to_end(*acc->recv));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "warm");
}

TEST_F(TcpLaneTest, WrongPinIsRefusedWithThePinText) {
  auto ch = pairing_channels();
  auto ep = listen(ch.senders);
  auto other = generate_self_signed_cert();
  ASSERT_TRUE(other);
  auto r = run(https_connect({}, ep, dialer_cert, other->fingerprint, token, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "https tls: kavri: peer certificate fingerprint mismatch (pin failed)");
  // Uppercase and empty pins never match.
  std::string upper = listener_cert.fingerprint;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& pin : {upper, std::string()}) {
    auto u = run(https_connect({}, ep, dialer_cert, pin, token, false));
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message, "https tls: kavri: peer certificate fingerprint mismatch (pin failed)");
  }
  EXPECT_FALSE(ch.receivers.control.try_recv());
}

// ---- through the relay ----

TEST_F(TcpLaneTest, RelayEndToEnd) {
  auto relay = test::TcpRelay::start(rt.executor());
  ASSERT_TRUE(relay);
  auto ch = pairing_channels();
  std::vector<runtime::JoinHandle<void>> parks;
  for (int i = 0; i < 4; ++i) {
    parks.push_back(rt.spawn(relay_park_task((*relay)->endpoint(), server_tls, ch.senders, token)));
  }
  auto d = run(https_connect({}, (*relay)->endpoint(), dialer_cert, listener_cert.fingerprint, token, true));
  ASSERT_TRUE(d) << d.error().message;
  auto l = run(await_control_connection(parks, dialer_cert.fingerprint, std::move(ch.receivers), false));
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_FALSE((*d)->peer_address());
  EXPECT_EQ((*d)->subflow_count(), 1u);
  (*d)->prepare_lanes(8);  // relayed: no warm lanes
  EXPECT_EQ((*d)->warm_lanes(), 0u);
  EXPECT_EQ(run((*d)->open_bi_on(0)).error().message, "https: no bonded interface at slot 0");
  EXPECT_TRUE(run(exercise(Pair{*d, *l}, false)));
  EXPECT_GE((*relay)->pairs(), 5u);
}

TEST_F(TcpLaneTest, RelayWrongPinAndNoPartner) {
  auto relay = test::TcpRelay::start(rt.executor());
  ASSERT_TRUE(relay);
  auto ch = pairing_channels();
  auto park = rt.spawn(relay_park_task((*relay)->endpoint(), server_tls, ch.senders, token));
  auto other = generate_self_signed_cert();
  auto bad_cfg = TlsSettings::make(*peer_tls_client_config(dialer_cert, other->fingerprint));
  ASSERT_TRUE(bad_cfg);
  auto r = run(relay_dial_lane((*relay)->endpoint(), *bad_cfg, "kavri", token, kLaneKindBidi, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "https relay tls: kavri: peer certificate fingerprint mismatch (pin failed)");
  // Nobody parked under this token: the relay holds the connection until the deadline.
  auto lonely = run(relay_dial_lane((*relay)->endpoint(), client_tls, "kavri", make_token(42), kLaneKindBidi, 0,
                                    std::chrono::milliseconds(300)));
  ASSERT_FALSE(lonely);
  EXPECT_EQ(lonely.error().message, kRelayNoPartner);
  park.abort();
}

TEST_F(TcpLaneTest, RefusingRelayIsRetriedQuietly) {
  // A port that refuses connections while the test runs.
  const test::RefusedPort refused;
  const tcp::endpoint dead(asio::ip::make_address("127.0.0.1"), refused.port());
  auto ch = pairing_channels();
  auto park = rt.spawn(relay_park_task(dead, server_tls, ch.senders, token, kAcceptedDeadline,
                                       std::chrono::milliseconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(park.is_finished());
  EXPECT_TRUE(logged().empty());
  park.abort();
}

TEST_F(TcpLaneTest, DirectConnectFailureNamesTheTarget) {
  const test::RefusedPort refused;
  const tcp::endpoint dead(asio::ip::make_address("127.0.0.1"), refused.port());
  auto r = run(https_connect({}, dead, dialer_cert, listener_cert.fingerprint, token, false));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("https connect " + endpoint_text(dead) + ": ")) << r.error().message;
}

}  // namespace
}  // namespace kavri::transport
