// The Drive session against the double: the repeat rules of the authorised request on a
// clock whose waits are recorded, the token cache's lifetimes and its single refresh, the
// answer texts, and the plain helpers (credentials, query escaping, the folder-id cache,
// the probe's Range).
#include <gtest/gtest.h>

#include "gdrive_fixture.hpp"
#include "kavri/s3/gdrive_endpoints.hpp"
#include "../src/gdrive/internal.hpp"

namespace kavri::s3::gdrive::testing {
namespace {

using kavri::testing::DriveFault;

// Queues programmed answers in the double, calls the session's functions, and compares the exact
// waits, request counts and error texts that result. A fault has to be added before the call it
// should hit. The clock moves only by sleeps or by advance(), so token expiry can be tested to the
// second. Recorded sleeps and request counts add up over a whole test, so later expectations
// include the earlier calls. The plain helpers are tested without the fixture.
struct RetryCase {
  const char* name;
  std::vector<int> statuses;  // programmed answers of about.get, in order; then 200
  // What the caller receives. An error status that outlasts the repeats still comes back as a
  // response, not as a failed Result: three 503 answers end in a 503.
  long final_status;
  std::size_t sends;
  // Sleeps between sends, in order. With the fixture's jitter of 1.0 the back-off is 1s, then 2s;
  // a resend after a 401 adds none.
  std::vector<Duration> waits;
  // One for the first access token, plus one when a 401 forces a new one.
  std::uint64_t token_requests;
};

class RetryTable : public DriveTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RetryTable, SendsWaitsAndRefreshes) {
  const RetryCase& c = GetParam();
  auto s = session();
  for (int st : c.statuses) drive_.add_fault(status_fault("GET /drive/v3/about", st));
  auto resp = run(drive_authorized_request(s, "about.get", 60s, [&] {
    http::Request r;
    r.url = drive_.api_base() + "/about?fields=user(emailAddress)";
    return r;
  }));
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, c.final_status);
  EXPECT_EQ(drive_.count("GET /drive/v3/about"), c.sends);
  EXPECT_EQ(clock_->sleeps(), c.waits);
  EXPECT_EQ(drive_.token_requests(), c.token_requests);
}

// ErrorUnauthorisedError runs 500, wait 1s, 401, new token and immediate resend, 500, and stops
// there: three sends, one wait. TwoErrorsThenUnauthorised runs 500, wait 1s, 500, wait 2s, 401,
// and the resend with a new token is a fourth send that gets 200. So a 401 on the third send still
// gets its resend, where a third 503 ends the request.
INSTANTIATE_TEST_SUITE_P(
    Drive, RetryTable,
    ::testing::Values(RetryCase{"ThreeUnavailable", {503, 503, 503}, 503, 3, {1s, 2s}, 1},
                      RetryCase{"UnauthorisedThenOk", {401}, 200, 2, {}, 2},
                      RetryCase{"ErrorUnauthorisedError", {500, 401, 500}, 500, 3, {1s}, 2},
                      RetryCase{"TwoErrorsThenUnauthorised", {500, 500, 401}, 200, 4, {1s, 2s}, 2},
                      RetryCase{"TooManyRequestsThenOk", {429}, 200, 2, {1s}, 1}),
    [](const auto& info) { return info.param.name; });

// Only the first 401 leads to a new token and a resend. The second is handed back, and drive_about
// turns that status into an error that starts with the request's label.
TEST_F(DriveTest, TwoUnauthorisedAnswersGiveTheStatusText) {
  auto s = session();
  drive_.add_fault(status_fault("GET /drive/v3/about", 401));
  drive_.add_fault(status_fault("GET /drive/v3/about", 401));
  auto email = run(drive_about(s));
  ASSERT_FALSE(email);
  EXPECT_TRUE(email.error().message.starts_with("about.get: HTTP 401 Unauthorized ")) << email.error().message;
  EXPECT_EQ(drive_.count("GET /drive/v3/about"), 2u);
}

TEST_F(DriveTest, AboutGivesTheAccountAddress) {
  auto s = session();
  auto email = run(drive_about(s));
  ASSERT_TRUE(email) << email.error().message;
  EXPECT_EQ(*email, drive_.email);
}

