// The dial: trust rule, header check, address order, staggered attempts, ws and wss against
// the test server, bearer decisions, 401/403 texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "kavri/signal/dial.hpp"
#include "kavri/signal/service_hosts.hpp"
#include "kavri/signal/state.hpp"
#include "kavri/signal/testing.hpp"
#include "kavri/support/signal_server.hpp"
#include "kavri/test/log_capture.hpp"
#include "task_step_clock.hpp"

using namespace kavri;
using namespace kavri::signal;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

namespace {

using test::take_log;

runtime::Task<std::optional<std::string>> provider_token() { co_return std::string("fresh-token"); }
runtime::Task<std::optional<std::string>> provider_none() { co_return std::nullopt; }
runtime::Task<std::optional<std::string>> provider_lf() { co_return std::string("bad\ntoken"); }

runtime::Task<Result<void>> dial_only(std::string url) {
  auto r = co_await signal_dial(url);
  if (!r) co_return fail(std::move(r.error()));
  co_return Result<void>{};
}

Result<void> dial(runtime::Runtime& rt, const std::string& url) { return rt.spawn(dial_only(url)).wait(); }

class DialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_signal_token(std::nullopt);
    set_signal_token_provider(nullptr);
    unsetenv("KAVRI_SIGNAL_TRUSTED_HOSTS");
  }
  void TearDown() override {
    set_signal_token(std::nullopt);
    set_signal_token_provider(nullptr);
    signal::testing::reset();
    unsetenv("KAVRI_SIGNAL_TRUSTED_HOSTS");
  }
  runtime::Runtime rt{2, 2};
  test::LogCapture log_capture;
};

support::SignalServerOptions at(const char* addr) {
  support::SignalServerOptions o;
  o.bind_address = addr;
  return o;
}

bool trusted(const char* url) {
  auto u = parse_signal_url(url);
  return u && is_trusted_signal_host(*u);
}

}  // namespace

TEST(Trust, RuleTable) {
  unsetenv("KAVRI_SIGNAL_TRUSTED_HOSTS");
  struct Case {
    const char* url;
    bool trusted;
  };
  std::string primary = kDefaultSignalUrl;
  std::string primary_ws = "ws://" + *primary_signal_host() + "/ws";
  std::string primary_upper = "wss://" + std::string("SIGNAL.KAVRI.APP") + "/ws";
  const Case cases[] = {
      {"ws://localhost:1234/ws", true},
      {"ws://LOCALHOST/ws", true},
      {"ws://127.0.0.1:9/ws", true},
      {"ws://127.255.3.4/ws", true},
      {"ws://[::1]:80/ws", true},
      {"ws://[0:0:0:0:0:0:0:1]/ws", true},
      {"wss://127.evil.example/ws", false},
      {"wss://localhost.evil.example/ws", false},
      {"wss://128.0.0.1/ws", false},
      {"wss://[::2]/ws", false},
      {primary.c_str(), true},
      {kAltSignalUrl, true},
      {primary_ws.c_str(), false},
      {primary_upper.c_str(), true},
      {"WSS://signal.kavri.app/ws", false},
      {"wss://xsignal.kavri.app/ws", false},
      {"wss://signal.kavri.app.evil/ws", false},
      {"wss://self.example/ws", false},
  };
  for (const auto& c : cases) EXPECT_EQ(trusted(c.url), c.trusted) << c.url;
}

TEST(Trust, EnvironmentList) {
  setenv("KAVRI_SIGNAL_TRUSTED_HOSTS", " One.Example ,,two.example\t,host.example:443,[::5],\xc2\xa0three.example", 1);
  EXPECT_EQ(trusted_signal_hosts(),
            (std::vector<std::string>{"one.example", "two.example", "host.example:443", "[::5]", "three.example"}));
  EXPECT_TRUE(trusted("wss://one.example/ws"));
  EXPECT_TRUE(trusted("wss://TWO.example:8443/ws"));
  EXPECT_TRUE(trusted("wss://three.example/ws"));
  EXPECT_FALSE(trusted("ws://one.example/ws"));
  EXPECT_FALSE(trusted("wss://host.example/ws"));
  EXPECT_FALSE(trusted("wss://[::5]/ws"));
  setenv("KAVRI_SIGNAL_TRUSTED_HOSTS", "\xff.example", 1);
  EXPECT_TRUE(trusted_signal_hosts().empty());
  unsetenv("KAVRI_SIGNAL_TRUSTED_HOSTS");
}

