// The plain rules of session control: the transfer options, the rate meter, the code reset,
// TURN credentials (checked against openssl's own HMAC), the API base and its token-host rule,
// IP parsing and the location answer, and the request channels' refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include <kavri/test/scoped_env.hpp>

#include <kavri/agent/catalog_refusal.hpp>

#include "i18n/i18n.hpp"
#include "session/address_lookup.hpp"
#include "session/session_control.hpp"
#include "session/session_words.hpp"
#include "session/stop_texts.hpp"
#include "session/turn_env.hpp"

using namespace kavri;
using namespace kavri::gui;
using kavri::test::ScopedEnv;

namespace {

// The limit is in bytes per second, Mbit/s times 1'000'000 divided by 8, so 0.5 gives 62'500.
// Negative values and NaN give 0 like zero itself, and values too large for the type give its
// maximum; a plain cast of such a double to an integer would be undefined behaviour.
TEST(TransferOptions, RateLimitFromMbps) {
  struct Row {
    double mbps;
    std::uint64_t want;
  };
  // NaN has a row of its own because every ordered comparison with it is false, so a check such as
  // `mbps <= 0` alone would let it through.
  const Row rows[] = {
      {8, 1'000'000},
      {0, 0},
      {-3, 0},
      {0.5, 62'500},
      {std::nan(""), 0},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::uint64_t>::max()},
      {1e300, std::numeric_limits<std::uint64_t>::max()},
      {-std::numeric_limits<double>::infinity(), 0},
  };
  for (const auto& r : rows) EXPECT_EQ(rate_limit_from_mbps(r.mbps), r.want) << r.mbps;
}

TEST(TransferOptions, LocalAddressesKeepOnlyAddressTexts) {
  auto a = parse_local_addrs({"192.168.1.7", "fe80::1", "eth0", " 10.0.0.1", "2001:db8::2", ""});
  // The order of the input is kept, and the interface name and the empty text drop out too. This
  // has to be an ASSERT, since the lines below index three entries.
  ASSERT_EQ(a.size(), 3u);  // no trimming: " 10.0.0.1" is left out
  EXPECT_EQ(a[0].to_string(), "192.168.1.7");
  EXPECT_EQ(a[1].to_string(), "fe80::1");
  EXPECT_EQ(a[2].to_string(), "2001:db8::2");
}

TEST(TransferOptions, FieldsFromSettingsAndRole) {
  SettingsState s;
  s.relay = true;
  s.no_fallback = true;
  s.multiconnect = true;
  s.force_turn = true;
  s.allow_fanout = true;
  s.transport = TransportChoice::Https;
  s.bandwidth_mbps = 8;
  s.selected_ifaces = {"127.0.0.1"};
  // Only `sending` is named here; the role's other two fields keep their defaults, and `lan` is
  // read back as false below.
  auto o = build_transfer_options(s, {.sending = true}, {{"turn:a", "u", "p"}});
  EXPECT_EQ(o.iface_addrs.size(), 1u);
  ASSERT_EQ(o.turn_servers.size(), 1u);
  ASSERT_TRUE(o.connect_window);
  EXPECT_EQ(*o.connect_window, std::chrono::seconds(600));
  EXPECT_EQ(o.rate_limit, 1'000'000u);
  EXPECT_TRUE(o.relay && o.no_fallback && o.multiconnect && o.force_turn && o.fanout);
  EXPECT_FALSE(o.lan);
  EXPECT_FALSE(o.mobile);
  // The transport leaves the settings as a plain number: the Https choice has to arrive as 2.
  EXPECT_EQ(o.transport, 2);

  // Fan-out only when sending a plain session with the setting on.
  struct Row {
    bool sending, offer, lan, setting, fanout;
  };
  // The first row is the one combination that fans out. Each later row flips a single input of it
  // (sending, offer, lan, setting), so a failure points at the condition that was lost.
  const Row rows[] = {{true, false, false, true, true},   {false, false, false, true, false},
                      {true, true, false, true, false},   {true, false, true, true, false},
                      {true, false, false, false, false}};
  for (const auto& r : rows) {
    // `s` still has relay, force_turn and the other switches on from above, so the first row also
    // shows that none of them holds fan-out back.
    s.allow_fanout = r.setting;
    auto x = build_transfer_options(s, {r.sending, r.offer, r.lan}, {});
    EXPECT_EQ(x.fanout, r.fanout) << r.sending << r.offer << r.lan << r.setting;
    EXPECT_EQ(x.lan, r.lan);
  }
  auto c = clone_transfer_options(o);
  EXPECT_EQ(c.turn_servers[0].url, "turn:a");
  EXPECT_EQ(c.rate_limit, o.rate_limit);
}

// Both length and position count: "t#" needs a reset with nothing after the mark, while "#t", just
// as long, does not. The 30-character code without a mark shows that length alone decides nothing.
TEST(CodeReset, OnlyRoomCodesLongerThanOneByte) {
  EXPECT_TRUE(needs_code_reset("t#abc"));
  EXPECT_TRUE(needs_code_reset("t#"));
  EXPECT_FALSE(needs_code_reset("t"));
  EXPECT_FALSE(needs_code_reset(""));
  EXPECT_FALSE(needs_code_reset("ABCDEFGHIJKLMNOPQRSTUVWXYZ2345"));
  EXPECT_FALSE(needs_code_reset("#t"));
}

using S = agent::SessionStatus;
using namespace std::chrono_literals;

TEST(RateMeter, FirstSecondThenMeasureThenSmooth) {
  RateMeter m;
  // Times are made up from a fixed start instead of read from the clock, so the windows and rates
  // below come out exact on a machine of any speed.
  const auto t0 = SessionClock::time_point{} + 1000s;
  // The arguments after the status are the total size, the bytes done and the time. The total is
  // no cap on the bytes: it stays 100 here while the count runs to 4000.
  rate_meter_step(m, S::Connected, 100, 0, t0);
  ASSERT_TRUE(m.start);
  EXPECT_EQ(m.smoothed_bps, 0);
  rate_meter_step(m, S::Connected, 100, 500, t0 + 500ms);
  EXPECT_EQ(m.smoothed_bps, 0);  // nothing a second old yet
  rate_meter_step(m, S::Connected, 100, 1000, t0 + 1s);
  EXPECT_DOUBLE_EQ(m.smoothed_bps, 1000);  // the first measurement is taken as is
  // The oldest sample is still the one at t0, so the rate is taken over both seconds and not as
  // 3000 B over the last one. The smoothed value becomes 400 + 800 = 1200.
  rate_meter_step(m, S::Connected, 100, 4000, t0 + 2s);
  // rate over the window: 4000 B / 2 s = 2000; 20 % towards it.
  EXPECT_DOUBLE_EQ(m.smoothed_bps, 0.2 * 2000 + 0.8 * 1000);
}

TEST(RateMeter, SlidingWindowKeepsTenSecondsButAtLeastTwo) {
  RateMeter m;
  const auto t0 = SessionClock::time_point{} + 1000s;
  // One step a second for 30 seconds. At the end the samples from t0 + 20 s to t0 + 30 s are left,
  // which makes 11: the one exactly ten seconds old still belongs to the window.
  for (int i = 0; i <= 30; ++i) rate_meter_step(m, S::Connected, 1, static_cast<std::uint64_t>(i) * 100, t0 + i * 1s);
  ASSERT_FALSE(m.samples.empty());
  EXPECT_LE(t0 + 30s - m.samples.front().first, 10s);
  EXPECT_EQ(m.samples.size(), 11u);
  RateMeter g;
  rate_meter_step(g, S::Connected, 1, 0, t0);
  // Dropping the sample that is 60 s old would leave a single one, and a rate needs two points.
  rate_meter_step(g, S::Connected, 1, 10, t0 + 60s);  // a long gap: both stay
  EXPECT_EQ(g.samples.size(), 2u);
}

TEST(RateMeter, FreezesTheAverageWhenTheSessionEnds) {
  RateMeter m;
  const auto t0 = SessionClock::time_point{} + 1000s;
  rate_meter_step(m, S::Connected, 1, 1000, t0);
  rate_meter_step(m, S::Connected, 1, 6000, t0 + 5s);
  // The average covers only what moved since the first connected step: (11000 - 1000) B over 10 s
  // is 1000 B/s. The bytes already there at the start are not counted.
  rate_meter_step(m, S::Error, 1, 11000, t0 + 10s);
  EXPECT_TRUE(m.finished);
  EXPECT_DOUBLE_EQ(m.elapsed_secs, 10);
  EXPECT_DOUBLE_EQ(m.average_bps, 1000);
  // Were this step still counted, the average would rise to (99999 - 1000) / 20, about 4950 B/s.
  rate_meter_step(m, S::Disconnected, 1, 99999, t0 + 20s);  // frozen
  EXPECT_DOUBLE_EQ(m.average_bps, 1000);
  // The finished figures outlast a new connecting phase, so they stay readable until a connected
  // step clears them.
  rate_meter_step(m, S::Connecting, 1, 99999, t0 + 21s);  // nothing changes
  EXPECT_TRUE(m.finished);
  rate_meter_step(m, S::Connected, 0, 0, t0 + 22s);  // connected without a size: cleared
  EXPECT_FALSE(m.start);
  EXPECT_FALSE(m.finished);
  EXPECT_EQ(m.smoothed_bps, 0);
}

// The HMAC that openssl's command line computes for the same key and text.
std::string openssl_hmac_base64(const std::string& key, const std::string& text) {
  // `printf '%s'` adds no newline, which would change the HMAC. `-binary` hands base64 the raw
  // digest, because openssl prints hex text by default.
  std::string cmd = "printf '%s' '" + text + "' | openssl dgst -sha1 -hmac '" + key + "' -binary | base64";
  FILE* p = ::popen(cmd.c_str(), "r");
  // An empty result cannot pass for a match, since the caller also expects a credential of 28
  // characters.
  if (!p) return {};
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The user name is the expiry time in decimal, one hour after `now`, and the credential is the
// base64 of the HMAC-SHA1 of that name under the secret. For 1'700'000'000 the name is
// "1700003600".
TEST(TurnCredentials, MatchOpensslAndHaveTheirForm) {
  struct Row {
    std::string secret;
    std::int64_t now;
  };
  // The last time lies beyond the signed 32-bit range, so a narrower integer on the way would show
  // up in the user name.
  const Row rows[] = {{"test-shared-secret", 1'700'000'000}, {"k", 0}, {"a much longer secret value 0123456789", 4'102'444'800}};
  for (const auto& r : rows) {
    auto c = turn_credentials_from_secret(r.secret, r.now);
    EXPECT_EQ(c.username, std::to_string(r.now + 3600));
    // A SHA-1 digest has 20 bytes: six groups of three and two bytes over, which is seven base64
    // groups of four characters, the last one padded with a single '='.
    EXPECT_EQ(c.credential.size(), 28u);
    EXPECT_EQ(c.credential.back(), '=');
    EXPECT_EQ(c.credential, openssl_hmac_base64(r.secret, c.username)) << r.secret;
  }
  // Before the epoch the expiry is 3600.
  EXPECT_EQ(turn_credentials_from_secret("k", -5).username, "3600");
  // Surrounding spaces of the secret do not change the credential.
  EXPECT_EQ(turn_credentials_from_secret("  k \t", 7).credential, turn_credentials_from_secret("k", 7).credential);
}

TEST(TurnServers, ListAndCredentialChoice) {
  const std::int64_t now = 1'700'000'000;
  TurnEnv e;
  // The commas cut this into five pieces. Each is trimmed and the blank ones are dropped, which
  // leaves two servers in the order given.
  e.url = "  turn:one:3478 , ,   ,turn:two:3478?transport=tcp,";
  e.user = " user ";
  e.pass = "pass ";
  auto l = turn_servers_from(e, now);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].url, "turn:one:3478");
  EXPECT_EQ(l[1].url, "turn:two:3478?transport=tcp");
  EXPECT_EQ(l[0].username, " user ");  // taken unchanged
  EXPECT_EQ(l[1].credential, "pass ");