// A server that cannot be reached is not asked again (the retry policy's rule); one that took
// the request and dropped the connection is, and the failure of the last attempt names the
// request.
TEST_F(DriveTest, TransportFailuresGoAgainWhereThePolicySaysAndNameTheLabel) {
  auto s = session();
  auto refused = run(drive_authorized_request(s, "about.get", 60s, [&] {
    http::Request r;
    r.url = "http://127.0.0.1:1/nothing-listens-here";
    return r;
  }));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("about.get: ")) << refused.error().message;
  EXPECT_TRUE(clock_->sleeps().empty());
  DriveFault lose;
  lose.match = "GET /drive/v3/about";
  lose.kind = DriveFault::Kind::kLoseAnswer;
  for (int i = 0; i < 3; ++i) drive_.add_fault(lose);
  auto dropped = run(drive_about(s));
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().message.starts_with("about.get: ")) << dropped.error().message;
  // The refused request went to port 1 and never reached the double, so these are the three
  // dropped sends alone.
  EXPECT_EQ(drive_.count("GET /drive/v3/about"), 3u);
  EXPECT_EQ(clock_->sleeps(), (std::vector<Duration>{1s, 2s}));
}

// The waits are the policy's: a Retry-After longer than the back-off is waited instead (up to
// the policy's cap), and each back-off falls in its upper half as the jitter says.
TEST_F(DriveTest, RepeatedRequestsWaitAsTheRetryPolicySays) {
  auto answer = [&](const char* retry_after) {
    auto f = status_fault("GET /drive/v3/about", 503);
    if (retry_after) f.headers["Retry-After"] = retry_after;
    drive_.add_fault(f);
  };
  auto s = session();
  answer("7");
  answer("100000");
  ASSERT_TRUE(run(drive_about(s)));
  // The 7s asked for is longer than the first back-off of 1s, so it wins; 100000s is cut to the
  // 60s cap.
  EXPECT_EQ(clock_->sleeps(), (std::vector<Duration>{7s, 60s}));

  opts_->jitter = [] { return 0.0; };
  auto halves = session();
  answer(nullptr);
  answer(nullptr);
  ASSERT_TRUE(run(drive_about(halves)));
  // Jitter 0.0 gives half of each back-off: 500ms of 1s and 1s of 2s. The first two entries are
  // from the earlier call, as both sessions sleep on the same clock.
  EXPECT_EQ(clock_->sleeps(), (std::vector<Duration>{7s, 60s, 500ms, 1s}));
}

// The lifetime is the answer's seconds less 120, but at least 60: 3600 gives 3480, 181 gives 61,
// 180 gives 60. Values below 120 must not go through a bare unsigned subtraction, which would wrap
// to a huge lifetime. A missing value counts as 3600.
TEST(DriveTokens, LifetimeTable) {
  EXPECT_EQ(token_cache_lifetime(std::nullopt), 3480s);
  for (std::uint64_t e : {0u, 1u, 100u, 119u, 120u, 180u}) EXPECT_EQ(token_cache_lifetime(e), 60s) << e;
  EXPECT_EQ(token_cache_lifetime(181), 61s);
  EXPECT_EQ(token_cache_lifetime(3599), 3479s);
  EXPECT_EQ(token_cache_lifetime(3600), 3480s);
}

TEST_F(DriveTest, CachedTokenIsUsedUntilExactlyItsExpiry) {
  drive_.set_expires_in(3600);
  auto s = session();
  auto first = run(drive_access_token(s, false));
  ASSERT_TRUE(first) << first.error().message;
  clock_->advance(3479s);
  auto second = run(drive_access_token(s, false));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(drive_.token_requests(), 1u);
  clock_->advance(1s);  // now == expires_at
  // The token was cached for 3600 - 120 = 3480s and is good only while now is before its expiry;
  // at equality a new one is fetched.
  auto third = run(drive_access_token(s, false));
  ASSERT_TRUE(third);
  EXPECT_NE(*third, *first);
  EXPECT_EQ(drive_.token_requests(), 2u);
}

TEST_F(DriveTest, TokenAnswerWithoutLifetimeIsKeptFor3480s) {
  drive_.set_expires_in(std::nullopt);
  auto s = session();
  ASSERT_TRUE(run(drive_access_token(s, false)));
  clock_->advance(3479s);
  ASSERT_TRUE(run(drive_access_token(s, false)));
  EXPECT_EQ(drive_.token_requests(), 1u);
  clock_->advance(1s);
  ASSERT_TRUE(run(drive_access_token(s, false)));
  EXPECT_EQ(drive_.token_requests(), 2u);
}

