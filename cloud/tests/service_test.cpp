// The cloud client against the cloud service double on loopback: lanes and transport labels,
// the calls and their exact requests, refusals, the token's transport check and the busy
// back-off on a clock the test moves.
#include <gtest/gtest.h>

#include <kavri/test/step_clock.hpp>

#include <atomic>
#include <mutex>
#include <vector>

#include <kavri/cloud/client.hpp>
#include <kavri/cloud/ops.hpp>
#include <kavri/cloud/request.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/runtime/task_clock.hpp>
#include <kavri/test/cloud_service.hpp>
#include <kavri/test/refused_port.hpp>

namespace kavri::cloud {
namespace {

using namespace std::chrono_literals;
using test::CloudReply;
using test::CloudRule;
using test::CloudService;

// A clock whose sleeps end at once, moving its time to their end; it keeps every wait.
class StepClock final : public runtime::TaskClock {
 public:
  TimePoint now() const override {
    std::lock_guard lk(m_);
    return t_;
  }
  // Runs to its end without suspending, so a whole retry sequence finishes in real time close to
  // zero while now() shows the time it would have taken.
  runtime::Task<void> sleep_until(TimePoint t) override {
    {
      std::lock_guard lk(m_);
      // The wait is measured from the time before the move below; taken after it, a wait into the
      // future would be recorded as zero.
      waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - t_));
      // A deadline already past is still recorded above, but it must not turn the clock back.
      if (t > t_) t_ = t;
    }
    co_return;
  }
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard lk(m_);
    return waits_;
  }

 private:
  mutable std::mutex m_;
  TimePoint t_ = TimePoint{} + 1h;
  std::vector<std::chrono::milliseconds> waits_;
};

// Sets the URL alone: the method stays at the request type's default, which busy_rule's GET rule
// matches, and the sign-in token comes from the client's token source.
http::Request get(std::string url) {
  http::Request r;
  r.url = std::move(url);
  return r;
}

class CloudServiceTest : public ::testing::Test {
 protected:
  // A skip or a fatal failure here keeps the test body from running, so the bodies use service_
  // without checking it for null.
  void SetUp() override {
    if (auto why = CloudService::missing()) GTEST_SKIP() << *why;
    auto s = CloudService::start();
    ASSERT_TRUE(s) << s.error().message;
    service_ = std::move(*s);
  }

  // Builds a fresh client on each call, with no transport label yet. The double's root certificate
  // goes into the HTTP client so that its TLS connection verifies, and the token source counts
  // into the fixture's token_calls_, which all clients of one test share.
  CloudClient client(HttpMode mode = HttpMode::kHttp1) {
    CloudClient c;
    c.base_url = service_->base_url();
    c.http_mode = mode;
    c.http = build_cloud_http_client(mode, service_->root_pem());
    // This lambda is a coroutine, so its body reads the captured this through the closure object.
    // The closure must therefore outlive the tasks it returns, and the fixture must outlive both.
    c.token_source = [this]() -> runtime::Task<Result<std::string>> {
      token_calls_.fetch_add(1);
      co_return service_->token();
    };
    return c;
  }

  // Blocks the test thread until the task ends. There are two layers of result: the outer one,
  // checked here, says whether the task ran to completion; the inner T is the call's own outcome,
  // which is left to the test. A refused call thus passes the check here and comes back as an
  // error.
  template <class T>
  T run(runtime::Task<T> t) {
    auto r = rt_.spawn(std::move(t)).wait();
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  runtime::Runtime rt_{2, 2};
  std::unique_ptr<CloudService> service_;
  // Atomic because the token source runs in tasks on the runtime while the test reads the count
  // from its own thread.
  std::atomic<int> token_calls_{0};
};

TEST_F(CloudServiceTest, TransportLabelsOfEachLane) {
  // The label is what the client reports and served is the version the double saw, so a label that
  // merely echoed the chosen mode would not be enough. The automatic lane has no suffix in
  // brackets.
  const struct {
    HttpMode mode;
    const char* label;
    const char* served;
  } lanes[] = {
      {HttpMode::kHttp1, "HTTPS \u00b7 HTTP/1.1 [http1]", "1.1"},
      {HttpMode::kAuto, "HTTPS \u00b7 HTTP/2", "2.0"},
      {HttpMode::kH2Adaptive, "HTTPS \u00b7 HTTP/2 [h2-adaptive]", "2.0"},
  };
  for (const auto& lane : lanes) {
    // Emptied on each turn, so that the single request checked below is this lane's own.
    service_->clear_requests();
    auto c = client(lane.mode);
    EXPECT_FALSE(transport_label(c));
    auto st = run(fetch_status(c));
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(transport_label(c), lane.label);
    auto seen = service_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].http_version, lane.served);
  }
}