  e.secret = "   ";  // only spaces: the fixed values stay
  EXPECT_EQ(turn_servers_from(e, now)[0].username, " user ");

  e.secret = " s3cret ";  // a usable secret wins over user and password
  auto t = turn_servers_from(e, now);
  EXPECT_EQ(t[0].username, std::to_string(now + 3600));
  // The key is the secret without its surrounding spaces, unlike user and password, whose spaces
  // stay.
  EXPECT_EQ(t[0].credential, openssl_hmac_base64("s3cret", t[0].username));
  // One credential pair serves the whole list, as both entries are derived from the same secret
  // and the same time.
  EXPECT_EQ(t[1].credential, t[0].credential);

  // A server without any credentials is still listed, with both fields empty.
  TurnEnv none;
  none.url = "turn:x";
  auto n = turn_servers_from(none, now);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].username, "");
  EXPECT_EQ(n[0].credential, "");

  // A usable secret does not make an entry by itself: without a URL the list is empty.
  TurnEnv blank;
  blank.url = " \t ";
  blank.secret = "s";
  EXPECT_TRUE(turn_servers_from(blank, now).empty());
  EXPECT_TRUE(turn_servers_from(TurnEnv{}, now).empty());
}

// The second call sees the URL that was changed after the first one, so no value may be cached
// between calls.
TEST(TurnServers, FromTheEnvironmentEveryTime) {
  ScopedEnv url("KAVRI_TURN_URL", "turn:127.0.0.1:3478");
  ScopedEnv secret("KAVRI_TURN_SECRET", nullptr);
  ScopedEnv user("KAVRI_TURN_USER", "alice");
  // The bytes 0xff and 0xfe never occur in UTF-8. One unreadable variable does not void the
  // others: the user name set beside it is still taken.
  ScopedEnv pass("KAVRI_TURN_PASS", "\xff\xfe");  // not UTF-8: treated as unset
  auto l = turn_servers_from_env();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].username, "alice");
  EXPECT_EQ(l[0].credential, "");
  {
    // 0xc3 opens a two-byte sequence and its second byte is absent. An unreadable URL counts as
    // none, so no server is listed at all.
    ScopedEnv bad_url("KAVRI_TURN_URL", "turn:\xc3");  // truncated sequence
    EXPECT_TRUE(turn_servers_from_env().empty());
  }
}