TEST_F(DriveTest, TwoTasksShareOneRefresh) {
  auto s = session();
  // The clone shares the token cache with its source, so whichever task comes second takes the
  // token the first one fetched. With a cache per copy there would be two token requests.
  auto copy = clone_drive_session(s);
  auto a = rt_.spawn(drive_access_token(s, false));
  auto b = rt_.spawn(drive_access_token(copy, false));
  auto ta = a.wait();
  auto tb = b.wait();
  ASSERT_TRUE(ta && tb);
  EXPECT_EQ(*ta, *tb);
  EXPECT_EQ(drive_.token_requests(), 1u);
}

TEST_F(DriveTest, FailedRefreshKeepsTheOldEntry) {
  auto s = session();
  auto first = run(drive_access_token(s, false));
  ASSERT_TRUE(first);
  drive_.add_fault(status_fault("POST /token", 500));
  auto forced = run(drive_access_token(s, true));
  ASSERT_FALSE(forced);
  EXPECT_TRUE(forced.error().message.starts_with("Google token refresh: HTTP 500 Internal Server Error"))
      << forced.error().message;
  EXPECT_TRUE(forced.error().message.ends_with("\nIf the grant was revoked, edit the integration and sign in again."));
  auto again = run(drive_access_token(s, false));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  // The first fetch and the failed one. The last call was served from the cache, so a refresh must
  // not clear the entry before the new token is in hand.
  EXPECT_EQ(drive_.token_requests(), 2u);
}

TEST_F(DriveTest, TokenAnswersAreNeverEchoed) {
  auto s = session();
  DriveFault f = status_fault("POST /token", 200);
  // The repeated access_token makes parsing fail, and the message may name the field but not show
  // its value or the body.
  f.body = R"({"access_token":"SECRET-ONE","access_token":"SECRET-TWO","refresh_token":"SECRET-R"})";
  drive_.add_fault(f);
  auto t = run(drive_access_token(s, false));
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().message.find("Google token refresh parse: duplicate field `access_token`"), std::string::npos)
      << t.error().message;
  EXPECT_EQ(t.error().message.find("SECRET"), std::string::npos) << t.error().message;

  DriveFault refused = status_fault("POST /token", 400);
  // The short error code is shown, but error_description is left out: it is free text from the
  // server and here carries a token.
  refused.body = R"({"error":"invalid_grant","error_description":"leaks SECRET-R"})";
  drive_.add_fault(refused);
  t = run(drive_access_token(s, false));
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().message.starts_with("Google token refresh: HTTP 400 Bad Request invalid_grant\n"))
      << t.error().message;
  EXPECT_EQ(t.error().message.find("SECRET"), std::string::npos);
}

TEST_F(DriveTest, RevokedGrantNamesTheCure) {
  auto s = session();
  // Changed before any token is cached; otherwise the unforced call below could be served from the
  // cache and the double would not see the unknown token.
  s.refresh_token = "rt-unknown";
  auto t = run(drive_access_token(s, false));
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().message.find("invalid_grant\nIf the grant was revoked"), std::string::npos) << t.error().message;
}

// The limit is 600 characters, not bytes: ж takes two bytes and the emoji four, so 601 emoji are
// cut to 600 * 4 = 2400 bytes. A cut by bytes could split a character and leave invalid UTF-8.
TEST(DriveAnswers, ClipBodyCountsCharacters) {
  EXPECT_EQ(clip_body(std::string(1000, 'x')), std::string(600, 'x'));
  std::string zhe;
  for (int i = 0; i < 600; ++i) zhe += "ж";
  EXPECT_EQ(clip_body(zhe), zhe);
  EXPECT_EQ(clip_body(zhe + "ж"), zhe);
  std::string emoji;
  for (int i = 0; i < 601; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_EQ(clip_body(emoji).size(), 600u * 4);
}

TEST(DriveAnswers, InvalidUtf8IsShownAsReplacement) {
  http::Response r;
  r.status = 599;
  r.body = "bad \xff\xfe end";
  EXPECT_EQ(body_text(r), "bad \xEF\xBF\xBD\xEF\xBF\xBD end");
  auto id = drive_json_id("files.create (folder)", r);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message, "files.create (folder): HTTP 599 <unknown status code> bad \xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST(DriveAnswers, RecordReadingTexts) {
  http::Response r;
  r.status = 200;
  r.body = R"({"name":"x"})";
  auto m = drive_json_meta("files.get", r);
  ASSERT_FALSE(m);
  // Unlike a token answer, a file record that fails to parse is quoted in the error after the
  // reason.
  EXPECT_EQ(m.error().message, R"(files.get parse: missing field `id` {"name":"x"})");
  r.body = R"({"id":"a","id":"b"})";
  auto id = drive_json_id("empty upload", r);
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().message.starts_with("empty upload parse: duplicate field `id`")) << id.error().message;
}