TEST(Trust, UrlParts) {
  auto u = parse_signal_url("wss://user:pw@[::1]:8443/ws?token=secret");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "[::1]");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->host_header, "[::1]:8443");
  EXPECT_EQ(u->target, "/ws?token=secret");
  EXPECT_EQ(u->display, "wss://[::1]:8443/ws");
  EXPECT_FALSE(parse_signal_url("not a url"));
  EXPECT_FALSE(parse_signal_url("mailto:x@y"));
  auto nohost = parse_signal_url("ws:///ws");
  ASSERT_FALSE(nohost);
  EXPECT_EQ(nohost.error().message, "bad url: no host");
}

TEST(Trust, BearerHeaderCheck) {
  EXPECT_TRUE(bearer_header_ok("Bearer abc\tdef\x80\xff"));
  EXPECT_TRUE(bearer_header_ok("Bearer "));
  EXPECT_FALSE(bearer_header_ok("Bearer a\nb"));
  EXPECT_FALSE(bearer_header_ok("Bearer a\rb"));
  EXPECT_FALSE(bearer_header_ok("Bearer a\x7f"));
  EXPECT_FALSE(bearer_header_ok(std::string("Bearer a\0b", 10)));
}

TEST(Dial, InterleavesFamilies) {
  auto a6 = tcp::endpoint(make_address("::1"), 1), b6 = tcp::endpoint(make_address("::2"), 1);
  auto a4 = tcp::endpoint(make_address("127.0.0.1"), 1), b4 = tcp::endpoint(make_address("127.0.0.2"), 1),
       c4 = tcp::endpoint(make_address("127.0.0.3"), 1);
  EXPECT_EQ(interleave_addresses({a4, b4, a6, c4, b6}), (std::vector<tcp::endpoint>{a6, a4, b6, b4, c4}));
  EXPECT_EQ(interleave_addresses({a4, b4}), (std::vector<tcp::endpoint>{a4, b4}));
}

TEST_F(DialTest, WsCarriesStoredTokenToLoopbackWithoutLogging) {
  auto server = support::SignalServer::start({}).value();
  set_signal_token(std::string("stored"));
  ASSERT_TRUE(dial(rt, server->url()));
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].authorization, "Bearer stored");
  EXPECT_EQ(reqs[0].target, "/ws");
  std::vector<std::string> names;
  for (auto& [k, v] : reqs[0].headers) names.push_back(k);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "Connection", "Host", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version", "Upgrade"}));
  EXPECT_TRUE(take_log().empty());
}

TEST_F(DialTest, ProviderTokenIsStoredAndSent) {
  auto server = support::SignalServer::start({}).value();
  set_signal_token(std::string("old"));
  set_signal_token_provider(provider_token);
  ASSERT_TRUE(dial(rt, server->url()));
  EXPECT_EQ(server->requests().back().authorization, "Bearer fresh-token");
  EXPECT_EQ(signal_token(), "fresh-token");

  set_signal_token_provider(provider_none);
  set_signal_token(std::string("kept"));
  ASSERT_TRUE(dial(rt, server->url()));
  EXPECT_EQ(server->requests().back().authorization, "Bearer kept");

  // A token that fails the header check: no header, but the provider's token is still stored.
  set_signal_token_provider(provider_lf);
  ASSERT_TRUE(dial(rt, server->url()));
  EXPECT_FALSE(server->requests().back().authorization);
  EXPECT_EQ(signal_token(), "bad\ntoken");

  set_signal_token_provider(nullptr);
  set_signal_token(std::nullopt);
  ASSERT_TRUE(dial(rt, server->url()));
  EXPECT_FALSE(server->requests().back().authorization);
  EXPECT_TRUE(take_log().empty());
}

