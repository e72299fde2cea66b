// The pure rules of the cloud client: base address, lanes, environment flags, texts, status
// parsing, encodings, windows, lengths, plans, refusal mapping, busy advice and back-off,
// the token's transport check and the request bodies.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <kavri/cloud/client.hpp>
#include <kavri/cloud/error.hpp>
#include <kavri/cloud/ops.hpp>
#include <kavri/cloud/request.hpp>
#include <kavri/test/env_cases.hpp>
#include <kavri/test/scoped_env.hpp>
#include <kavri/test/temp_dir.hpp>

namespace kavri::cloud {
namespace {

using namespace std::chrono_literals;
using std::nullopt;

TEST(CloudBaseUrl, FromTheEnvironmentOrTheSignallingAddress) {
  struct Case {
    // An unset variable (nullopt) is kept apart from one set to an empty string, though both fall
    // back to the signalling address.
    std::optional<std::string> env;
    std::string signal;
    std::string want;
  };
  const Case cases[] = {
      {nullopt, "wss://10.0.0.1/ws", "https://10.0.0.1/storage"},
      {nullopt, "ws://10.0.0.2:8080/ws/", "http://10.0.0.2:8080/storage"},
      {nullopt, "https://10.0.0.3", "https://10.0.0.3/storage"},
      {nullopt, "", "/storage"},
      {nullopt, "wss://h/ws", "https://h/storage"},
      {nullopt, "wss://h/ws/", "https://h/storage"},
      {nullopt, "wss://h/WS", "https://h/WS/storage"},
      {nullopt, "WSS://h/ws", "WSS://h/storage"},
      {nullopt, "  wss://h//ws//  ", "https://h//storage"},
      {nullopt, "/ws", "/storage"},
      {nullopt, "ws", "ws/storage"},
      {"  https://10.0.0.9/storage//  ", "wss://h/ws", "https://10.0.0.9/storage"},
      {"https://x.test/api", "wss://h/ws", "https://x.test/api"},
      {"///", "wss://h/ws", "https://h/storage"},
      {"   ", "wss://h/ws", "https://h/storage"},
      {"", "wss://h/ws", "https://h/storage"},
      {"\xff\xfe", "wss://h/ws", "https://h/storage"},
  };
  for (const auto& c : cases) {
    // The view borrows from the table entry, which outlives the call.
    auto env = c.env ? std::optional<std::string_view>(*c.env) : nullopt;
    EXPECT_EQ(cloud_base_url(env, c.signal), c.want) << (c.env ? *c.env : "unset") << " / " << c.signal;
  }
}

TEST(CloudBaseUrl, ClientReadsTheEnvironmentWhenBuilt) {
  {
    // The block ends these overrides before the second half of the test sets its own.
    test::ScopedEnv url("KAVRI_CLOUD_URL", " https://10.0.0.9/storage// ");
    test::ScopedEnv h("KAVRI_CLOUD_HTTP", "  H2-Adaptive ");
    test::ScopedEnv q("KAVRI_CLOUD_QUIC", " 1 ");
    test::ScopedEnv f("KAVRI_CLOUD_QUIC_FORCE", "enabled");
    test::ScopedEnv b("KAVRI_INFLIGHT_BUDGET_MB", "2");
    auto c = cloud_client_new("wss://h/ws");
    EXPECT_EQ(c.base_url, "https://10.0.0.9/storage");
    EXPECT_EQ(c.http_mode, HttpMode::kH2Adaptive);
    EXPECT_EQ(c.http->mode, HttpMode::kH2Adaptive);
    EXPECT_TRUE(c.quic_enabled);
    // "enabled" is not one of the words that switch a flag on, so the force flag stays off
    // although the variable is set.
    EXPECT_FALSE(c.quic_forced);
    // The variable counts in units of 1048576 bytes: "2" gives 2097152.
    EXPECT_EQ(c.inflight_budget, 2u * 1048576);
    EXPECT_EQ(c.fanout, 4u);
    EXPECT_FALSE(c.measuring);
    // A client that has sent nothing yet has no transport to describe.
    EXPECT_FALSE(transport_label(c));
  }
  test::ScopedEnv url("KAVRI_CLOUD_URL", nullptr);
  // "http/2" is not a known lane name. The parser gives nullopt for it, and the client then uses
  // HTTP/1 instead of failing.
  test::ScopedEnv h("KAVRI_CLOUD_HTTP", "http/2");
  test::ScopedEnv b("KAVRI_INFLIGHT_BUDGET_MB", nullptr);
  auto c = cloud_client_new("wss://h/ws");
  EXPECT_EQ(c.base_url, "https://h/storage");
  EXPECT_EQ(c.http_mode, HttpMode::kHttp1);
  // Without the variable the budget is 64 × 1048576 bytes.
  EXPECT_EQ(c.inflight_budget, 67'108'864u);
}

TEST(CloudHttpMode, ParsesTheLaneNames) {
  // Names are trimmed and compared without regard to case. Blank text is a valid way to ask for
  // HTTP/1, while nullopt marks a name that is not known, so a caller can tell the two apart.
  // Matching is on whole names: "HTTP/1.1" is listed but "http/2" is not, and a space inside a
  // name is not treated as a hyphen.
  const std::pair<const char*, std::optional<HttpMode>> cases[] = {
      {"", HttpMode::kHttp1},
      {"   ", HttpMode::kHttp1},
      {"auto", HttpMode::kAuto},
      {" AUTO ", HttpMode::kAuto},
      {"h2", HttpMode::kH2Adaptive},
      {"http2", HttpMode::kH2Adaptive},
      {"h2-adaptive", HttpMode::kH2Adaptive},
      {"  H2-Adaptive ", HttpMode::kH2Adaptive},
      {"h2_adaptive", HttpMode::kH2Adaptive},
      {"http2-adaptive", HttpMode::kH2Adaptive},
      {"h1", HttpMode::kHttp1},
      {"http1", HttpMode::kHttp1},
      {"http1.1", HttpMode::kHttp1},
      {"HTTP/1.1", HttpMode::kHttp1},
      {"default", HttpMode::kHttp1},
      {"http/2", nullopt},
      {"h3", nullopt},
      {"h2 adaptive", nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_http_mode(text), want) << "'" << text << "'";
  // The text printed for a mode must parse back to the same mode, so a new mode needs its name in
  // both functions.
  for (auto m : {HttpMode::kAuto, HttpMode::kH2Adaptive, HttpMode::kHttp1})
    EXPECT_EQ(parse_http_mode(http_mode_text(m)), m);
}

TEST(CloudHttpLane, TimeSettingsAndVersion) {
  for (auto mode : {HttpMode::kAuto, HttpMode::kH2Adaptive, HttpMode::kHttp1}) {
    // The roots are carried to the request as given. The word "roots" is no PEM, so this also
    // shows that they are not parsed at this stage.
    auto lane = build_cloud_http_client(mode, std::string("roots"));
    http::Request r;
    lane->prepare(r);
    EXPECT_EQ(r.connect_timeout, std::chrono::milliseconds(10'000));
    EXPECT_EQ(r.timeout.count(), 0);  // no overall limit
    // With no overall limit, a long transfer may run as long as it makes progress; the stall limit
    // is what ends one that has stopped.
    EXPECT_EQ(r.stall_timeout, std::chrono::seconds(60));
    // Only the HTTP/1 lane forbids the newer version; the other two leave it open.
    EXPECT_EQ(r.http1_only, mode == HttpMode::kHttp1);
    EXPECT_EQ(r.pool, lane->pool);
    EXPECT_EQ(r.roots_pem, "roots");
  }
  // Each lane keeps its own connections.
  EXPECT_NE(build_cloud_http_client(HttpMode::kAuto)->pool, build_cloud_http_client(HttpMode::kAuto)->pool);
}

TEST(CloudEnvFlag, OnExactlyForTheFourWords) {
  // A null entry stands for an unset variable. Spaces and case are ignored, but the word must be
  // 1, true, yes or on: near misses such as "y", "2" and "enabled" read as off and raise no error.
  test::expect_env_cases<bool>("KAVRI_CLOUD_QUIC_DEBUG",
                               {{nullptr, false},
                                {"", false},
                                {"1", true},
                                {" 1 ", true},
                                {"Yes", true},
                                {"ON", true},
                                {"true", true},
                                {"2", false},
                                {"enabled", false},
                                {"0", false},
                                {"y", false},
                                {"\xff", false}},
                               [] { return env_flag("KAVRI_CLOUD_QUIC_DEBUG"); });
}

TEST(CloudSizeText, StepsOf1024WithOneDecimal) {
  // The unit is chosen before rounding, so 1048575 bytes stay in KB: 1023.999 rounds to "1024.0
  // KB", not "1.0 MB". Plain bytes have no decimal. TB is the last unit, so the largest 64-bit
  // value divides by 2^40 and prints as 16777216.0 TB.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {600'000, "585.9 KB"},
      {1'048'575, "1024.0 KB"},
      {1'048'576, "1.0 MB"},
      {5'368'709'120, "5.0 GB"},
      {107'374'182'400, "100.0 GB"},
      {1ull << 40, "1.0 TB"},
      {UINT64_MAX, "16777216.0 TB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(cloud_size_text(n), want) << n;
}

TEST(CloudErrorText, DisplayTextsOfTheFourVariants) {
  EXPECT_EQ(cloud_error_fmt(CloudError::not_signed_in("request failed")), "not signed in: request failed");
  // The amounts go through the same size text as above: 5368709120 is 5 × 1024³, hence "5.0 GB".
  EXPECT_EQ(cloud_error_fmt(CloudError::storage_quota(5'368'709'120, 5'368'709'120)),
            "storage quota exceeded (5.0 GB of 5.0 GB used)");
  EXPECT_EQ(cloud_error_fmt(CloudError::monthly_limit("egress", 10, 5)), "monthly egress limit exceeded (10 B of 5 B)");
  // This variant has no prefix of its own, which lets a status at the start of the text be read
  // back out.
  EXPECT_EQ(CloudError::other("409: exists").text(), "409: exists");
}

TEST(CloudErrorHttpStatus, LeadingStatusOfOtherTexts) {
  // The text before the first colon is trimmed and read as a whole number from 100 to 599; a plus
  // sign and leading zeros are allowed. 65936 is there for overflow: cut to 16 bits it would be
  // 400 and pass for a real status, so it must be refused before it is narrowed.
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {"409: exists", 409},
      {" 507 : full", 507},
      {"+404: gone", 404},
      {"100: x", 100},
      {"599:", 599},
      {"600: x", nullopt},
      {"99: x", nullopt},
      {"network: timeout", nullopt},
      {"no colon", nullopt},
      {"-409: x", nullopt},
      {"4 09: x", nullopt},
      {"65936: x", nullopt},
      {"00409: x", 409},
      {": x", nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(cloud_error_http_status(CloudError::other(text)), want) << text;
  // The variant is looked at before the text: "401: refused" yields no status here, because only
  // the general variant carries one.
  EXPECT_EQ(cloud_error_http_status(CloudError::not_signed_in("401: refused")), nullopt);
  EXPECT_EQ(cloud_error_http_status(CloudError::storage_quota(1, 2)), nullopt);
  EXPECT_EQ(cloud_error_http_status(CloudError::monthly_limit("traffic", 1, 2)), nullopt);
}

TEST(CloudPathEncode, Goldens) {
  // Encoding works byte by byte on the UTF-8 text, so "ä" gives two escapes, C3 and A4, in
  // upper-case hex. The slash stays, since it separates the parts of a path.
  EXPECT_EQ(cloud_path_encode("a b/ä"), "a%20b/%C3%A4");
  EXPECT_EQ(cloud_path_encode("x+y"), "x%2By");
  EXPECT_EQ(cloud_path_encode("a b"), "a%20b");
  EXPECT_EQ(cloud_path_encode("AZaz09-._~/"), "AZaz09-._~/");
  // "%" is escaped as well: input counts as raw text, so a path that is already encoded would be
  // encoded a second time.
  EXPECT_EQ(cloud_path_encode("?&=#%"), "%3F%26%3D%23%25");
  EXPECT_EQ(cloud_path_encode(""), "");
  // The length is passed explicitly, because a string built from the bare literal would end at its
  // first byte, the NUL.
  EXPECT_EQ(cloud_path_encode(std::string("\0\xff", 2)), "%00%FF");
  // Path segments: "/" too, so an id never reaches another endpoint.
  EXPECT_EQ(cloud_segment_encode("a b/../c?"), "a%20b%2F..%2Fc%3F");
  EXPECT_EQ(cloud_segment_encode("tok-1.x_~"), "tok-1.x_~");
}

TEST(CloudBusyRetryWindow, FromTheVariable) {
  // The window is in seconds, and 0 is a real setting, not a request for the default of 120. The
  // largest 64-bit value is taken unclamped, while one more overflows and gives the default, as do
  // a minus sign, an exponent or a lone plus.
  test::expect_env_cases<std::uint64_t>("KAVRI_CLOUD_BUSY_RETRY_SECS",
                                        {{nullptr, 120},
                                         {"0", 0},
                                         {" 15 ", 15},
                                         {"+7", 7},
                                         {"", 120},
                                         {"+", 120},
                                         {"-1", 120},
                                         {"1e3", 120},
                                         {"letters", 120},
                                         {"18446744073709551615", UINT64_MAX},
                                         {"18446744073709551616", 120},
                                         {"\xff", 120}},
                                        [] { return busy_retry_window(); });
}

TEST(CloudZipTotal, DeclaredLengthHeader) {
  auto with = [](std::string v) { return http::Headers{{"content-type", "application/zip"}, {"x-kavri-total", v}}; };
  EXPECT_EQ(zip_total_length(with("+123")), 123u);
  // An explicit zero is a valid length, distinct from a missing header, which is an error.
  EXPECT_EQ(zip_total_length(with(" 0 ")), 0u);
  EXPECT_EQ(zip_total_length(with("\t42\t")), 42u);
  EXPECT_EQ(zip_total_length(with("18446744073709551615")), UINT64_MAX);
  // Header names match in any case.
  EXPECT_EQ(zip_total_length(http::Headers{{"X-Kavri-Total", "9"}}), 9u);
  // The first value counts.
  EXPECT_EQ(zip_total_length(http::Headers{{"x-kavri-total", "1"}, {"x-kavri-total", "2"}}), 1u);
  // The whole trimmed value must be one unsigned decimal number. Trailing text, a fraction, a hex
  // prefix, overflow or a stray non-ASCII byte refuses it, where a lenient parser would accept the
  // leading digits of "12 34".
  for (std::string bad : {"12 34", "-1", "", "+", "1.5", "18446744073709551616", "12\x80", "0x10"}) {
    auto r = zip_total_length(with(bad));
    ASSERT_FALSE(r) << bad;
    // A bad value gives the same error as an absent header, so callers have one case to handle.
    EXPECT_EQ(r.error(), CloudError::other("download zip: the server sent no X-Kavri-Total")) << bad;
  }
  // Content-Length does not stand in for the declared total.
  EXPECT_FALSE(zip_total_length(http::Headers{{"content-length", "5"}}));
}

TEST(CloudPartialPath, BesideTheDestination) {
  // The suffix is added to the whole name and does not replace the extension, so "report.pdf" and
  // "report.txt" get different partial files.
  EXPECT_EQ(partial_download_path("/home/u/Downloads/report.pdf"), "/home/u/Downloads/report.pdf.partial");
  // A path that ends in a slash or in ".." has no file name, so "archive.zip" is used. The ".." is
  // kept as written, not resolved.
  EXPECT_EQ(partial_download_path("/home/u/Downloads/"), "/home/u/Downloads/archive.zip.partial");
  EXPECT_EQ(partial_download_path("/home/u/.."), "/home/u/../archive.zip.partial");
  EXPECT_EQ(partial_download_path("x"), "x.partial");
}

TEST(CloudUploadPlan, Checks) {
  // Only the part size and the count vary; the id and the empty list of parts already held play no
  // role in these checks.
  auto plan = [](std::uint64_t part, std::uint32_t count) { return UploadPlan{"u", part, count, {}}; };
  constexpr std::uint64_t kMiB = 1'048'576;
  // A plan passes when its part size lies between 1 MiB and 64 MiB, both included, and its count
  // is the file size divided by the part size, rounded up. One byte over 16 MiB therefore needs
  // three parts of 8 MiB, the last with a single byte, and a file of one byte is one part.
  EXPECT_TRUE(check_upload_plan(plan(8 * kMiB, 2), 16 * kMiB));
  EXPECT_TRUE(check_upload_plan(plan(kMiB, 1), 1));
  EXPECT_TRUE(check_upload_plan(plan(64 * kMiB, 1), 64 * kMiB));
  EXPECT_TRUE(check_upload_plan(plan(8 * kMiB, 3), 16 * kMiB + 1));
  // The count is right here: 16 parts of 1048575 bytes cover 16777200, so a 17th is needed. The
  // plan fails on its part size alone, and the same holds for the one above the upper bound.
  EXPECT_EQ(check_upload_plan(plan(kMiB - 1, 17), 16 * kMiB).error().message,
            "bad upload plan: part size 1048575 outside 1048576..=67108864");
  EXPECT_EQ(check_upload_plan(plan(64 * kMiB + 1, 1), 16 * kMiB).error().message,
            "bad upload plan: part size 67108865 outside 1048576..=67108864");
  EXPECT_EQ(check_upload_plan(plan(8 * kMiB, 3), 16 * kMiB).error().message,
            "bad upload plan: 3 parts of 8388608 B do not tile 16777216 B (expected 2)");
  // The count equals the expected zero and the plan is still refused: a plan without parts does
  // not pass, so an empty file cannot take this route.
  EXPECT_EQ(check_upload_plan(plan(kMiB, 0), 0).error().message,
            "bad upload plan: 0 parts of 1048576 B do not tile 0 B (expected 0)");
}

TEST(CloudUploadPlan, Decoding) {
  // In the object form an unknown member is ignored, and an absent "have" means that no part is
  // held yet.
  auto p = decode_upload_plan(nlohmann::json::parse(R"({"uploadId":"u1","partSize":8388608,"partCount":2,"x":1})"));
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(*p, (UploadPlan{"u1", 8388608, 2, {}}));
  // The array form is positional: id, part size, part count, parts held.
  p = decode_upload_plan(nlohmann::json::parse(R"(["u2",1048576,3,[0,2]])"));
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(*p, (UploadPlan{"u2", 1048576, 3, {0, 2}}));
  EXPECT_EQ(decode_upload_plan(nlohmann::json::parse(R"({"partSize":1,"partCount":1})")).error().message,
            "missing field `uploadId`");
  // 4294967296 is 2^32, one more than the 32-bit count can hold. Cut down it would become 0, so it
  // has to be an error.
  EXPECT_FALSE(decode_upload_plan(nlohmann::json::parse(R"({"uploadId":"u","partSize":1,"partCount":4294967296})")));
  // A number written with a fraction is refused even when its value is whole.
  EXPECT_FALSE(decode_upload_plan(nlohmann::json::parse(R"({"uploadId":"u","partSize":1.0,"partCount":1})")));
  EXPECT_FALSE(decode_upload_plan(nlohmann::json::parse(R"({"uploadId":"u","partSize":1,"partCount":1,"have":[-1]})")));
}

// Builds a response in memory, so the mapping and busy tests below need no server.
http::Response reply(long status, std::string body, http::Headers headers = {}) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// The status picks the variant: 401 means not signed in, 507 the storage quota, and 429 the
// monthly limit, provided "kind" is a string; other refusals keep their status as a prefix of the
// text. The body supplies only details, so an unreadable one changes the wording and not the
// variant.
TEST(CloudErrorFromResponse, MapsRefusals) {
  struct Case {
    long status;
    std::string body;
    CloudError want;
  };
  // Members of the wrong type count as absent. A missing message becomes "request failed", and a
  // missing or fractional amount becomes 0, as with "used":1.5. When "failed" names a path, the
  // text gains a suffix in brackets. The number moved joins it only if it is a non-negative
  // integer, so 3 appears while -1, "3" and 3.0 are left out.
  const Case cases[] = {
      {401, R"({"error":"token expired"})", CloudError::not_signed_in("token expired")},
      {401, "", CloudError::not_signed_in("request failed")},
      {401, "<html>no</html>", CloudError::not_signed_in("request failed")},
      {500, "<html>oops</html>", CloudError::other("500: request failed")},
      {500, R"({"error":"boom"})", CloudError::other("500: boom")},
      {500, R"(["error"])", CloudError::other("500: request failed")},
      {500, R"({"error":5})", CloudError::other("500: request failed")},
      {409, R"({"error":"exists","failed":"a/b.txt","moved":3})", CloudError::other("409: exists (3 moved; stopped at a/b.txt)")},
      {409, R"({"error":"exists","failed":"a/b.txt","moved":-1})", CloudError::other("409: exists (stopped at a/b.txt)")},
      {409, R"({"error":"exists","failed":"a/b.txt","moved":"3"})", CloudError::other("409: exists (stopped at a/b.txt)")},
      {409, R"({"error":"exists","failed":"a/b.txt","moved":3.0})", CloudError::other("409: exists (stopped at a/b.txt)")},
      {409, R"({"error":"exists","failed":"a/b.txt"})", CloudError::other("409: exists (stopped at a/b.txt)")},
      {401, R"({"failed":"x","moved":1})", CloudError::not_signed_in("request failed (1 moved; stopped at x)")},
      {507, R"({"used":5368709120,"limit":5368709120})", CloudError::storage_quota(5368709120, 5368709120)},
      {507, R"({"used":1.5,"limit":1000})", CloudError::storage_quota(0, 1000)},
      {507, "", CloudError::storage_quota(0, 0)},
      {429, R"({"kind":"egress","used":10,"limit":5})", CloudError::monthly_limit("egress", 10, 5)},
      {429, R"({"error":"slow down"})", CloudError::other("429: slow down")},
      {429, "", CloudError::other("429: request failed")},
      {429, R"({"kind":7})", CloudError::other("429: request failed")},
      // A member given twice makes the body unreadable: every member counts as absent.
      {500, R"({"error":"a","error":"b"})", CloudError::other("500: request failed")},
      {404, R"({"error":"not found"})", CloudError::other("404: not found")},
  };
  for (const auto& c : cases) EXPECT_EQ(error_from_response(reply(c.status, c.body)), c.want) << c.status << " " << c.body;
}

TEST(CloudBusyRetryAfter, BodyOverHeader) {
  using ms = std::chrono::milliseconds;
  // The body's advice is in milliseconds and the header's in seconds, so "3" becomes 3000 ms. The
  // body wins when it holds a non-negative integer; otherwise the header is tried, which is how -5
  // with a header of "4" gives 4000. A date or a fraction in the header counts as no advice.
  const struct {
    std::optional<std::string> header;
    // A missing header (nullopt) and one sent empty are separate cases; neither gives advice.
    std::string body;
    std::optional<ms> want;
  } cases[] = {
      {"3", R"({"retryAfterMs":1500})", ms(1500)},
      {"3", "not json", ms(3000)},
      {" +2 ", "", ms(2000)},
      {"Wed, 21 Oct 2026 07:28:00 GMT", "", nullopt},
      {"1.5", "", nullopt},
      {"-1", "", nullopt},
      {"", "", nullopt},
      {nullopt, R"({"retryAfterMs":250})", ms(250)},
      {nullopt, R"({"retryAfterMs":2.5})", nullopt},
      {"4", R"({"retryAfterMs":-5})", ms(4000)},
      {"4\x80", "", nullopt},
      {nullopt, "", nullopt},
  };
  for (const auto& c : cases) {
    http::Headers h{{"x-kavri-busy", "1"}};
    if (c.header) h.emplace_back("retry-after", *c.header);
    EXPECT_EQ(busy_retry_after(reply(503, c.body, h)), c.want) << c.header.value_or("none") << " " << c.body;
  }
}

TEST(CloudBusyBackoff, DelaysAndJitter) {
  using ms = std::chrono::milliseconds;
  using namespace std::chrono;
  // The delay is a base times the attempt number, and attempt 0 counts as 1.
  EXPECT_EQ(busy_backoff_delay(0, nullopt, false), ms(250));
  EXPECT_EQ(busy_backoff_delay(1, nullopt, false), ms(250));
  // 250 ms is a floor as well as the default: advice of 100 ms is raised to 250, and three
  // attempts make 750, not 300.
  EXPECT_EQ(busy_backoff_delay(3, ms(100), false), ms(750));
  // Advice finer than a millisecond is cut, not rounded up: 2000.4 ms gives 2000.
  EXPECT_EQ(busy_backoff_delay(1, microseconds(2'000'400), false), ms(2000));
  // 30 × 250 would be 7500 ms; the cap holds it at 5000.
  EXPECT_EQ(busy_backoff_delay(30, nullopt, false), ms(5000));
  EXPECT_EQ(busy_backoff_delay(1, microseconds(5'000'500), false), ms(5000));
  // The product does not fit in 32 bits, so it must be formed in a wider type or saturated for the
  // cap to work on the true value.
  EXPECT_EQ(busy_backoff_delay(UINT32_MAX, nullopt, false), ms(5000));
  EXPECT_EQ(busy_backoff_delay(1, hours(24), false), ms(5000));
  // (r mod 50) × w / 100 more: 0 to 49 per cent.
  const std::pair<std::uint64_t, ms> jitter[] = {{0, ms(5000)}, {49, ms(7450)}, {50, ms(5000)}, {10, ms(5500)}, {UINT64_MAX, ms(5000 + 15 * 50)}};
  // Jitter is added after the cap, so a delay can reach 7450 ms although the cap is 5000. With r =
  // 49 the addition is 49 × 5000 / 100 = 2450. The largest 64-bit value leaves 15 when divided by
  // 50, which adds 750.
  for (const auto& [r, want] : jitter)
    EXPECT_EQ(busy_backoff_delay(30, nullopt, true, [r = r] { return r; }), want) << r;
  // The division truncates: 49 × 250 / 100 is 122.5, so 122 is added to 250.
  EXPECT_EQ(busy_backoff_delay(1, nullopt, true, [] { return std::uint64_t{49}; }), ms(372));
  // No number source is passed, so the built-in one is used. Its values are not predictable, and
  // the loop checks the bounds alone.
  for (int i = 0; i < 200; ++i) {
    auto d = busy_backoff_delay(30, nullopt, true);
    EXPECT_GE(d, ms(5000));
    EXPECT_LE(d, ms(7450));
  }
}

TEST(CloudTransportLabel, Texts) {
  // The label joins the scheme, the version as given, and the lane in square brackets; the
  // automatic lane adds no bracket. The scheme is read from a plain lower-case "https" prefix, so
  // even "https" without a colon counts. Version 3 is the one that gets an addition, "(QUIC)".
  EXPECT_EQ(transport_label_text("https://h/storage", "1.1", HttpMode::kHttp1), "HTTPS \u00b7 HTTP/1.1 [http1]");
  EXPECT_EQ(transport_label_text("https://h/storage", "2", HttpMode::kH2Adaptive), "HTTPS \u00b7 HTTP/2 [h2-adaptive]");
  EXPECT_EQ(transport_label_text("https://h/storage", "2", HttpMode::kAuto), "HTTPS \u00b7 HTTP/2");
  EXPECT_EQ(transport_label_text("http://h/storage", "1.1", HttpMode::kHttp1), "HTTP \u00b7 HTTP/1.1 [http1]");
  EXPECT_EQ(transport_label_text("https", "1.0", HttpMode::kAuto), "HTTPS \u00b7 HTTP/1.0");
  EXPECT_EQ(transport_label_text("HTTPS://h", "3", HttpMode::kAuto), "HTTP \u00b7 HTTP/3 (QUIC)");
  EXPECT_EQ(transport_label_text("https:/", "0.9", HttpMode::kAuto), "HTTPS \u00b7 HTTP/0.9");
}

TEST(CloudTokenTransport, HttpsOrLoopbackOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"https://h/storage", true},
      {"HTTPS://h/storage", true},
      {"http://127.0.0.1:8080/storage", true},
      {"http://127.9.8.7/storage", true},
      {"http://[::1]:9/storage", true},
      {"http://10.0.0.2:8080/storage", false},
      {"http://localhost:8080/storage", false},
      {"http://127.0.0.1.example.com/storage", false},
      {"http://127.0.0.1@evil.test/storage", false},
      {"http://evil.test@127.0.0.1/storage", true},
      {"http://[::ffff:127.0.0.1]/storage", false},
      {"http://[::2]/storage", false},
      {"http://128.0.0.1/storage", false},
      {"WSS://h/storage", false},
      {"/storage", false},
      {"ftp://h/storage", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(check_token_transport(url).has_value(), ok) << url;
  // The message names the host without its port.
  EXPECT_EQ(check_token_transport("http://10.0.0.2:8080/storage").error().message,
            "refusing to send the sign-in token to 10.0.0.2 over plain http: the cloud service must be reached over "
            "https");
}

TEST(CloudWebLink, OnlyHttpAndHttps) {
  EXPECT_TRUE(is_web_link("https://share.test/s/1"));
  EXPECT_TRUE(is_web_link("HTTP://share.test/s/1"));
  // Other schemes are refused whatever comes after them, so a link taken from a reply cannot run a
  // script or open a local file.
  EXPECT_FALSE(is_web_link("javascript:alert(1)"));
  EXPECT_FALSE(is_web_link("file:///etc/passwd"));
  EXPECT_FALSE(is_web_link("https://"));
  EXPECT_FALSE(is_web_link("mailto:a@b"));
}

TEST(CloudBodies, ByteExact) {
  // A new share lists each member, with null for those not set, and its keys are in alphabetical
  // order.
  EXPECT_EQ(new_share_body(NewShare{.path = "docs/a.txt"}),
            R"({"dir":false,"expiresSecs":null,"maxDownloads":null,"message":null,"name":null,"password":null,"path":"docs/a.txt"})");
  // Quotes and line breaks are escaped, while "ä" stays as raw UTF-8.
  EXPECT_EQ(new_share_body(NewShare{.path = "docs",
                                    .dir = true,
                                    .password = "pw\"",
                                    .expires_secs = 3600,
                                    .max_downloads = 5,
                                    .name = "Päckchen",
                                    .message = "a\nb"}),
            "{\"dir\":true,\"expiresSecs\":3600,\"maxDownloads\":5,\"message\":\"a\\nb\",\"name\":\"Päckchen\","
            "\"password\":\"pw\\\"\",\"path\":\"docs\"}");
  // A change carries just the members that were set, so an empty change is "{}" and leaves the
  // rest of the share untouched.
  EXPECT_EQ(share_changes_body({}), "{}");
  // Zero and the empty string are values in their own right: they are sent, unlike a member that
  // was not given.
  EXPECT_EQ(share_changes_body({.max_downloads = 0, .password = ""}), R"({"maxDownloads":0,"password":""})");
  EXPECT_EQ(share_changes_body({.expires_secs = 0}), R"({"expiresSecs":0})");
  // The keys here follow a fixed order that is not alphabetical ("password" comes before "name"),
  // so a serializer that sorts its keys would break this body.
  EXPECT_EQ(share_changes_body({.expires_secs = 86400, .max_downloads = 3, .password = "p", .name = "", .message = "m"}),
            R"({"expiresSecs":86400,"maxDownloads":3,"password":"p","name":"","message":"m"})");
  EXPECT_EQ(rename_body("a/b.txt", "a/c.txt"), R"({"from":"a/b.txt","to":"a/c.txt"})");
  EXPECT_EQ(mkdir_body("a b"), R"({"path":"a b"})");
  // The two flags are the directory flag and then the overwrite flag. They differ here, so
  // swapping them would show.
  EXPECT_EQ(move_copy_body("a", "b/a", true, false), R"({"dir":true,"from":"a","overwrite":false,"to":"b/a"})");
}

TEST(CloudPositionalFile, ReadsAndWritesAtOffsets) {
  test::TempDir dir("cloud-pf");
  auto path = dir.path / "f.bin";
  // O_EXCL makes the open fail if the file already exists, so the test starts from an empty file
  // of its own.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto shared = shared_file_new(fd, path.string());
  EXPECT_EQ(*shared.path, path.string());
  std::string a = "hello", b = "world";
  // The second half is written first, which leaves a gap that the next write fills. The result
  // does not depend on order, as it would with a shared file position.
  ASSERT_TRUE(shared.file->write_at(5, std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size())));
  ASSERT_TRUE(shared.file->write_at(0, std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size())));
  ASSERT_TRUE(shared.file->sync_all());
  ASSERT_TRUE(shared.file->sync_data());
  std::uint8_t buf[16] = {};
  // Ten bytes are in the file and the buffer takes 16, so reading from offset 3 gives 7. A short
  // count at the end of the file is a success, and callers must use the count.
  auto n = shared.file->read_at(3, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "loworld");
  // Shortening cuts "helloworld" down to "he".
  ASSERT_TRUE(shared.file->set_len(2));
  EXPECT_EQ(*shared.file->read_at(0, buf), 2u);
  // Reading past the end gives a count of 0, not an error.
  EXPECT_EQ(*shared.file->read_at(9, buf), 0u);
  // Reads the file again through its path, so the check does not rest on the object under test.
  EXPECT_EQ(test::slurp(path), "he");
}

}  // namespace
}  // namespace kavri::cloud