TEST(DriveCredentials, BlankCountsAsMissingAndValuesAreNotTrimmed) {
  {
    kavri::test::ScopedEnv id("KAVRI_GDRIVE_CLIENT_ID", "   ");
    kavri::test::ScopedEnv secret("KAVRI_GDRIVE_CLIENT_SECRET", "s");
    auto c = drive_client_credentials();
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().message.starts_with(
        "Google Drive is not configured in this build: set KAVRI_GDRIVE_CLIENT_ID and KAVRI_GDRIVE_CLIENT_SECRET (a "
        "Google OAuth \"Desktop app\" client — see "));
    EXPECT_TRUE(c.error().message.ends_with(") and restart."));
  }
  {
    kavri::test::ScopedEnv id("KAVRI_GDRIVE_CLIENT_ID", " abc ");
    kavri::test::ScopedEnv secret("KAVRI_GDRIVE_CLIENT_SECRET", "s");
    auto c = drive_client_credentials();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->first, " abc ");
  }
  {
    kavri::test::ScopedEnv id("KAVRI_GDRIVE_CLIENT_ID", "abc");
    kavri::test::ScopedEnv secret("KAVRI_GDRIVE_CLIENT_SECRET", nullptr);
    EXPECT_FALSE(drive_client_credentials());
    // The byte 0xff is never valid UTF-8, and such a value is refused like a missing one.
    kavri::test::ScopedEnv bad("KAVRI_GDRIVE_CLIENT_SECRET", "\xff");
    EXPECT_FALSE(drive_client_credentials());
  }
}

TEST_F(DriveTest, SessionWithoutSignInIsRefused) {
  auto s = open_drive_session(" \n ", opts_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "This integration has no Google sign-in yet — edit it and sign in");
  // Whitespace around the refresh token is stripped, unlike around the client credentials, so a
  // token of whitespace alone counts as none.
  auto ok = open_drive_session("  rt-1\n", opts_);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->refresh_token, "rt-1");
}

TEST(DriveQuery, EscapesBackslashesBeforeQuotes) {
  EXPECT_EQ(escape_drive_query("it's"), "it\\'s");
  EXPECT_EQ(escape_drive_query("a\\b"), "a\\\\b");
  // The backslash written before a quote is not doubled again.
  EXPECT_EQ(escape_drive_query("\\'"), "\\\\\\'");
  // A double quote, a non-ASCII letter and a tab pass unchanged.
  EXPECT_EQ(escape_drive_query("\"ж\t"), "\"ж\t");
}

TEST(DriveCache, ForgetRemovesThePathAndWhatIsBelowIt) {
  FolderIdCache c;
  for (const char* p : {"a", "a/b", "a/b/c", "ab", "a b"}) remember_folder_id(c, p, std::string("id-") + p, true);
  forget_folder_ids(c, "a");
  EXPECT_FALSE(cached_folder_id(c, "a", KindFilter::kAny));
  EXPECT_FALSE(cached_folder_id(c, "a/b", KindFilter::kAny));
  EXPECT_FALSE(cached_folder_id(c, "a/b/c", KindFilter::kAny));
  // Being below "a" means starting with "a/". A bare prefix test would also drop "ab" and "a b",
  // which are siblings.
  EXPECT_EQ(cached_folder_id(c, "ab", KindFilter::kAny), "id-ab");
  EXPECT_EQ(cached_folder_id(c, "a b", KindFilter::kAny), "id-a b");
}

TEST(DriveCache, KindFilter) {
  FolderIdCache c;
  remember_folder_id(c, "f", "file-id", false);
  // An entry of the wrong kind reads as absent, so a caller looking for a folder is not given a
  // file's id.
  EXPECT_FALSE(cached_folder_id(c, "f", KindFilter::kFolder));
  EXPECT_EQ(cached_folder_id(c, "f", KindFilter::kAny), "file-id");
  EXPECT_EQ(cached_folder_id(c, "f", KindFilter::kNotFolder), "file-id");
  remember_folder_id(c, "f", "folder-id", true);
  EXPECT_EQ(cached_folder_id(c, "f", KindFilter::kFolder), "folder-id");
  EXPECT_FALSE(cached_folder_id(c, "f", KindFilter::kNotFolder));
}