// ws becomes http, wss becomes https, and a closing "/ws" is cut off. A loopback host passes with
// either scheme; another host passes only over wss, and only when it is in the list or built in.
TEST(ApiBase, TokenHostRule) {
  const std::vector<std::string> trusted = {"signal.example.org", "other.example"};
  struct Row {
    const char* url;
    std::optional<std::string> base;
  };
  const Row rows[] = {
      {"ws://localhost:8080/ws", "http://localhost:8080"},
      {"  wss://127.0.0.1/ws/ ", "https://127.0.0.1"},
      {"ws://[::1]:9000/ws", "http://[::1]:9000"},
      {"ws://127.9.9.9/ws", "http://127.9.9.9"},
      {"ws://10.0.0.5/ws", std::nullopt},                         // plain ws, not loopback
      {"ws://signal.example.org/ws", std::nullopt},               // trusted, but not over TLS
      {"wss://signal.example.org/ws", "https://signal.example.org"},
      {"wss://user@signal.example.org:8443/x/ws", "https://user@signal.example.org:8443/x"},
      {"wss://evil.example/ws", std::nullopt},
      {"wss://signal.kavri.app/ws", "https://signal.kavri.app"},   // built in
      {"wss://signal-alt.kavri.app/ws", "https://signal-alt.kavri.app"},
      {"WSS://signal.kavri.app/ws", std::nullopt},                // upper-case scheme: no host
      {"https://signal.kavri.app", std::nullopt},
      {"wss://localhost.evil.example/ws", std::nullopt},
      {"wss://127.0.0.1.evil.example/ws", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(api_base_for(r.url, trusted), r.base) << r.url;
}

TEST(ApiBase, TrustedHostsFromTheEnvironment) {
  // Entries are trimmed and matched without regard to case, and the empty one between the two
  // commas lets no further host in.
  ScopedEnv hosts("KAVRI_SIGNAL_TRUSTED_HOSTS", " Signal.Example.ORG ,, other.example");
  EXPECT_EQ(api_base_from_signal_url("wss://signal.example.org/ws"), "https://signal.example.org");
  EXPECT_EQ(api_base_from_signal_url("wss://other.example/ws"), "https://other.example");
  EXPECT_EQ(api_base_from_signal_url("wss://third.example/ws"), std::nullopt);
}

TEST(AddressLookup, IpParsingAndTheQuery) {
  EXPECT_EQ(parse_ip_text("203.0.113.9"), "203.0.113.9");
  // The answer is the address written anew in lower case, not the text that came in.
  EXPECT_EQ(parse_ip_text("2001:DB8::1"), "2001:db8::1");
  // The whole text has to be an address: a space, a newline, a zone or a tail after a valid
  // address refuses it, and nothing is cut off to make it fit.
  for (const char* bad : {"", " 203.0.113.9", "203.0.113.9\n", "203.0.113", "1.2.3.4&x=y", "evil.example",
                          "fe80::1%eth0", "<html>", "1.2.3.4/../admin", "::ffff:1.2.3.4#"})
    EXPECT_EQ(parse_ip_text(bad), std::nullopt) << bad;
  // The colons of an IPv6 address are percent-encoded for the query, while the dots of an IPv4
  // address can stand as they are.
  EXPECT_EQ(geo_url("https://h", "2001:db8::1"), "https://h/geo?ip=2001%3Adb8%3A%3A1");
  EXPECT_EQ(geo_url("https://h", "198.51.100.2"), "https://h/geo?ip=198.51.100.2");
  // The address is checked before the URL is built, so text with an '&' cannot add a parameter of
  // its own.
  EXPECT_EQ(geo_url("https://h", "1.2.3.4&admin=1"), std::nullopt);
}

TEST(AddressLookup, PlaceFromTheAnswer) {
  struct Row {
    const char* body;
    std::optional<std::string> place;
  };
  // The country is the part that must be there. A city of the wrong type is treated as absent and
  // the country stands alone, but a null or absent country gives no place even when the city is
  // good.
  const Row rows[] = {
      {R"({"city":"Lyon","country":"France"})", "Lyon, France"},
      {R"({"country":"France"})", "France"},
      {R"({"city":"Lyon"})", std::nullopt},
      {R"({"city":7,"country":"France"})", "France"},
      {R"({"city":"Lyon","country":null})", std::nullopt},
      {R"(["France"])", std::nullopt},
      {"<html>error</html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(place_from_geo_body(r.body), r.place) << r.body;
}

TEST(Requests, RefusedRequestsSayWhy) {
  std::optional<runtime::Sender<agent::FileRequest>> none;
  auto r = request_file_download(none, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(request_refusal(r), RequestRefusal::NoSession);

  auto [tx, rx] = runtime::bounded_channel<agent::FileRequest>(2);
  std::optional<runtime::Sender<agent::FileRequest>> s(std::move(tx));
  EXPECT_TRUE(request_file_download(s, 4));
  EXPECT_TRUE(request_file_download(s, 9));
  // The channel holds two requests, so the third is refused on the spot instead of waiting for
  // room.
  auto full = request_file_download(s, 5);  // the session has not taken the first two
  ASSERT_FALSE(full);
  EXPECT_EQ(request_refusal(full), RequestRefusal::QueueFull);
  // Requests come out in the order they went in. Taking one also frees a place, so the refusal
  // further down cannot be due to a full queue.
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->indices, std::vector<std::uint64_t>{4});
  {
    // `rx` itself would live to the end of the test. Moving it into this block destroys the
    // receiver at the closing brace, which is what the next request meets.
    auto gone = std::move(rx);
  }
  auto ended = request_file_download(s, 5);
  ASSERT_FALSE(ended);
  EXPECT_EQ(request_refusal(ended), RequestRefusal::SessionEnded);
  EXPECT_FALSE(request_refusal_text(RequestRefusal::SessionEnded).empty());
}

}  // namespace

// ---- What the window says of the session's path ---------------------------------------------

namespace {

using S = agent::SessionStatus;
using namespace std::chrono_literals;

PathInputs receiving(S status, std::uint64_t done, std::uint64_t total, bool in_flight = true, bool paused = false) {
  PathInputs in;
  in.status = status;
  in.receiving = true;
  // The last two numbers are a tenth of the first two: 40 of 100 gives {40, 100, 4, 10}, the block
  // that the paused-file test compares with.
  in.block = {done, total, done / 10, total / 10};
  in.file_in_flight = in_flight;
  in.paused_row = paused;
  return in;
}

}  // namespace

// A file in flight that stands still for the stall time reads as a path being rebuilt; the
// next byte ends that. Before: the window said "Connected" at 0 with no word.
TEST(PathWatch, AFileThatStopsMovingReadsAsReconnectingUntilItMovesAgain) {
  PathWatch w;
  const auto t0 = SessionClock::now();
  path_watch_step(w, receiving(S::Connected, 40, 100), t0);
  EXPECT_FALSE(w.reconnecting);
  // Seeing 40 again does not restart the wait. The time runs from the step that first saw this
  // count, so the next step, exactly kStallWordAfter later, already reads as a stall.
  path_watch_step(w, receiving(S::Connected, 40, 100), t0 + kStallWordAfter - 1ms);
  EXPECT_FALSE(w.reconnecting) << "just below the stall time";
  path_watch_step(w, receiving(S::Connected, 40, 100), t0 + kStallWordAfter);
  EXPECT_TRUE(w.reconnecting);
  path_watch_step(w, receiving(S::Connected, 41, 100), t0 + kStallWordAfter + 1ms);
  EXPECT_FALSE(w.reconnecting) << "a byte moved";
  // Every byte in (the whole-file check runs), no file in flight, a paused file, or the
  // sending side: no stall word, however long it stands.
  const PathInputs still[] = {receiving(S::Connected, 100, 100), receiving(S::Connected, 40, 100, false),
                              receiving(S::Connected, 40, 100, false, true),
                              [] {
                                // `receiving()` builds only the receiving side, so the sending
                                // case starts from the same stalled file and flips that one field.
                                auto in = receiving(S::Connected, 40, 100);
                                in.receiving = false;
                                return in;
                              }()};
  for (const auto& in : still) {
    // Each case gets a fresh watch: the first step starts its wait and the second comes ten stall
    // times later, so a wrong stall word would be certain to show.
    PathWatch v;
    path_watch_step(v, in, t0);
    path_watch_step(v, in, t0 + 10 * kStallWordAfter);
    EXPECT_FALSE(v.reconnecting) << in.block.done << " in flight " << in.file_in_flight << " receiving " << in.receiving;
  }
}

// Connecting again after a connection is the engine rebuilding the path; connecting before
// any connection is not, nor a host that delivered and waits for the next receiver.
TEST(PathWatch, ConnectingAgainAfterAConnectionIsReconnecting) {
  // The same time is used for every step, so no stall can build up and the status changes alone
  // decide.
  const auto t = SessionClock::now();
  PathWatch first;
  path_watch_step(first, receiving(S::Connecting, 0, 0), t);
  EXPECT_FALSE(first.reconnecting);
  EXPECT_FALSE(first.was_connected);
  path_watch_step(first, receiving(S::Connected, 0, 0), t);
  // The watch remembers the connected step before this one; the same status gave no reconnecting
  // word at the start.
  path_watch_step(first, receiving(S::Connecting, 40, 100), t);
  EXPECT_TRUE(first.reconnecting);
  path_watch_step(first, receiving(S::Error, 40, 100), t);
  EXPECT_FALSE(first.reconnecting) << "an ended session rebuilds nothing";

  PathWatch host;
  PathInputs in;
  in.status = S::Connected;
  path_watch_step(host, in, t);
  in.status = S::Connecting;
  in.delivered = true;
  path_watch_step(host, in, t);
  EXPECT_FALSE(host.reconnecting);
  // Status and history are unchanged from the step before, so `delivered` alone decides between
  // waiting for a receiver and rebuilding a path.
  in.delivered = false;
  path_watch_step(host, in, t);
  EXPECT_TRUE(host.reconnecting);
}

// A paused row with no file in flight is a paused session; the block of the file last moving
// is kept for it after the session set its counters aside.
TEST(PathWatch, APausedFileKeepsItsLastBlock) {
  const auto t = SessionClock::now();
  PathWatch w;
  path_watch_step(w, receiving(S::Connected, 40, 100), t);
  // The counters are back at zero here. Storing them as they come would wipe the 40 of 100 that
  // the paused row still has to show.
  path_watch_step(w, receiving(S::Connected, 0, 0, false, true), t);
  EXPECT_TRUE(w.paused);
  ASSERT_TRUE(w.last_block);
  EXPECT_EQ(*w.last_block, (ProgressBlock{40, 100, 4, 10}));
  // The paused row is still set, but a file in flight outranks it.
  path_watch_step(w, receiving(S::Connected, 5, 50, true, true), t);
  EXPECT_FALSE(w.paused) << "another file is in flight";
}

TEST(SessionWords, OwnCodeRefusalCatalogRefusalsAndLinkNames) {
  EXPECT_TRUE(own_code_refusal(
      "aborted receive: the security code (SAS) was not confirmed — if the two codes differ, a man-in-the-middle is "
      "relaying your transfer"));
  // Mentioning the SAS is not enough to count as the own refusal.
  EXPECT_FALSE(own_code_refusal("connection lost: SAS not confirmed"));
  EXPECT_FALSE(own_code_refusal(""));

  struct Row {
    std::string text;
    std::optional<RefusalWords> want;
  };
  // The start of the engine's text picks the key and the rest becomes the detail. A control
  // character in a file name has a key of its own, apart from other bad names, and a refusal
  // without a known start gets the general key and no detail.
  const Row rows[] = {
      {std::string(agent::kRefusedFileName) + "a\nb.txt", RefusalWords{"error.bad_catalog_control", "a\nb.txt"}},
      {std::string(agent::kRefusedFileName) + "..", RefusalWords{"error.bad_catalog_name", ".."}},
      {std::string(agent::kRefusedFolderPath) + "x//y", RefusalWords{"error.bad_catalog_path", "x//y"}},
      {"bad catalog (empty dirs)", RefusalWords{"error.bad_catalog", ""}},
      {"peer went away", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(catalog_refusal_words(r.text), r.want) << r.text;

  // Two link names have words of their own; other names, such as interfaces and addresses, are
  // shown unchanged.
  EXPECT_EQ(link_words("direct-upgrade"), tr("status.link_direct_upgrade"));
  EXPECT_EQ(link_words("subflow0"), tr("status.link_first"));
  EXPECT_EQ(link_words("eth0"), "eth0");
  EXPECT_EQ(link_words("192.168.1.5"), "192.168.1.5");
}

// The engine names the entry at fault, so the window can say why the list was refused.
TEST(SessionWords, TheEngineNamesWhyACatalogIsRefused) {
  // 10 bytes fit in one chunk of 1 MiB, so size and chunk count agree and an entry is refused only
  // for what a case changes on purpose.
  auto file = [](std::string name, std::string rel = "") {
    core::FileManifest m;
    m.name = std::move(name);
    m.rel_path = std::move(rel);
    m.size = 10;
    m.chunk_size = 1 << 20;
    m.chunk_count = 1;
    return m;
  };
  core::Catalog ok;
  ok.files = {file("a.txt"), file("b.txt", "dir/b.txt")};
  EXPECT_FALSE(agent::catalog_refusal(ok));
  // Each case starts again from the accepted catalog, so exactly one entry is at fault and its
  // name must be the one reported.
  core::Catalog c = ok;
  c.files.push_back(file("line\nbreak.txt"));
  EXPECT_EQ(agent::catalog_refusal(c), std::string(agent::kRefusedFileName) + "line\nbreak.txt");
  // This ties the two sides together: the engine's real text goes through the window's lookup, so
  // a change of wording that the lookup does not follow fails here.
  EXPECT_EQ(catalog_refusal_words(*agent::catalog_refusal(c))->key, "error.bad_catalog_control");
  c = ok;
  c.files.push_back(file("c.txt", "../c.txt"));
  EXPECT_EQ(agent::catalog_refusal(c), std::string(agent::kRefusedFolderPath) + "../c.txt");
  c = ok;
  c.files.push_back(file("d.txt"));
  // Seven chunks contradict a size of 10 bytes. The name itself is fine, so the entry is reported
  // as malformed.
  c.files.back().chunk_count = 7;
  EXPECT_EQ(agent::catalog_refusal(c), "bad catalog: malformed entry: d.txt");
}

TEST(StopWindowRules, ASessionThatNeverConnectedAsksWhetherToStopWaiting) {
  // The title is returned as a key, while body and confirm are finished texts and are therefore
  // compared with `tr()`.
  const auto waiting = stop_window_texts(0, false, false, true);
  EXPECT_EQ(waiting.title_key, "activity.stop_wait_title");
  EXPECT_EQ(waiting.body, tr("activity.stop_wait_body"));
  EXPECT_EQ(waiting.confirm, tr("activity.stop_wait_confirm"));
  EXPECT_EQ(stop_window_texts(0, true, false, false).body, tr("activity.stop_body"));
  // The last flag is set as in the waiting case, yet with 2 as the first argument and the second
  // flag set the ordinary title comes back.
  EXPECT_EQ(stop_window_texts(2, true, false, true).title_key, "activity.stop_title") << "the queue is still said";
}