TEST_F(CloudServiceTest, LaneSwitchClearsTheLabelCopiesShareIt) {
  auto c = client(HttpMode::kHttp1);
  // Copied before any request is sent: the label that c shows after the copy's call can only have
  // come through state the two share.
  auto copy = c;
  ASSERT_TRUE(run(fetch_status(copy)));
  EXPECT_EQ(transport_label(c), "HTTPS \u00b7 HTTP/1.1 [http1]");
  c.set_http_mode(HttpMode::kHttp1);  // the same lane keeps the label
  EXPECT_EQ(transport_label(c), "HTTPS \u00b7 HTTP/1.1 [http1]");
  c.set_http_mode(HttpMode::kAuto);
  EXPECT_FALSE(transport_label(c));
  // The switch was made on c alone, yet the copy loses its label too, because there is one label
  // between them.
  EXPECT_FALSE(transport_label(copy));
  ASSERT_TRUE(run(fetch_status(c)));
  EXPECT_EQ(transport_label(c), "HTTPS \u00b7 HTTP/2");
  // The lane's client carries the test's roots over the switch.
  EXPECT_EQ(c.http->roots_pem, service_->root_pem());
}

// Walks one five-byte file through copy, move, rename and delete, then compares the whole request
// log in order. A call added or moved here needs the same change in the list at the end.
TEST_F(CloudServiceTest, FolderCallsAndTheirRequests) {
  auto c = client(HttpMode::kAuto);
  ASSERT_TRUE(run(make_folder(c, "a b/ä")));
  // Placed in the double directly, not through the client, so it leaves no entry in the request
  // log.
  service_->put_file("a b/ä/x+y.txt", "hello");
  auto list = run(list_folder(c, "a b/ä"));
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "x+y.txt");
  EXPECT_EQ((*list)[0].size, 5u);
  EXPECT_FALSE((*list)[0].is_dir);
  EXPECT_TRUE((*list)[0].modified);

  auto copied = run(move_or_copy(c, "copy", "a b/ä/x+y.txt", "a b/y.txt", false, false));
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(*copied, (OpResult{1, 5}));
  // The same copy once more with overwriting off: the target now exists, so it is refused. The
  // refused call still appears in the log, which is why the copy line stands there twice.
  auto again = run(move_or_copy(c, "copy", "a b/ä/x+y.txt", "a b/y.txt", false, false));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), CloudError::other("409: exists"));
  EXPECT_EQ(cloud_error_http_status(again.error()), 409);
  ASSERT_TRUE(run(move_or_copy(c, "move", "a b/y.txt", "z.txt", false, false)));
  ASSERT_TRUE(run(rename_path(c, "z.txt", "w.txt")));
  EXPECT_TRUE(service_->stat("w.txt"));
  ASSERT_TRUE(run(delete_path(c, "a b/ä/x+y.txt", false)));
  ASSERT_TRUE(run(delete_path(c, "a b", true)));
  EXPECT_FALSE(service_->stat("a b"));
  auto st = run(fetch_status(c));
  ASSERT_TRUE(st) << st.error().text();
  // What is left is w.txt alone, the copy that went from y.txt to z.txt to w.txt with its 5 bytes;
  // the original was deleted with its folder.
  EXPECT_EQ(st->usage, (Usage{5, 1}));

  auto seen = service_->requests();
  std::vector<std::string> lines;
  for (const auto& r : seen) {
    // Requests without a body end in the blank that follows the target, which is why some expected
    // lines below have a trailing space.
    lines.push_back(r.method + " " + r.target + " " + r.body);
    EXPECT_EQ(r.header("authorization"), "Bearer test-token") << r.target;
    if (!r.body.empty()) {
      EXPECT_EQ(r.header("content-type"), "application/json") << r.target;
    }
  }
  // In a query the path is percent-encoded byte by byte as UTF-8, so ä becomes %C3%A4, and +
  // becomes %2B because a bare plus may be read as a blank; slashes stay as they are. JSON bodies
  // carry the text unencoded, with their keys in alphabetical order. The dir parameter of a delete
  // is sent for a folder and left out for a file.
  const std::vector<std::string> want = {
      "POST /storage/mkdir {\"path\":\"a b/ä\"}",
      "GET /storage/list?path=a%20b/%C3%A4 ",
      "POST /storage/copy {\"dir\":false,\"from\":\"a b/ä/x+y.txt\",\"overwrite\":false,\"to\":\"a b/y.txt\"}",
      "POST /storage/copy {\"dir\":false,\"from\":\"a b/ä/x+y.txt\",\"overwrite\":false,\"to\":\"a b/y.txt\"}",
      "POST /storage/move {\"dir\":false,\"from\":\"a b/y.txt\",\"overwrite\":false,\"to\":\"z.txt\"}",
      "POST /storage/rename {\"from\":\"z.txt\",\"to\":\"w.txt\"}",
      "DELETE /storage/file?path=a%20b/%C3%A4/x%2By.txt ",
      "DELETE /storage/file?path=a%20b&dir=1 ",
      "GET /storage/status ",
  };
  EXPECT_EQ(lines, want);
}

