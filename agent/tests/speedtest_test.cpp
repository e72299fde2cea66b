// The speed test against the speed-test server double and an info double on loopback.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <kavri/agent/speedtest.hpp>
#include <kavri/test/fake_http.hpp>
#include <kavri/test/refused_port.hpp>
#include <kavri/test/scoped_env.hpp>
#include <kavri/test/speedtest_server.hpp>
#include <kavri/transport/quic_config.hpp>
#include <kavri/transport/tls.hpp>

#include "wait_until.hpp"

namespace kavri::agent {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using testing::SpeedServerOptions;
using testing::SpeedtestServer;
using Mode = SpeedServerOptions::Mode;
using namespace std::chrono_literals;

// Fills in the five limits these tests rely on, so a stalled step fails in two seconds instead of
// hanging the run. Limits not set here, such as download_grace, keep their defaults, and a test
// that needs a shorter one overrides it on the plane.
SpeedTimeouts quick_timeouts() {
  SpeedTimeouts t;
  t.connect = 2s;
  t.tls = 2s;
  t.status = 2s;
  t.ack_wait = 2s;
  t.ack = 2s;
  return t;
}

// Splits at the last colon, because an IPv6 host holds colons of its own. For "[::1]:4433" that
// colon is at index 5, so the host part is "[::1]" and the port text "4433". The host must be a
// literal address: make_address throws on a name.
tcp::endpoint ep_of(const std::string& host_port) {
  auto colon = host_port.rfind(':');
  std::string host = host_port.substr(0, colon);
  // make_address takes the bare form, so the brackets go: "[::1]" has five characters, and
  // substr(1, 3) leaves "::1".
  if (host.front() == '[') host = host.substr(1, host.size() - 2);
  return tcp::endpoint(make_address(host), static_cast<std::uint16_t>(std::stoi(host_port.substr(colon + 1))));
}

// A link tied to a local address alone, with the two other fields left empty. A std::nullopt link,
// by contrast, leaves the choice of local address to the system.
SpeedLink bound(const char* addr) { return BondInterface{std::nullopt, std::nullopt, make_address(addr)}; }

// The default empty link list is a case of its own, distinct from a list holding std::nullopt,
// though both end up with one counter. The streams are shared out over whatever links are given.
SpeedPlane tls_plane(const SpeedtestServer& s, std::uint64_t streams, std::vector<SpeedLink> links = {}) {
  SpeedPlane p;
  p.server = ep_of(s.tcp_endpoint());
  p.pin = s.pin();
  p.server_name = "kavri-cloud";
  p.streams = streams;
  p.links = std::move(links);
  p.timeouts = quick_timeouts();
  return p;
}

// Unlike the TLS plane, the pin travels inside the QUIC configuration, so it is not set on the
// plane itself. The default list holds one unbound link, which means one connection.
SpeedPlane quic_plane(const SpeedtestServer& s, std::vector<SpeedLink> links = {std::nullopt}) {
  SpeedPlane p;
  p.quic = true;
  p.server = ep_of(s.quic_endpoint());
  auto tls = transport::tls_client_config(s.pin(), kSpeedQuicAlpn);
  p.quic_config = transport::quic_config_from_tls(*tls, transport::quic_transport_config());
  p.links = std::move(links);
  p.timeouts = quick_timeouts();
  return p;
}

// Both planes, TLS first.
std::vector<bool> served_planes() { return {false, true}; }

// gtest builds a new fixture for each test, so the cancel flag starts out false. The runtime is
// the first member and is therefore destroyed last, after the state its tasks share; servers
// declared in a test body are gone before it too.
struct SpeedPhase : ::testing::Test {
  runtime::Runtime rt{4, 4};
  SpeedLivePtr live = std::make_shared<SpeedLive>();
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);

  // Blocks the test thread until the phase has ended, so a test that must act in the middle of a
  // phase has to spawn it directly, as CancelMidPhase does.
  Result<PhaseResult> phase(SpeedPlane p, std::uint64_t secs, bool upload) {
    return rt.spawn(run_speed_phase(std::move(p), secs, upload, live, cancel)).wait();
  }
};

// ---- wire ----

TEST(SpeedWire, HeaderBytesAreExact) {
  // The header is a four-byte big-endian length followed by the JSON text. The text for "down" and
  // 10 is 23 bytes long, which gives the prefix 0, 0, 0, 0x17; the "ping" text with a one-digit
  // number has 22.
  auto h = speedtest_header("down", 10);
  std::string json(h.begin() + 4, h.end());
  EXPECT_EQ(json, R"({"op":"down","secs":10})");
  EXPECT_EQ(std::vector<std::uint8_t>(h.begin(), h.begin() + 4), (std::vector<std::uint8_t>{0, 0, 0, 0x17}));
  auto p = speedtest_header("ping", 0);
  EXPECT_EQ(std::string(p.begin() + 4, p.end()), R"({"op":"ping","secs":0})");
  EXPECT_EQ(p[3], 22);
}