// The result is the number of bytes the header covers, its last position plus one: 0-1048575 gives
// 1048576, and no header gives 0. The "bytes=0-" prefix may be absent and the number may have a
// leading plus.
TEST(DriveProbe, RangeTable) {
  EXPECT_EQ(parse_probe_range(std::nullopt), 0u);
  EXPECT_EQ(parse_probe_range("bytes=0-1048575"), 1048576u);
  EXPECT_EQ(parse_probe_range("bytes=0-+7"), 8u);
  EXPECT_EQ(parse_probe_range("41943039"), 41943040u);
  for (const char* bad : {"bytes=0-", "bytes=0-abc", "bytes=0-+", "bytes=0-18446744073709551616"}) {
    auto r = parse_probe_range(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, fmt::format("unparseable Range header on the status probe: {}", bad));
  }
}

TEST(DriveRanges, ContentRangeTable) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> first, last, total;
  };
  const Case good[] = {
      {"bytes 0-16777215/33554432", 0, 16777215, 33554432},
      {"bytes 16777216-16777216/16777217", 16777216, 16777216, 16777217},
      {"bytes 5-9/*", 5, 9, std::nullopt},
  };
  for (const Case& c : good) {
    auto r = detail::parse_content_range(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->first, *c.first) << c.text;
    EXPECT_EQ(r->last, *c.last) << c.text;
    EXPECT_EQ(r->total, c.total) << c.text;
  }
  // Both ends are inclusive, so 0-9 covers ten bytes and a total of 9 is too small. A last
  // position before the first and a number of 2^64, one more than 64 bits hold, are refused too,
  // as is the plus sign that the probe's Range accepts.
  for (const char* bad : {"", "bytes", "bytes 5-4/10", "bytes 0-9/9", "bytes */10", "bytes +0-9/10", "bytes 0-9",
                          "items 0-9/10", "bytes 0-18446744073709551616/*", "bytes 0-9/1x"})
    EXPECT_FALSE(detail::parse_content_range(bad)) << bad;
}

// A service of Google's API under one base: https anywhere, plain http only to a literal
// loopback address; the four endpoints under it.
TEST(DriveEndpoints, UnderOneBase) {
  struct Case {
    const char* base;
    const char* api;  // nullptr: refused
  };
  // A trailing slash is dropped and a path such as /g is kept. For plain http the host must be a
  // complete numeric loopback address: localhost is a name, 127.0.0.1.evil.example is a name that
  // only begins like an address, and 127.0.0 has three parts. A base with no host or with a query
  // is refused even under https.
  for (const Case& c : {Case{"https://drive.example.com", "https://drive.example.com/drive/v3"},
                        Case{"https://drive.example.com/", "https://drive.example.com/drive/v3"},
                        Case{"http://127.0.0.1:8080", "http://127.0.0.1:8080/drive/v3"},
                        Case{"http://127.0.0.9/g/", "http://127.0.0.9/g/drive/v3"},
                        Case{"http://[::1]:99", "http://[::1]:99/drive/v3"},
                        Case{"http://localhost:8080", nullptr}, Case{"http://127.0.0.1.evil.example", nullptr},
                        Case{"http://127.0.0:80", nullptr}, Case{"http://example.com", nullptr},
                        Case{"https://", nullptr}, Case{"ftp://127.0.0.1", nullptr},
                        Case{"https://a.example/?x=1", nullptr}}) {
    auto e = drive_endpoints_under(c.base);
    if (!c.api) {
      EXPECT_FALSE(e) << c.base;
      continue;
    }
    ASSERT_TRUE(e) << c.base;
    EXPECT_EQ(e->api_base, c.api) << c.base;
  }
  auto e = drive_endpoints_under("http://127.0.0.1:5");
  ASSERT_TRUE(e);
  // Only the API and upload bases carry /drive/v3; the token and sign-in paths hang directly off
  // the base.
  EXPECT_EQ(e->upload_base, "http://127.0.0.1:5/upload/drive/v3/files");
  EXPECT_EQ(e->token_url, "http://127.0.0.1:5/token");
  EXPECT_EQ(e->auth_url, "http://127.0.0.1:5/o/oauth2/v2/auth");
}

}  // namespace
}  // namespace kavri::s3::gdrive::testing