TEST_F(CloudServiceTest, ShareCallsSendExactBodies) {
  auto c = client();
  service_->put_file("docs/a.txt", "x");
  auto created = run(create_share(c, NewShare{.path = "docs/a.txt"}));
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_FALSE(created->token.empty());
  // No field is set, so the body must be an empty object: a change that is not asked for is left
  // out, not sent as null.
  ASSERT_TRUE(run(update_share(c, created->token, ShareChanges{})));
  // Zero and the empty string are values, not absences, so both must reach the service.
  ASSERT_TRUE(run(update_share(c, created->token, ShareChanges{.max_downloads = 0, .password = ""})));
  ASSERT_TRUE(run(revoke_share(c, created->token)));
  auto listed = run(list_shares(c));
  ASSERT_TRUE(listed) << listed.error().text();
  // Revoking marks the link and keeps it in the list, so one entry is still expected.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].token, created->token);
  EXPECT_EQ((*listed)[0].path, "docs/a.txt");
  EXPECT_TRUE((*listed)[0].revoked);
  EXPECT_FALSE((*listed)[0].has_password);

  // A token that holds a blank, a question mark and a slash fills one path segment.
  auto odd = run(revoke_share(c, "a b?/c"));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), CloudError::other("404: no such link"));

  // The log in order: create, two updates, revoke, list, then the revoke of the odd token.
  auto seen = service_->requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/storage/share");
  EXPECT_EQ(seen[0].body,
            R"({"dir":false,"expiresSecs":null,"maxDownloads":null,"message":null,"name":null,"password":null,"path":"docs/a.txt"})");
  EXPECT_EQ(seen[1].method, "PATCH");
  EXPECT_EQ(seen[1].target, "/storage/share/" + created->token);
  EXPECT_EQ(seen[1].body, "{}");
  EXPECT_EQ(seen[1].header("content-type"), "application/json");
  EXPECT_EQ(seen[2].body, R"({"maxDownloads":0,"password":""})");
  EXPECT_EQ(seen[3].method, "DELETE");
  EXPECT_EQ(seen[3].body_size, 0u);
  EXPECT_EQ(seen[4].target, "/storage/share");
  // Unlike the slashes of a path in a query, the slash here is encoded as %2F; left bare it would
  // split the token into two segments and address something else.
  EXPECT_EQ(seen[5].target, "/storage/share/a%20b%3F%2Fc");
}

// Three successful statuses whose bodies do not parse as JSON: an empty 204, an HTML page and an
// empty 200. Each must come back as an error, so a caller cannot take such a reply for a completed
// call.
TEST_F(CloudServiceTest, SuccessWithoutJsonIsABadResponse) {
  auto c = client();
  // Rule paths are written without the /storage prefix that the logged targets carry.
  service_->script(CloudRule{.method = "DELETE", .path = "/share/s1", .reply = CloudReply{.status = 204}});
  auto r = run(revoke_share(c, "s1"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("bad response: ")) << r.error().text();
  service_->script(CloudRule{.path = "/status", .reply = CloudReply{.body = "<html>ok</html>"}});
  auto st = run(fetch_status(c));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("bad response: ")) << st.error().text();
  service_->script(CloudRule{.path = "/mkdir", .reply = CloudReply{.status = 200}});
  auto mk = run(make_folder(c, "x"));
  ASSERT_FALSE(mk);
  EXPECT_TRUE(mk.error().text().starts_with("bad response: ")) << mk.error().text();
  // The label is recorded whatever the reply.
  EXPECT_EQ(transport_label(c), "HTTPS \u00b7 HTTP/1.1 [http1]");
}