TEST(SpeedWire, RefusalReasons) {
  struct Case {
    std::string body;
    std::string reason;
  };
  // Well-formed JSON with a string reason, 612 bytes in all, so its length is what makes it fall
  // back to the generic reason.
  std::string long_obj = R"({"error":")" + std::string(600, 'x') + R"("})";
  // The body's own text is used just when it is a JSON object of acceptable length whose "error"
  // is a string. An empty body, broken or truncated JSON, an array and a number in that field all
  // give "refused".
  for (const auto& c : std::vector<Case>{{R"({"error":"server full"})", "server full"},
                                         {"", "refused"},
                                         {"not json", "refused"},
                                         {R"(["error"])", "refused"},
                                         {R"({"error":5})", "refused"},
                                         {R"({"error":"trunc)", "refused"},
                                         {long_obj, "refused"}}) {
    std::vector<std::uint8_t> b(c.body.begin(), c.body.end());
    EXPECT_EQ(refusal_reason(b), c.reason) << c.body.substr(0, 40);
  }
}

TEST(SpeedWire, PayloadIsTheFixedOutputStream) {
  auto p = speedtest_payload();
  // An assertion that stops the test, since the comparison below reads eight bytes without
  // checking the length itself.
  ASSERT_EQ(p.size(), 1048576u);
  // b3sum -l 32 of the label.
  const std::uint8_t head[8] = {0x9b, 0xf6, 0x96, 0x03, 0xa1, 0x46, 0xaa, 0xb2};
  EXPECT_TRUE(std::equal(head, head + 8, p.begin()));
  // Both calls must return a view of the same buffer: the payload is built once and shared, not
  // made anew for each caller.
  EXPECT_EQ(speedtest_payload().data(), p.data());
}

// The last argument asks for IPv6. The wanted family wins wherever it stands in the list, but it
// is a preference and not a filter: with only an IPv6 address to hand, the first case still gets
// it. Only an empty list is an error.
TEST(SpeedWire, ResolvedAddressChoice) {
  tcp::endpoint v6(make_address("::1"), 9), v4(make_address("127.0.0.1"), 9);
  EXPECT_EQ(*pick_resolved("h:9", {v6}, false), v6);
  EXPECT_EQ(*pick_resolved("h:9", {v6, v4}, false), v4);
  EXPECT_EQ(*pick_resolved("h:9", {v4, v6}, true), v6);
  EXPECT_EQ(pick_resolved("h:9", {}, false).error().message, "resolve h:9: no addresses");
}

// Literal addresses go through the same resolver as names, including the bracketed IPv6 form. The
// error repeats the text that was given, so a user can see which setting is wrong.
TEST_F(SpeedPhase, ResolvesLoopbackNamesAndRejectsBadText) {
  auto r = rt.spawn(resolve_endpoint("127.0.0.1:4433", {})).wait();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->port(), 4433);
  auto v6 = rt.spawn(resolve_endpoint("[::1]:5", {bound("::1")})).wait();
  ASSERT_TRUE(v6) << v6.error().message;
  EXPECT_TRUE(v6->address().is_v6());
  auto bad = rt.spawn(resolve_endpoint("no-port", {})).wait();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("resolve no-port: ")) << bad.error().message;
}

// Opens one stream on each plane by hand, without run_speed_phase, so that exactly two headers
// reach the server and can be compared byte for byte with speedtest_header.
TEST_F(SpeedPhase, ServerSeesByteExactHeadersOnBothPlanes) {
  SpeedtestServer srv(rt);
  auto plane = tls_plane(srv, 1);
  auto t = rt.spawn(open_tls_stream(plane.server, srv.pin(), "kavri-cloud", "ping", std::nullopt, 0,
                                    quick_timeouts()))
               .wait();
  ASSERT_TRUE(t) << t.error().message;
  auto q = quic_plane(srv);
  auto links = rt.spawn(connect_quic_links(q.server, q.quic_config, q.links, cancel, quick_timeouts())).wait();
  ASSERT_TRUE(links) << links.error().message;
  auto s = rt.spawn(open_quic_stream(links->conns.front().first, "up", 7)).wait();
  ASSERT_TRUE(s) << s.error().message;
  // The server works on the runtime's threads, so its record is polled and not read at once.
  ASSERT_TRUE(test::wait_until([&] { return srv.headers().size() == 2; }));
  auto hs = srv.headers();
  // Puts the TLS header first, as false sorts before true, so the checks do not depend on the
  // order in which the server recorded them.
  std::sort(hs.begin(), hs.end(), [](auto& a, auto& b) { return a.quic < b.quic; });
  EXPECT_EQ(hs[0].raw, speedtest_header("ping", 0));
  EXPECT_FALSE(hs[0].quic);
  EXPECT_EQ(hs[1].raw, speedtest_header("up", 7));
  EXPECT_TRUE(hs[1].quic);
  // Overwriting the result destroys the stream it held, so the stream is gone before its
  // connection is closed on the next line.
  s = Result<quic::BiStream>(std::unexpected(Error("dropped")));
  close_quic_links(*links);
  EXPECT_TRUE(test::wait_until([&] { return srv.done_closes() == 1; }));
}