TEST_F(DialTest, UntrustedHostGetsNoTokenAndOneRedactedLine) {
  auto server = support::SignalServer::start({}).value();
  set_signal_token(std::string("secret-token"));
  // "127.1" reaches 127.0.0.1 through the resolver but is no dotted-decimal loopback literal.
  auto url = fmt::format("ws://user:pw@127.1:{}/ws?k=secret", server->port());
  auto r = dial(rt, url);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(server->requests().back().authorization);
  EXPECT_EQ(server->requests().back().target, "/ws?k=secret");
  auto lines = take_log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], fmt::format("[signal] refusing to attach bearer token to untrusted or cleartext signal URL "
                                  "(ws://127.1:{}/ws): dialing without Authorization. Set "
                                  "KAVRI_SIGNAL_TRUSTED_HOSTS to allow a self-hosted wss:// server.",
                                  server->port()));
  // A registered provider counts as a possible token too; it is not called.
  set_signal_token(std::nullopt);
  set_signal_token_provider(provider_token);
  ASSERT_TRUE(dial(rt, url));
  EXPECT_EQ(take_log().size(), 1u);
  EXPECT_FALSE(signal_token());
}

TEST_F(DialTest, WssWithInjectedRoot) {
  support::SignalServerOptions o;
  o.tls = true;
  auto server = support::SignalServer::start(o).value();
  // Without the test root the built-in set does not know the server's issuer.
  auto bad = dial(rt, server->url());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("signal dial: ", 0), 0u);
  EXPECT_EQ(server->connections(), 0u);

  signal::testing::set_extra_root_certificates(server->root_pem());
  set_signal_token(std::string("t"));
  ASSERT_TRUE(dial(rt, server->url())) << server->url();
  EXPECT_EQ(server->requests().back().authorization, "Bearer t");
  auto by_name = dial(rt, fmt::format("wss://localhost:{}/ws", server->port()));
  // localhost may resolve to ::1 first, where nothing listens; the IPv4 attempt then wins.
  EXPECT_TRUE(by_name) << (by_name ? "" : by_name.error().message);
  EXPECT_GT(signal::testing::builtin_root_count(), 100u);
}

TEST_F(DialTest, RefusedUpgradeTexts) {
  for (unsigned status : {401u, 403u, 302u}) {
    support::SignalServerOptions o;
    o.reject_status = status;
    auto server = support::SignalServer::start(o).value();
    auto r = dial(rt, server->url());
    ASSERT_FALSE(r);
    if (status == 401) {
      EXPECT_EQ(r.error().message,
                "signal dial: 401 Unauthorized — your session expired or you are not signed in. Sign out and sign "
                "in again, then retry.");
      EXPECT_EQ(r.error().message.size(), 120u);
    } else if (status == 403) {
      EXPECT_EQ(r.error().message, "signal dial: HTTP error: 403 Forbidden");
    } else {
      EXPECT_EQ(r.error().message, "signal dial: HTTP error: 302 Found");  // redirects are not followed
    }
  }
}

TEST_F(DialTest, BadUrlsAndSchemes) {
  EXPECT_EQ(dial(rt, "::nonsense").error().message.rfind("signal dial: bad url: ", 0), 0u);
  EXPECT_EQ(dial(rt, "ws:///ws").error().message, "signal dial: bad url: no host");
  auto server = support::SignalServer::start({}).value();
  auto r = dial(rt, fmt::format("WSS://127.0.0.1:{}/ws", server->port()));
  EXPECT_EQ(r.error().message, "signal dial: URL error: URL scheme not supported");
  auto refused = dial(rt, "ws://127.0.0.1:1/ws");
  EXPECT_EQ(refused.error().message, "signal dial 127.0.0.1:1: Connection refused");
}