TEST_F(CloudServiceTest, RefusalsBecomeCloudErrors) {
  auto c = client();
  // The double expects its own token, so this one is refused by the service itself, not by a
  // scripted rule.
  c.token_source = []() -> runtime::Task<Result<std::string>> { co_return std::string("stale"); };
  auto r = run(fetch_status(c));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CloudError::not_signed_in("invalid token"));
  // 5368709120 is 5 × 1024³, so the "5.0 GB" expected below counts in steps of 1024.
  service_->script(CloudRule{.path = "/list", .reply = CloudReply::json(507, {{"used", 5368709120}, {"limit", 5368709120}})});
  auto l = run(list_folder(c, ""));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text(), "storage quota exceeded (5.0 GB of 5.0 GB used)");
  // The rule before this one was used up by its single request, so this one answers the next call.
  // The reply lacks the busy header, and list_folder reports it at once.
  service_->script(CloudRule{.path = "/list", .reply = CloudReply::json(429, {{"error", "slow down"}})});
  l = run(list_folder(c, ""));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), CloudError::other("429: slow down"));
}

TEST_F(CloudServiceTest, NoTokenNothingSent) {
  auto c = client();
  c.token_source = []() -> runtime::Task<Result<std::string>> {
    co_return fail("not signed in \u2014 sign in from the account menu");
  };
  auto r = run(list_shares(c));
  ASSERT_FALSE(r);
  // The phrase appears twice because the error kind puts its own prefix before the token source's
  // message, which begins with the same words.
  EXPECT_EQ(r.error().text(), "not signed in: not signed in \u2014 sign in from the account menu");
  EXPECT_TRUE(service_->requests().empty());
}

// A sign-in refresh that could not reach the identity provider is a failure to try again, not
// a sign-out; a refusal stays "not signed in".
TEST_F(CloudServiceTest, RefreshFailureKinds) {
  const std::vector<std::pair<ErrorKind, CloudError>> cases = {
      {ErrorKind::kUnreachable, CloudError::other("refresh failed")},
      {ErrorKind::kClosed, CloudError::other("refresh failed")},
      {ErrorKind::kNoAnswer, CloudError::other("refresh failed")},
      {ErrorKind::kTimedOut, CloudError::other("refresh failed")},
      {ErrorKind::kDenied, CloudError::not_signed_in("refresh failed")},
      {ErrorKind::kOther, CloudError::not_signed_in("refresh failed")},
  };
  // Two different calls are made for each kind, to show that the mapping does not depend on the
  // operation. The request log is checked once after the loop, so it covers every kind.
  for (const auto& [kind, want] : cases) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto c = client();
    // The kind is captured by value and read when the coroutine runs, through the closure that the
    // client holds.
    c.token_source = [kind]() -> runtime::Task<Result<std::string>> { co_return fail(kind, "refresh failed"); };
    auto status = run(fetch_status(c));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), want);
    auto listing = run(list_folder(c, ""));
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error(), want);
  }
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(CloudServiceTest, NetworkFailure) {
  test::RefusedPort refused;
  auto c = client();
  // The scheme stays https, so the check on sending the token passes and the failure comes from
  // the connection itself.
  c.base_url = fmt::format("https://127.0.0.1:{}/storage", refused.port());
  auto r = run(fetch_status(c));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("network: ")) << r.error().text();
  // No reply arrived, so there is no transport to name; a bad reply, by contrast, does set the
  // label.
  EXPECT_FALSE(transport_label(c));
}