TEST_F(SpeedPhase, WrongPinFailsTheHandshake) {
  SpeedtestServer srv(rt);
  // The pin has the right form, 64 hexadecimal digits, but belongs to another certificate. The TCP
  // connection succeeds and the failure comes from the handshake, hence the "tls: " prefix and not
  // "connect: ".
  auto t = rt.spawn(open_tls_stream(ep_of(srv.tcp_endpoint()), std::string(64, 'a'), "kavri-cloud", "ping",
                                    std::nullopt, 0, quick_timeouts()))
               .wait();
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().message.starts_with("tls: ")) << t.error().message;
}

// A link whose address family differs from the server's is skipped, not treated as a failure. It
// becomes an error only when no link is left.
TEST_F(SpeedPhase, QuicLinksSkipOtherFamiliesAndKeepIndices) {
  SpeedtestServer srv(rt);
  auto q = quic_plane(srv);
  auto none = rt.spawn(connect_quic_links(q.server, q.quic_config, {bound("::1")}, cancel, quick_timeouts())).wait();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no usable interface for this server");
  auto some = rt.spawn(connect_quic_links(q.server, q.quic_config, {bound("::1"), bound("127.0.0.2"), std::nullopt},
                                          cancel, quick_timeouts()))
                  .wait();
  ASSERT_TRUE(some) << some.error().message;
  ASSERT_EQ(some->conns.size(), 2u);
  // The second member of each pair is the link's position in the caller's list. Link 0 was
  // skipped, so the two connections carry 1 and 2; numbering them afresh would credit bytes to the
  // wrong link.
  EXPECT_EQ(some->conns[0].second, 1u);
  EXPECT_EQ(some->conns[1].second, 2u);
  close_quic_links(*some);
  // The flag is set before the call, so the connect step must notice a cancellation that is
  // already there.
  cancel->store(true);
  auto c = rt.spawn(connect_quic_links(q.server, q.quic_config, {std::nullopt}, cancel, quick_timeouts())).wait();
  EXPECT_EQ(c.error().message, "cancelled");
  EXPECT_TRUE(c.error().is(ErrorKind::kCancelled));
}

// ---- phases ----

TEST(SpeedSampler, WindowedRateWithAFakeClock) {
  // The short window of six samples is for the plain case; setting the flag, or passing 2 as the
  // second argument, moves it to sixteen.
  EXPECT_EQ(sampler_window(false, 1), 6u);
  EXPECT_EQ(sampler_window(true, 1), 16u);
  EXPECT_EQ(sampler_window(false, 2), 16u);
  // Times are passed in by hand, so the test needs no sleeping and its rates are exact.
  runtime::Clock::time_point t0{};
  RateWindow w(6);
  std::vector<std::optional<double>> got;
  // 1 MB every 100 ms: the span reaches 0.45 s at the sixth sample (0.5 s).
  for (int i = 0; i <= 8; ++i) got.push_back(w.add(t0 + i * 100ms, static_cast<std::uint64_t>(i) * 1'000'000));
  // With samples 0 to 4 the span is at most 0.4 s, below the minimum, so there is no rate yet.
  // Sample 5 makes it 5 MB over 0.5 s, or 10 MB/s.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(got[i]) << i;
  ASSERT_TRUE(got[5]);
  EXPECT_DOUBLE_EQ(*got[5], 10'000'000.0);
  EXPECT_DOUBLE_EQ(*got[8], 10'000'000.0);  // ring of six: the oldest is dropped
  // A burst raises the peak; a later stall lowers the current rate but not the peak.
  auto burst = w.add(t0 + 900ms, 20'000'000);
  // The ring now runs from 4 MB at 400 ms to 20 MB at 900 ms: 16 MB in 0.5 s, or 32 MB/s.
  ASSERT_TRUE(burst);
  EXPECT_DOUBLE_EQ(w.peak(), *burst);
  // No new bytes arrive, but the oldest sample moves on to 5 MB at 500 ms, so the rate falls to 15
  // MB in 0.5 s, or 30 MB/s, just under the peak.
  auto stall = w.add(t0 + 1000ms, 20'000'000);
  ASSERT_TRUE(stall);
  EXPECT_LT(*stall, w.peak());
  // Thirty samples are more than enough time for a window of sixteen, yet no bytes ever move. That
  // gives no rate at all, not a rate of zero, and the peak stays at 0.
  RateWindow flat(16);
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(flat.add(t0 + i * 100ms, 0));
  EXPECT_EQ(flat.peak(), 0.0);
  RateWindow up(16);  // 1.2 s minimum span: the twelfth interval
  for (int i = 0; i <= 12; ++i) {
    auto r = up.add(t0 + i * 100ms, static_cast<std::uint64_t>(i) * 1000);
    // The first rate comes at i = 12, when the span is 1.2 s, so a span equal to the minimum must
    // count.
    EXPECT_EQ(r.has_value(), i >= 12) << i;
  }
}