namespace {
using namespace std::chrono_literals;

runtime::Task<Result<std::string>> race(std::vector<tcp::endpoint> addrs, runtime::TaskClockPtr clock) {
  auto r = co_await race_attempts(std::move(addrs), "h", std::move(clock));
  if (!r) co_return fail(std::move(r.error()));
  co_return r->remote_endpoint().address().to_string();
}

// Waits (30 s at most) until the runtime runs no more tasks than `count`.
bool tasks_end_at(runtime::Runtime& rt, std::size_t count) {
  for (int i = 0; i < 3000 && rt.live_tasks() > count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return rt.live_tasks() == count;
}
}  // namespace

// The attempts start 250 ms apart on the dial's clock, a step clock here: each waits for its
// own instant, and the dial is still on before it.
TEST_F(DialTest, StaggeredAttemptsAcross127) {
  auto clock = std::make_shared<test::TaskStepClock>();
  // Two refused addresses, then a live one: the live one wins at 500 ms.
  auto live = support::SignalServer::start(at("127.0.0.3")).value();
  std::vector<tcp::endpoint> addrs = {tcp::endpoint(make_address("127.0.0.2"), 1),
                                      tcp::endpoint(make_address("127.0.0.4"), 1),
                                      tcp::endpoint(make_address("127.0.0.3"), live->port())};
  const auto idle = rt.live_tasks();
  const auto start = clock->now();
  auto dial = rt.spawn(race(addrs, clock));
  ASSERT_TRUE(clock->await_sleeper(start + 250ms, 30s)) << "the second attempt does not wait 250 ms";
  ASSERT_TRUE(clock->await_sleeper(start + 500ms, 30s)) << "the third attempt does not wait 500 ms";
  EXPECT_TRUE(clock->step_over(dial, start + 250ms));
  EXPECT_TRUE(clock->step_over(dial, start + 500ms));
  auto won = dial.wait();
  ASSERT_TRUE(won) << won.error().message;
  EXPECT_EQ(*won, "127.0.0.3");

  // Every attempt refused: the error is that of the last attempt to finish. The first one is
  // refused at once (only the dial and the waiting attempt run on), the second after its wait.
  ASSERT_TRUE(tasks_end_at(rt, idle));  // the first dial's tasks are all gone
  const auto again = clock->now();
  auto all_dial = rt.spawn(
      race({tcp::endpoint(make_address("127.0.0.2"), 1), tcp::endpoint(make_address("127.0.0.5"), 1)}, clock));
  ASSERT_TRUE(clock->await_sleeper(again + 250ms, 30s));
  ASSERT_TRUE(tasks_end_at(rt, idle + 2));
  EXPECT_TRUE(clock->step_over(all_dial, again + 250ms));
  auto all = all_dial.wait();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message, "signal dial 127.0.0.5:1: Connection refused");
  EXPECT_EQ(rt.spawn(race({}, clock)).wait().error().message, "signal dial: no address for h");
}

TEST_F(DialTest, LosingAttemptsAreAborted) {
  auto clock = std::make_shared<test::TaskStepClock>();
  auto first = support::SignalServer::start(at("127.0.0.6")).value();
  auto second = support::SignalServer::start(at("127.0.0.7")).value();
  std::vector<tcp::endpoint> addrs = {tcp::endpoint(make_address("127.0.0.6"), first->port()),
                                      tcp::endpoint(make_address("127.0.0.7"), second->port())};
  const auto before = rt.live_tasks();
  auto won = rt.spawn(race(addrs, clock)).wait();
  ASSERT_TRUE(won);
  EXPECT_EQ(*won, "127.0.0.6");
  // The second attempt waits for 250 ms on a clock that never moves: only its abort ends it.
  EXPECT_TRUE(tasks_end_at(rt, before));
  EXPECT_FALSE(second->wait_for_requests(1, std::chrono::milliseconds(50)));
}

TEST_F(DialTest, DroppedDialLeavesNoAttempt) {
  auto clock = std::make_shared<test::TaskStepClock>();
  std::vector<tcp::endpoint> addrs;
  for (int i = 0; i < 4; ++i) addrs.emplace_back(make_address("127.0.0.2"), 1);
  auto before = rt.live_tasks();
  const auto start = clock->now();
  auto h = rt.spawn(race(addrs, clock));
  // Dropped while its last attempts wait for their turn.
  ASSERT_TRUE(clock->await_sleeper(start + 750ms, 30s));
  h.abort();
  (void)h.wait();
  EXPECT_TRUE(tasks_end_at(rt, before));
}