// Stands outside the fixture because it needs a service without TLS, and so also a client built
// without extra roots.
TEST(CloudPlainService, TokenOnlyToLoopbackOverPlainHttp) {
  if (auto why = CloudService::missing()) GTEST_SKIP() << *why;
  auto s = CloudService::start(CloudService::Options{.plain_http = true});
  ASSERT_TRUE(s) << s.error().message;
  auto& service = **s;
  runtime::Runtime rt(2, 2);
  std::atomic<int> token_calls{0};
  CloudClient c;
  c.http = build_cloud_http_client(HttpMode::kHttp1);
  c.token_source = [&]() -> runtime::Task<Result<std::string>> {
    token_calls.fetch_add(1);
    co_return std::string("test-token");
  };
  // The same server by a name: not a loopback address, so neither the token nor anything
  // else leaves.
  c.base_url = fmt::format("http://localhost:{}/storage", service.port());
  auto r = rt.spawn(fetch_status(c)).wait();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().text(),
            "refusing to send the sign-in token to localhost over plain http: the cloud service must be reached over "
            "https");
  BusyRetry opts;
  // The busy path must make the same transport check as the plain calls, before it builds up any
  // retries.
  auto busy = rt.spawn(send_busy_retried(c, [&] { return get(c.base_url + "/zip?path=a"); }, opts)).wait();
  ASSERT_TRUE(busy);
  EXPECT_FALSE(*busy);
  // Zero calls show that the address is checked before the token is even asked for, not just
  // before it is sent.
  EXPECT_EQ(token_calls.load(), 0);
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(transport_label(c));

  // The service's own address passes the check over plain http, and the one token call counted
  // below belongs to this request.
  c.base_url = service.base_url();
  r = rt.spawn(fetch_status(c)).wait();
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << (*r).error().text();
  EXPECT_EQ(transport_label(c), "HTTP \u00b7 HTTP/1.1 [http1]");
  EXPECT_EQ(token_calls.load(), 1);
}

// Makes a refusal that send_busy_retried will retry: the x-kavri-busy header is what marks it, not
// the 503 alone. A times of 0 never runs out. The body must be valid JSON, as it is parsed here,
// and may carry advice in retryAfterMs; extra adds headers such as retry-after.
CloudRule busy_rule(unsigned times, std::string body = "{}", CloudReply::Headers extra = {}) {
  CloudReply reply = CloudReply::json(503, nlohmann::json::parse(body));
  reply.headers.emplace_back("x-kavri-busy", "1");
  for (auto& h : extra) reply.headers.push_back(h);
  return CloudRule{.method = "GET", .path = "/zip", .times = times, .reply = reply};
}

TEST_F(CloudServiceTest, BusyRetriedUntilTheWindowEnds) {
  auto c = client();
  service_->script(busy_rule(0));
  auto clock = std::make_shared<StepClock>();
  // The window is measured on this clock, which the waits themselves move. The back-off grows by
  // 250 ms with each refusal: after four waits 2500 ms have passed, and 1250 more would make 3750,
  // beyond the 3000 allowed.
  BusyRetry opts{.window_secs = 3, .subject = "the archive", .clock = clock};
  auto build = [&] { return get(c.base_url + "/zip?path=a"); };
  auto r = run(send_busy_retried(c, build, opts));
  ASSERT_FALSE(r);
  // Waits of 250, 500, 750 and 1000 ms fit in 3 s; the fifth refusal's 1250 ms would not.
  EXPECT_EQ(r.error(), CloudError::other("503: server busy \u2014 the archive was refused 5 times over 3 s "
                                         "(KAVRI_CLOUD_BUSY_RETRY_SECS raises the window)"));
  EXPECT_EQ(clock->waits(), (std::vector<std::chrono::milliseconds>{250ms, 500ms, 750ms, 1000ms}));
  // One request before each of the four waits and one after the last.
  EXPECT_EQ(service_->requests().size(), 5u);
  EXPECT_EQ(token_calls_.load(), 1);  // one token for every attempt
  EXPECT_EQ(transport_label(c), "HTTPS \u00b7 HTTP/1.1 [http1]");
}