TEST_F(SpeedPhase, TlsDownloadAndUploadCountBytes) {
  SpeedtestServer srv(rt);
  auto d = phase(tls_plane(srv, 2), 1, false);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_GT(d->rate, 0);
  // Both streams run over the one default link, so they add to a single counter.
  ASSERT_EQ(d->per_link.size(), 1u);
  EXPECT_GT(d->per_link[0], 0);
  auto u = phase(tls_plane(srv, 2), 1, true);
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_GT(u->rate, 0);
  EXPECT_GT(srv.uploaded(), 0u);
}

// A refused stream does not fail the phase while others still carry data; the caller sees a normal
// result with no hint of the refusal.
TEST_F(SpeedPhase, OneRefusedStreamOfFourIsNotReported) {
  SpeedServerOptions o;
  o.refuse_data_streams = {1};
  SpeedtestServer srv(rt, o);
  auto d = phase(tls_plane(srv, 4), 1, false);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_GT(d->rate, 0);
}

// Only when no stream is accepted does the phase fail, and then it passes on the server's own
// words after "server refused: ".
TEST_F(SpeedPhase, EveryStreamRefusedGivesTheServersReason) {
  SpeedServerOptions o;
  o.mode = Mode::Refuse;
  o.refusal_body = R"({"error":"quota exceeded"})";
  SpeedtestServer srv(rt, o);
  auto d = phase(tls_plane(srv, 4), 1, false);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "server refused: quota exceeded");
  for (bool quic : served_planes()) {
    // The TLS plane was checked above with four streams, so only the QUIC pass does any work here.
    if (!quic) continue;
    auto q = phase(quic_plane(srv), 1, true);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().message, "server refused: quota exceeded");
  }
}

TEST_F(SpeedPhase, AllStreamsTimingOutAtTheStatusByte) {
  SpeedServerOptions o;
  o.mode = Mode::StallStatus;
  SpeedtestServer srv(rt, o);
  auto p = tls_plane(srv, 4);
  // Only the wait for the status byte is shortened; connecting and the handshake keep their two
  // seconds, so this is the limit that runs out.
  p.timeouts.status = 300ms;
  auto d = phase(p, 1, false);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "status: timeout");
  EXPECT_TRUE(d.error().is(ErrorKind::kTimedOut));
  // All four headers arrived, which shows that each stream got past the handshake before it
  // stalled, and that none was tried a second time.
  EXPECT_EQ(srv.headers().size(), 4u);
}

TEST_F(SpeedPhase, FiveTlsStreamsOverTwoLinks) {
  SpeedtestServer srv(rt);
  auto d = phase(tls_plane(srv, 5, {bound("127.0.0.1"), bound("127.0.0.2")}), 1, false);
  ASSERT_TRUE(d) << d.error().message;
  ASSERT_EQ(d->per_link.size(), 2u);
  EXPECT_GT(d->per_link[0], 0);
  EXPECT_GT(d->per_link[1], 0);
  std::map<std::string, int> by_peer;
  // Counts by the peer address the server saw, which proves that the sockets were really bound and
  // not merely labelled.
  for (const auto& h : srv.headers()) by_peer[h.local_peer]++;
  EXPECT_EQ(by_peer["127.0.0.1"], 3);
  EXPECT_EQ(by_peer["127.0.0.2"], 2);
}

TEST_F(SpeedPhase, BothPlanesOverIpv6Loopback) {
  SpeedServerOptions o;
  o.host = "::1";
  SpeedtestServer srv(rt, o);
  EXPECT_TRUE(srv.tcp_endpoint().starts_with("[::1]:"));
  auto links = rt.spawn(resolve_endpoint(srv.tcp_endpoint(), {std::nullopt})).wait();
  ASSERT_TRUE(links) << links.error().message;
  EXPECT_TRUE(links->address().is_v6());
  auto d = phase(tls_plane(srv, 2, {bound("::1")}), 1, false);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_GT(d->rate, 0);
  auto u = phase(quic_plane(srv), 1, true);
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_GT(u->rate, 0);
  // The peer address is recorded bare, without the brackets that the endpoint text carries.
  for (const auto& h : srv.headers()) EXPECT_EQ(h.local_peer, "::1");
}

TEST_F(SpeedPhase, EmptyLinkListGivesOneCounterAndUnboundStreams) {
  SpeedtestServer srv(rt);
  // An empty list still yields one entry in per_link, so callers can index the first element
  // without a special case.
  auto d = phase(tls_plane(srv, 3, {}), 1, false);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->per_link.size(), 1u);
}

TEST_F(SpeedPhase, EndlessDownloadStopsAfterTheGrace) {
  SpeedServerOptions o;
  o.endless_download = true;
  o.mode = Mode::Slow;
  SpeedtestServer srv(rt, o);
  auto p = tls_plane(srv, 1);
  // With one second of measuring, this makes two seconds the earliest moment at which the phase
  // may give up on the stream.
  p.timeouts.download_grace = 1s;
  // Taken before the phase starts, so connecting adds to the measured time and can never make the
  // lower bound fail.
  auto start = runtime::Clock::now();
  auto d = phase(p, 1, false);
  ASSERT_TRUE(d) << d.error().message;
  // The server never ends the stream: the worker read on until the deadline and its grace.
  EXPECT_GE(runtime::Clock::now() - start, 2s);
  EXPECT_GT(d->rate, 0);
}

// The upload rate comes from the server's acknowledgements, not from bytes handed to the socket.
// The server did receive data here, yet the rate is zero, and the phase still counts as a success.
TEST_F(SpeedPhase, UploadWithoutAcknowledgementsMeasuresZero) {
  SpeedServerOptions o;
  o.send_acks = false;
  SpeedtestServer srv(rt, o);
  auto u = phase(tls_plane(srv, 2, {bound("127.0.0.1"), std::nullopt}), 1, true);
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(u->rate, 0.0);
  for (double r : u->per_link) EXPECT_EQ(r, 0.0);
  EXPECT_GT(srv.uploaded(), 0u);
}

TEST_F(SpeedPhase, AcknowledgementCountersCountOnlyIncreases) {
  SpeedServerOptions o;
  // The counter goes to 100, drops to 50 and then reaches 300. The drop is ignored and the last
  // step adds 200 to the highest value so far, for a total of 300; measuring from 50 would add 250
  // and give 350.
  o.ack_script = {100, 50, 300};
  SpeedtestServer srv(rt, o);
  for (bool quic : served_planes()) {
    auto u = phase(quic ? quic_plane(srv) : tls_plane(srv, 1), 1, true);
    ASSERT_TRUE(u) << u.error().message;
    ASSERT_EQ(u->per_link.size(), 1u);
    // Counted bytes 300 over min(elapsed, secs) = 1 s.
    EXPECT_DOUBLE_EQ(u->per_link[0], 300.0) << quic;
  }
}

TEST_F(SpeedPhase, QuicPhasesMeasureAndCloseWithDone) {
  SpeedtestServer srv(rt);
  auto d = phase(quic_plane(srv), 1, false);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_GT(d->rate, 0);
  auto u = phase(quic_plane(srv), 1, true);
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_GT(u->rate, 0);
  // Each phase opens its own connection and closes it with the "done" code, so two phases make two
  // such closes.
  EXPECT_TRUE(test::wait_until([&] { return srv.done_closes() == 2; }));
}

TEST_F(SpeedPhase, CancelMidPhase) {
  SpeedtestServer srv(rt);
  for (bool quic : served_planes()) {
    // The flag is shared by both passes and the first one leaves it set.
    cancel->store(false);
    // Count the headers before the phase starts: its header may arrive before the next line runs.
    std::size_t seen = srv.headers().size();
    // Spawned directly because phase() would block. Twenty seconds is far longer than the test
    // needs, so the phase cannot end by itself before the flag is set.
    auto h = rt.spawn(run_speed_phase(quic ? quic_plane(srv) : tls_plane(srv, 2), 20, false, live, cancel));
    ASSERT_TRUE(test::wait_until([&] { return srv.headers().size() > seen; }, 20s));
    cancel->store(true);
    auto r = h.wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "cancelled");
    EXPECT_TRUE(r.error().is(ErrorKind::kCancelled));
  }
  // Only the QUIC pass adds to this count, and it shows that a cancelled phase still closes its
  // connection properly.
  if (served_planes().size() == 2) {
    EXPECT_TRUE(test::wait_until([&] { return srv.done_closes() == 1; }));
  }
}

TEST_F(SpeedPhase, SetPhaseResetsTheLiveRate) {
  // A leftover rate from the previous phase, which must not show up as the speed of the next one.
  live->v.live_rate = 5;
  set_phase(*live, SpeedtestPhase::Upload);
  EXPECT_EQ(live->v.phase, SpeedtestPhase::Upload);
  EXPECT_EQ(live->v.live_rate, 0.0);
}

// ---- the run ----