TEST_F(CloudServiceTest, BusyAdviceThenSuccess) {
  auto c = client();
  // The two pieces of advice differ on purpose: 1500 ms in the body and 3 s in the header, so the
  // recorded wait tells which was followed.
  service_->script(busy_rule(2, R"({"retryAfterMs":1500})", {{"retry-after", "3"}}));
  service_->script(CloudRule{.path = "/zip", .reply = CloudReply{.status = 200, .body = "PK"}});
  auto clock = std::make_shared<StepClock>();
  // The fixed draw of 10 makes the jitter exact: 1500 ms becomes 1650 ms, where the header's 3 s
  // would have given 3300.
  BusyRetry opts{.window_secs = 120,
                 .jitter = true,
                 .record_transport = false,
                 .fresh_token_each_attempt = true,
                 .clock = clock,
                 .random = [] { return std::uint64_t{10}; }};
  auto r = run(send_busy_retried(c, [&] { return get(c.base_url + "/zip?path=a"); }, opts));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "PK");
  // The body's advice over the header's, plus 10 per cent.
  EXPECT_EQ(clock->waits(), (std::vector<std::chrono::milliseconds>{1650ms, 1650ms}));
  // Two refusals and the success make three attempts, each with a token of its own; without the
  // fresh-token option the whole sequence uses one.
  EXPECT_EQ(token_calls_.load(), 3);
  // Replies did arrive, but recording was turned off for this call, so the label stays empty.
  EXPECT_FALSE(transport_label(c));
}

TEST_F(CloudServiceTest, BusyWindowZeroAndOtherRefusals) {
  auto c = client();
  service_->script(busy_rule(0));
  auto clock = std::make_shared<StepClock>();
  auto build = [&] { return get(c.base_url + "/zip?path=a"); };
  // With no window even the first back-off of 250 ms does not fit, so the first refusal is final
  // and nothing sleeps.
  auto r = run(send_busy_retried(c, build, BusyRetry{.window_secs = 0, .subject = "part 3", .clock = clock}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "503: server busy \u2014 part 3 was refused 1 times over 0 s (KAVRI_CLOUD_BUSY_RETRY_SECS raises the window)");
  EXPECT_TRUE(clock->waits().empty());
  // The busy rule never runs out and would go on answering /zip, so it has to go before the next
  // rule is scripted. The log is emptied so that the count at the end covers the second call
  // alone.
  service_->clear_scripts();
  service_->clear_requests();
  // A refusal without the busy header is not retried.
  service_->script(CloudRule{.path = "/zip", .times = 0, .reply = CloudReply::json(500, {{"error", "broken"}})});
  r = run(send_busy_retried(c, build, BusyRetry{.clock = clock}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CloudError::other("500: broken"));
  EXPECT_EQ(service_->requests().size(), 1u);
}

// The busy road's waits pass on the clock it is given, through the one retry policy: no second
// request leaves before the test moves the clock to the wait's end, a Retry-After longer than
// the back-off is honoured, and each wait grows by the policy's jitter draw.
TEST_F(CloudServiceTest, BusyWaitsAreTheClocksToEnd) {
  auto c = client();
  service_->script(busy_rule(1, "{}", {{"retry-after", "2"}}));
  service_->script(busy_rule(1));
  service_->script(CloudRule{.path = "/zip", .reply = CloudReply{.status = 200, .body = "PK"}});
  // The shared test clock, not the StepClock of this file: its time stands still until set() is
  // called, so the test can look at the state during a wait.
  auto clock = std::make_shared<kavri::test::StepClock>();
  BusyRetry opts{.window_secs = 120, .jitter = true, .subject = "the archive", .clock = clock, .random = [] { return std::uint64_t{20}; }};
  // Spawned without waiting, since run() would block here for good: the task cannot finish until
  // this thread moves the clock.
  auto h = rt_.spawn(send_busy_retried(c, [&] { return get(c.base_url + "/zip?path=a"); }, opts));
  // The first refusal asks for 2 s: that and 20 per cent more.
  auto first = clock->await_sleep(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, clock->start + 2400ms);
  // Checked before the clock is moved; afterwards the second request may leave at any moment.
  EXPECT_EQ(service_->requests().size(), 1u);
  EXPECT_FALSE(h.is_finished());
  clock->set(*first);
  // The second refusal advises nothing: the back-off of two refusals, 500 ms, and 20 per cent.
  auto second = clock->await_sleep(2);
  ASSERT_TRUE(second);
  // Counted from the first wait's end, where the clock now stands: 500 ms and 20 per cent of it
  // make 600.
  EXPECT_EQ(*second, *first + 600ms);
  EXPECT_EQ(service_->requests().size(), 2u);
  clock->set(*second);
  auto r = h.wait();
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().text();
  EXPECT_EQ((*r)->body, "PK");
  EXPECT_EQ(service_->requests().size(), 3u);
}

}  // namespace
}  // namespace kavri::cloud