TEST(SpeedDriver, BaseUrlAndItsScheme) {
  // The second argument overrides the first when it holds usable text. Spaces around it and
  // trailing slashes are removed; a blank value, or one that is not valid UTF-8 such as the two
  // bytes below, counts as not set.
  EXPECT_EQ(speedtest_base_url("https://a.example//", std::nullopt), "https://a.example");
  EXPECT_EQ(speedtest_base_url("https://a.example", std::string_view("   ")), "https://a.example");
  EXPECT_EQ(speedtest_base_url("https://a", std::string_view("  https://b.example/ ")), "https://b.example");
  EXPECT_EQ(speedtest_base_url("https://a", std::string_view("\xff\xfe")), "https://a");
  // HTTPS is allowed to any host, plain HTTP only to loopback.
  EXPECT_TRUE(speedtest_url_allowed("https://x.example"));
  EXPECT_TRUE(speedtest_url_allowed("http://127.0.0.1:8080"));
  EXPECT_TRUE(speedtest_url_allowed("http://[::1]:80"));
  EXPECT_TRUE(speedtest_url_allowed("http://localhost"));
  EXPECT_FALSE(speedtest_url_allowed("http://x.example"));
  // The host must match as a whole: a check on the start of the text would let this name pass as
  // loopback.
  EXPECT_FALSE(speedtest_url_allowed("http://127.0.0.1.example"));
  EXPECT_FALSE(speedtest_url_allowed("ftp://x"));
  EXPECT_FALSE(speedtest_url_allowed(""));
}

TEST(SpeedDriver, InfoReplyAndClientLocation) {
  // A null field counts as absent and an unknown one is ignored. Only "enabled" is required, but a
  // field that is present with the wrong type makes the whole reply fail.
  auto i = parse_speedtest_info(R"({"enabled":true,"name":null,"quic":"h:1","extra":3,"clientCity":"Oslo"})");
  ASSERT_TRUE(i) << i.error().message;
  EXPECT_FALSE(i->name);
  EXPECT_EQ(i->quic, "h:1");
  // City and country are joined with a comma only when both are there; either one stands alone
  // without it.
  EXPECT_EQ(client_location(*i), "Oslo");
  i->client_country = "Norway";
  EXPECT_EQ(client_location(*i), "Oslo, Norway");
  i->client_city.reset();
  EXPECT_EQ(client_location(*i), "Norway");
  auto missing = parse_speedtest_info(R"({"name":"x"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `enabled`");
  EXPECT_FALSE(parse_speedtest_info("[]"));
  EXPECT_FALSE(parse_speedtest_info(R"({"enabled":true,"quic":5})"));
}

// Adds an HTTP double that answers the info and echo requests. The test thread changes the reply
// fields between runs, while no request is under way, since the handler reads them on the
// runtime's threads.
struct SpeedRun : SpeedPhase {
  // The info double: the reply is `info` with the server's endpoints filled in.
  nlohmann::json info;
  int status = 200;
  // Called inside the info request before the reply goes out, which lets a test act at exactly
  // that point of a run.
  std::function<void()> on_info;
  // Atomic because the handler counts on a runtime thread while the test thread reads it.
  std::atomic<int> info_requests{0};
  std::string echo_body = "203.0.113.7";
  // Declared after the members its handler reads through this, so it is built after them and
  // destroyed before them.
  testing::TestServer http{rt, [this](const testing::SeenRequest& r) -> std::optional<std::string> {
                             if (r.target == "/echo") return testing::reply(200, echo_body);
                             if (r.target != "/storage/speedtest-info") return testing::reply(404, "");
                             ++info_requests;
                             if (on_info) on_info();
                             return testing::reply(status, info.dump(), "Content-Type: application/json\r\n");
                           }};
  SpeedtestOptions opts() {
    SpeedtestOptions o;
    o.address_echo_url = http.url("/echo");
    o.timeouts = quick_timeouts();
    // Replaces the lookup of real interfaces. Any requested address that is not loopback is
    // dropped, as if the machine had no such interface, so results do not depend on the host.
    o.interfaces = [](const std::vector<IpAddress>& addrs) {
      std::vector<BondInterface> out;
      for (const auto& a : addrs)
        if (a.is_loopback()) out.push_back({std::nullopt, std::nullopt, a});
      return out;
    };
    return o;
  }
  std::string base() {
    // The address without its final slash, which is the form the run reports back as the server.
    auto u = http.url("/");
    return u.substr(0, u.size() - 1);
  }
  Result<SpeedtestResult> run(SpeedtestParams p) {
    // The added slash makes each run that uses this default also go through the trimming of the
    // base URL.
    if (p.server.empty()) p.server = base() + "/";
    return rt.spawn(run_server_speedtest(p, live, cancel, opts())).wait();
  }
  void serve(const SpeedtestServer& s) {
    // Replaces the whole reply, so fields added or erased by an earlier case do not carry over. It
    // has no name and no clientIp, which leads to the fallbacks for both.
    info = {{"enabled", true}, {"quic", s.quic_endpoint()}, {"tcp", s.tcp_endpoint()}, {"certSha256", s.pin()}};
  }
  // A run over HTTPS of `seconds` (by default the shortest that measures).
  static SpeedtestParams https_run(std::uint64_t seconds = 1) {
    SpeedtestParams p;
    p.https = true;
    p.seconds = seconds;
    return p;
  }
};

TEST_F(SpeedRun, InfoFailures) {
  SpeedtestServer srv(rt);
  struct Case {
    std::function<void(SpeedRun&)> set;
    bool https;
    std::string error;
  };
  std::vector<Case> cases{
      {[](SpeedRun& f) { f.info["enabled"] = false; }, false, "this server has no speedtest service"},
      {[](SpeedRun& f) { f.info.erase("certSha256"); }, true, "speedtest-info: no certificate pin"},
      {[](SpeedRun& f) { f.info.erase("enabled"); }, false, "speedtest-info: missing field `enabled`"},
      {[](SpeedRun& f) { f.status = 503; }, false, "speedtest-info: HTTP 503"},
      {[](SpeedRun& f) { f.info.erase("tcp"); }, true, "server does not offer an HTTPS speedtest plane"},
      {[](SpeedRun& f) { f.info.erase("quic"); }, false, "server does not offer a QUIC speedtest plane"},
  };
  // Each pass starts from a complete reply with status 200 and breaks one thing. The https flag
  // matters: a missing "tcp" is an error only for an HTTPS run, a missing "quic" only for a QUIC
  // one.
  for (auto& c : cases) {
    serve(srv);
    status = 200;
    c.set(*this);
    SpeedtestParams p;
    p.https = c.https;
    auto r = run(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  SpeedtestParams plain;
  plain.server = "http://speed.example";
  auto r = run(plain);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("speedtest-info: ")) << r.error().message;
  EXPECT_EQ(info_requests.load(), static_cast<int>(cases.size()));  // the plain-http server was never asked
}

TEST_F(SpeedRun, FullRunsOnBothPlanes) {
  SpeedtestServer srv(rt);
  for (bool quic : served_planes()) {
    bool https = !quic;
    serve(srv);
    // The name must come back exactly as sent, angle brackets included, with no escaping along the
    // way.
    info["name"] = "Test <server>";
    info["clientIp"] = "198.51.100.4";
    info["clientCity"] = "Oslo";
    info["serverLocation"] = "Helsinki";
    SpeedtestParams p;
    p.https = https;
    p.streams = 3;
    p.seconds = 1;
    auto r = run(p);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->server, "Test <server>");
    EXPECT_EQ(r->my_address, "198.51.100.4");
    EXPECT_EQ(r->client_location, "Oslo");
    EXPECT_EQ(r->server_location, "Helsinki");
    // The stream count applies to HTTPS only; over QUIC the run reports one, although three were
    // asked for.
    EXPECT_EQ(r->streams, https ? 3u : 1u);
    EXPECT_EQ(r->seconds, 1u);
    EXPECT_FALSE(r->multiconnect);
    EXPECT_TRUE(r->links.empty());
    EXPECT_GT(r->download, 0);
    EXPECT_GT(r->upload, 0);
    ASSERT_TRUE(r->ping);
    EXPECT_GE(*r->ping, 0);
    EXPECT_EQ(r->https, https);
  }
}

TEST_F(SpeedRun, MulticonnectOverTwoLoopbackLinks) {
  SpeedtestServer srv(rt);
  serve(srv);
  SpeedtestParams p = https_run();
  p.streams = 1;
  p.multiconnect = true;
  // The third address is dropped by the interface lookup, so two links remain. The single stream
  // asked for is raised to two so that each link carries one.
  p.local_addresses = {make_address("127.0.0.1"), make_address("127.0.0.2"), make_address("192.0.2.1")};
  auto r = run(p);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->multiconnect);
  EXPECT_EQ(r->streams, 2u);
  ASSERT_EQ(r->links.size(), 2u);
  EXPECT_EQ(r->links[0].label, "127.0.0.1");
  EXPECT_EQ(r->links[1].label, "127.0.0.2");
  EXPECT_GT(r->links[1].download, 0);
  // No interface matches: one default link, no breakdown.
  p.local_addresses = {make_address("192.0.2.1")};
  auto one = run(p);
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_FALSE(one->multiconnect);
  EXPECT_TRUE(one->links.empty());
  // The address came from the echo double: the reply had no clientIp.
  EXPECT_EQ(one->my_address, "203.0.113.7");
  EXPECT_FALSE(one->client_location);
  // With no name in the reply, the base URL is reported in its place.
  EXPECT_EQ(one->server, base());
}

// The echoed text is kept only if all of it is an address. A bad answer leaves my_address empty
// and does not fail the run.
TEST_F(SpeedRun, EchoAnswersThatAreNoAddressAreDropped) {
  SpeedtestServer srv(rt);
  serve(srv);
  for (std::string body : {std::string(64, '1'), std::string("=HYPERLINK(\"x\")"), std::string("  ")}) {
    echo_body = body;
    auto r = run(https_run());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->my_address) << body;
  }
  // The same rule holds for clientIp, even though this value begins with a valid address. The echo
  // double still answers with blanks from the last pass, so it cannot fill the gap.
  info["clientIp"] = "1.2.3.4,=cmd";
  auto r = run(https_run());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->my_address);
}

TEST_F(SpeedRun, CandidatesAndTheAlternate) {
  SpeedtestServer srv(rt);
  // A port that refuses connections while the test runs.
  const test::RefusedPort refused;
  const std::string dead = refused.text();
  SpeedtestParams p = https_run();
  serve(srv);
  // The primary endpoint refuses and the alternate works, so the run must move on to the second
  // candidate.
  info["tcp"] = dead;
  info["tcpAlt"] = srv.tcp_endpoint();
  auto second = run(p);
  ASSERT_TRUE(second) << second.error().message;
  info["tcpAlt"] = dead;
  auto none = run(p);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message.starts_with("connect: ")) << none.error().message;
  // The hint about blocked ports is added only after the last candidate has failed.
  EXPECT_TRUE(none.error().message.ends_with(" \u2014 this network may be blocking the speedtest ports"));
  {
    test::ScopedEnv alt("KAVRI_SPEEDTEST_FORCE_ALT", "1");
    info["tcp"] = srv.tcp_endpoint();
    info["tcpAlt"] = dead;
    EXPECT_FALSE(run(p));  // only the dead alternate is tried
    info.erase("tcpAlt");
    EXPECT_TRUE(run(p));  // a lone primary is still tried
  }
  {
    // Only "1" turns the override on. With "true" the working primary is still used, so the dead
    // alternate does no harm.
    test::ScopedEnv alt("KAVRI_SPEEDTEST_FORCE_ALT", "true");
    info["tcpAlt"] = dead;
    EXPECT_TRUE(run(p));
  }
}

TEST_F(SpeedRun, UrlFromTheEnvironment) {
  SpeedtestServer srv(rt);
  serve(srv);
  std::string env = "  " + base() + "/ ";
  test::ScopedEnv url("KAVRI_SPEEDTEST_URL", env.c_str());
  SpeedtestParams p = https_run();
  // Set to a different server so that run() does not fill in the default; a successful run then
  // proves that the environment wins over the parameter.
  p.server = "https://unused.example";
  auto r = run(p);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->server, base());
}

TEST_F(SpeedRun, TaskPublishesSuccessFailureAndCancel) {
  SpeedtestServer srv(rt);
  serve(srv);
  auto history = std::make_shared<SpeedHistory>();
  int repaints = 0;
  SpeedtestParams p = https_run();
  // Needed because the task is spawned directly and run() is not there to fill it in.
  p.server = base();
  rt.spawn(server_speedtest_task(p, live, cancel, history, [&] { ++repaints; }, opts())).wait();
  auto v = live->snapshot();
  EXPECT_EQ(v.phase, SpeedtestPhase::Done);
  ASSERT_EQ(history->runs.size(), 1u);
  EXPECT_EQ(v.download, history->runs[0].download);
  // A failure: phase 6 with its text; the history is unchanged.
  info["enabled"] = false;
  rt.spawn(server_speedtest_task(p, live, cancel, history, [&] { ++repaints; }, opts())).wait();
  v = live->snapshot();
  EXPECT_EQ(v.phase, SpeedtestPhase::Error);
  EXPECT_EQ(v.error, "this server has no speedtest service");
  EXPECT_EQ(history->runs.size(), 1u);
  // Cancelled while the info request is under way: idle, no error, no entry.
  serve(srv);
  on_info = [this] { cancel->store(true); };
  rt.spawn(server_speedtest_task(p, live, cancel, history, [&] { ++repaints; }, opts())).wait();
  v = live->snapshot();
  EXPECT_EQ(v.phase, SpeedtestPhase::Idle);
  // The previous run left its error text in the same live state, so this also shows that a new run
  // clears it.
  EXPECT_FALSE(v.error);
  EXPECT_EQ(history->runs.size(), 1u);
  // One repaint per task, whether it ended in success, failure or cancellation.
  EXPECT_EQ(repaints, 3);
  // A new run clears the flag and goes to the front.
  on_info = nullptr;
  rt.spawn(server_speedtest_task(p, live, cancel, history, [&] { ++repaints; }, opts())).wait();
  ASSERT_EQ(history->runs.size(), 2u);
  EXPECT_GE(history->runs[0].time_ms, history->runs[1].time_ms);
}

TEST_F(SpeedRun, StreamsAndSecondsAreClamped) {
  SpeedtestServer srv(rt);
  serve(srv);
  // Zero seconds and zero streams would leave nothing to measure, so both are raised to one, and
  // the result reports the values used, not those asked for.
  SpeedtestParams p = https_run(0);
  p.streams = 0;
  auto r = run(p);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->streams, 1u);
  EXPECT_EQ(r->seconds, 1u);
}

}  // namespace
}  // namespace kavri::agent
