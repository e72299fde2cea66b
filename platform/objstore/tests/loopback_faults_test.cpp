// Every network store (S3, Azure, GCS) against a small loopback server that misbehaves in the
// ways a real one might: busy with Retry-After, lying about the bytes it sends, paging without
// end, never answering. One table row per store kind; the server answers by request line.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <vector>

#include <kavri/test/step_clock.hpp>
#include "conformance.hpp"
#include "kavri/test/fake_http.hpp"

namespace kavri::objstore {
namespace {

using namespace std::chrono_literals;
using kavri::testing::reply;
using kavri::testing::SeenRequest;
using kavri::testing::TestServer;
using objstore::testing::P;

// What the test server is asked, and how it answers.
struct Served {
  std::mutex m;
  std::vector<SeenRequest> seen;
  std::function<std::optional<std::string>(const SeenRequest&, std::size_t n)> answer;
  std::optional<std::string> operator()(const SeenRequest& r) {
    // The lock is held while answer runs, which keeps n in step with the record. An answer that
    // called count() would therefore lock the same mutex twice and hang.
    std::lock_guard lk(m);
    seen.push_back(r);
    return answer(r, seen.size());
  }
  std::size_t count() {
    std::lock_guard lk(m);
    return seen.size();
  }
};

// What a test needs to speak for one store kind: how to build the store against a port, and how
// that service words its replies. A test written against these members runs unchanged for S3,
// Azure and GCS.
struct Kind {
  const char* name;
  std::function<Result<StorePtr>(std::uint16_t port, RetryConfig retry, std::uint32_t page_size, ListLimits limits)> make;
  // A reply to a metadata request for an object of `size` bytes.
  std::function<std::string(std::uint64_t size)> head_reply;
  // A listing page with one object `key` and, when given, the token of the next page.
  std::function<std::string(const std::string& key, const std::string& token)> page_reply;
};

// With the base and the maximum both at 1 ms, the store's own backoff cannot grow and slow the
// tests. A Retry-After of 30 seconds is expected to be kept in full all the same, despite this
// maximum.
RetryConfig quick_retry() {
  RetryConfig r;
  r.base_delay = 1ms;
  r.max_delay = 1ms;
  return r;
}

// The head of a reply to HEAD: its length is the object's, and no body follows.
std::string head_reply(std::uint64_t size) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nETag: \"e1\"\r\nConnection: close\r\n\r\n", size);
}

std::vector<Kind> kinds() {
  return {
      {"s3",
       [](std::uint16_t port, RetryConfig retry, std::uint32_t page, ListLimits limits) {
         S3Config c;
         c.bucket = "bkt";
         c.endpoint = fmt::format("http://127.0.0.1:{}", port);
         // The bucket goes into the path, as a numeric loopback address cannot carry it as a host
         // name prefix.
         c.virtual_hosted = false;
         c.allow_http = true;
         c.credentials = S3Credentials{"k", "s"};
         c.page_size = page;
         c.list_limits = limits;
         c.retry = std::move(retry);
         return make_s3(std::move(c));
       },
       head_reply,
       [](const std::string& key, const std::string& token) {
         // IsTruncated and the continuation token have to agree: an empty token gives "false" and
         // no token element, which marks the last page.
         std::string body = "<ListBucketResult><IsTruncated>" + std::string(token.empty() ? "false" : "true") +
                            "</IsTruncated><Contents><Key>" + key + "</Key><Size>1</Size></Contents>";
         if (!token.empty()) body += "<NextContinuationToken>" + token + "</NextContinuationToken>";
         return reply(200, body + "</ListBucketResult>");
       }},
      {"azure",
       [](std::uint16_t port, RetryConfig retry, std::uint32_t page, ListLimits limits) {
         AzureConfig c;
         c.container = "bkt";
         c.emulator = true;
         // The emulator's addresses carry the account name as the first path segment, so it is
         // part of the endpoint here.
         c.endpoint = fmt::format("http://127.0.0.1:{}/devstoreaccount1", port);
         c.page_size = page;
         c.list_limits = limits;
         c.retry = std::move(retry);
         return make_azure(std::move(c));
       },
       head_reply,
       [](const std::string& key, const std::string& token) {
         // The marker element is sent in either case; an empty one means that no page follows.
         return reply(200, "<EnumerationResults><Blobs><Blob><Name>" + key +
                               "</Name><Properties><Content-Length>1</Content-Length></Properties></Blob></Blobs><NextMarker>" +
                               token + "</NextMarker></EnumerationResults>");
       }},
      {"gcs",
       [](std::uint16_t port, RetryConfig retry, std::uint32_t page, ListLimits limits) {
         // No service account is set. A token exchange would send requests of its own, and the
         // tests count requests and answer them by number.
         GcsConfig c;
         c.bucket = "bkt";
         c.url = fmt::format("http://127.0.0.1:{}", port);
         c.page_size = page;
         c.list_limits = limits;
         c.retry = std::move(retry);
         return make_gcs(std::move(c));
       },
       [](std::uint64_t size) {
         // This metadata comes as a JSON body with the size as a string, where the other two kinds
         // read it from the headers. The doubled braces are fmt's way to write a single one.
         return reply(200, fmt::format(R"({{"name":"k","size":"{}","etag":"e1"}})", size), "Content-Type: application/json\r\n");
       },
       [](const std::string& key, const std::string& token) {
         // The comma belongs to the optional field, so the JSON stays valid with and without a
         // next page.
         std::string next = token.empty() ? "" : fmt::format(R"(,"nextPageToken":"{}")", token);
         return reply(200, fmt::format(R"({{"items":[{{"name":"{}","size":"1"}}]{}}})", key, next));
       }},
  };
}

TEST(LoopbackFaults, BusyStoreIsAskedAgainAfterItsRetryAfterOnTheStoresClock) {
  for (const auto& k : kinds()) {
    runtime::Runtime rt(2, 2);
    Served served;
    // The first request is turned away with a wait of 30 seconds, and later ones succeed.
    served.answer = [&](const SeenRequest&, std::size_t n) -> std::optional<std::string> {
      if (n == 1) return reply(503, "busy", "Retry-After: 30\r\n");
      return k.head_reply(5);
    };
    TestServer srv(rt, std::ref(served));
    // This clock moves when the test sets it, so the 30 seconds cost no real time.
    auto clock = std::make_shared<test::StepClock>();
    auto retry = quick_retry();
    retry.clock = clock;
    auto store = k.make(srv.port(), retry, 1000, {});
    ASSERT_TRUE(store) << k.name << ": " << store.error().message;
    // Not waited for here: the request will sleep on the step clock, and this thread is the one
    // that has to move it on. A wait at this point would never return.
    auto h = rt.spawn((*store)->head(P("k")));
    auto wait = clock->await_sleep(1);
    ASSERT_TRUE(wait) << k.name << ": no wait on the store's clock";
    // The sleep must end exactly 30 seconds after the start, and the count of 1 below shows that
    // nothing was sent again before that time.
    EXPECT_EQ(*wait, clock->start + 30s) << k.name;
    EXPECT_EQ(served.count(), 1u) << k.name;
    // Moving the clock to the deadline lets the second request go out, which brings the count to
    // 2.
    clock->set(*wait);
    auto r = h.wait();
    ASSERT_TRUE(r) << k.name << ": " << r.error().message;
    EXPECT_EQ(r->size, 5u) << k.name;
    EXPECT_EQ(served.count(), 2u) << k.name;
  }
}


// What went wrong is told by the error's kind, the store's own text kept.
TEST(LoopbackFaults, FailuresHaveKinds) {
  // Each row is served to each store kind, so GCS also gets the XML errors and has to keep their
  // text. The kind follows the status: 401 and 403 are denied, 404 is not found, 400 is other.
  // With no body to quote, the status line itself stands in the message.
  struct Case {
    const char* name;
    std::optional<std::string> answer;  // none: the server takes the request and never answers
    ErrorKind kind;
    const char* text;  // a part of the message
  } cases[] = {
      {"wrong signature", reply(403, "<Error><Code>SignatureDoesNotMatch</Code><Message>no</Message></Error>"), ErrorKind::kDenied,
       "SignatureDoesNotMatch"},
      {"unknown key", reply(403, "<Error><Code>InvalidAccessKeyId</Code></Error>"), ErrorKind::kDenied, "InvalidAccessKeyId"},
      {"401 without a body", reply(401, ""), ErrorKind::kDenied, "401 Unauthorized"},
      {"no bucket", reply(404, "<Error><Code>NoSuchBucket</Code><Message>gone</Message></Error>"), ErrorKind::kNotFound,
       "NoSuchBucket"},
      {"no container", reply(404, "<Error><Code>ContainerNotFound</Code></Error>"), ErrorKind::kNotFound, "ContainerNotFound"},
      {"bad request", reply(400, "<Error><Code>InvalidArgument</Code></Error>"), ErrorKind::kOther, "InvalidArgument"},
      {"silent", std::nullopt, ErrorKind::kNoAnswer, "no answer within 300 ms"},
  };
  for (const auto& k : kinds()) {
    for (const auto& c : cases) {
      runtime::Runtime rt(2, 2);
      TestServer srv(rt, [&](const SeenRequest&) { return c.answer; });
      auto retry = quick_retry();
      // Without retries the first failure is the result, and the silent row costs one timeout for
      // each store. The 300 ms set next is repeated in that row's expected text, so change both
      // together.
      retry.max_retries = 0;
      retry.first_byte_timeout = 300ms;
      auto store = k.make(srv.port(), retry, 1000, {});
      ASSERT_TRUE(store) << k.name;
      auto r = rt.spawn((*store)->list(P("p"))).wait();
      ASSERT_FALSE(r) << k.name << " " << c.name;
      EXPECT_EQ(r.error().kind, c.kind) << k.name << " " << c.name << ": " << r.error().message;
      EXPECT_NE(r.error().message.find(c.text), std::string::npos) << k.name << " " << c.name << ": " << r.error().message;
    }
  }
}


// A ranged read takes only the bytes it asked for: bytes 2 to 5 of an object of 100 here.
TEST(LoopbackFaults, RangedReadsTakeOnlyTheBytesAskedFor) {
  // The range asked for is {2, 4}, offset and length, and Content-Range counts its last byte in: 2
  // + 4 - 1 = 5. A short reply is good only where the object ends: "2-3/4" stops at the last byte
  // of four, while "2-3/100" leaves out bytes that exist. An unknown total, "*", is accepted when
  // the range itself fits.
  struct Case {
    const char* name;
    std::string answer;
    const char* want;  // the bytes, or a part of the error text
    bool ok;
  } cases[] = {
      {"right range", reply(206, "2345", "Content-Range: bytes 2-5/100\r\n"), "2345", true},
      {"other bytes", reply(206, "abcd", "Content-Range: bytes 10-13/100\r\n"), "the store sent another range (bytes 10-13/100)", false},
      {"starts elsewhere", reply(206, "1234", "Content-Range: bytes 1-4/100\r\n"), "another range", false},
      {"short before the end", reply(206, "23", "Content-Range: bytes 2-3/100\r\n"), "another range", false},
      {"short at the object's end", reply(206, "23", "Content-Range: bytes 2-3/4\r\n"), "23", true},
      {"unknown length", reply(206, "2345", "Content-Range: bytes 2-5/*\r\n"), "2345", true},
      {"body shorter than its range", reply(206, "23", "Content-Range: bytes 2-5/100\r\n"), "sent 2 bytes of the 4", false},
      {"body longer than its range", reply(206, "234567", "Content-Range: bytes 2-5/100\r\n"), "more than the range", false},
      {"no Content-Range", reply(206, "2345"), "sent no Content-Range", false},
      {"unreadable Content-Range", reply(206, "2345", "Content-Range: 2-5\r\n"), "another range", false},
      {"whole object", reply(200, std::string(100, 'w')), "ignored the byte range", false},
  };
  for (const auto& k : kinds()) {
    for (const auto& c : cases) {
      runtime::Runtime rt(2, 2);
      // The same answer is given however often it is asked, so a retry could not turn a bad row
      // into a good one.
      TestServer srv(rt, [&](const SeenRequest&) -> std::optional<std::string> { return c.answer; });
      auto store = k.make(srv.port(), quick_retry(), 1000, {});
      ASSERT_TRUE(store) << k.name;
      auto r = rt.spawn((*store)->get_range(P("k"), {2, 4})).wait();
      if (c.ok) {
        // The argument of value_or is evaluated even when the read succeeded, so error() is
        // reached only behind the check of r.
        EXPECT_EQ(r.value_or("<error: " + (r ? "" : r.error().message) + ">"), c.want) << k.name << " " << c.name;
      } else {
        ASSERT_FALSE(r) << k.name << " " << c.name << " took " << *r;
        EXPECT_NE(r.error().message.find(c.want), std::string::npos) << k.name << " " << c.name << ": " << r.error().message;
      }
    }
  }
}


// A listing that pages on without end ends with an error, through every road of the store.
TEST(LoopbackFaults, EndlessListingsEndWithAnError) {
  // The page bound and the entry bound are tried apart. Each page brings one entry, so 40 pages
  // stay far below 1000 entries, and 25 entries are passed long before 1000 pages. The tokens from
  // n % 3 run t1, t2, t0, t1: the fourth equals the first but not the one just before it, so
  // comparing neighbours alone would miss the loop.
  struct Case {
    const char* name;
    std::function<std::string(std::size_t page)> token;  // the next page's token after page n (from 1)
    ListLimits limits;
    const char* want;
  } cases[] = {
      {"a new token every page", [](std::size_t n) { return fmt::format("t{}", n); }, {.max_pages = 40, .max_entries = 1000},
       "the store sent more than 40 pages"},
      {"a new token every page, entries bound", [](std::size_t n) { return fmt::format("t{}", n); },
       {.max_pages = 1000, .max_entries = 25}, "more than 25 entries; list a narrower folder"},
      {"an older token again", [](std::size_t n) { return fmt::format("t{}", n % 3); }, {},
       "the store repeated an earlier page token"},
      {"the same token again", [](std::size_t) { return std::string("same"); }, {}, "the store repeated an earlier page token"},
  };
  for (const auto& k : kinds()) {
    for (const auto& c : cases) {
      // Both ways of listing have to stop, the recursive one and the one that groups by folder.
      for (bool delimited : {false, true}) {
        runtime::Runtime rt(2, 2);
        Served served;
        served.answer = [&](const SeenRequest&, std::size_t n) -> std::optional<std::string> {
          // The request number serves as the page number, which holds while each page takes one
          // request. Keys k1, k2 and so on are new each time, so repeated entries cannot be what
          // ends the listing.
          return k.page_reply(fmt::format("k{}", n), c.token(n));
        };
        TestServer srv(rt, std::ref(served));
        auto store = k.make(srv.port(), quick_retry(), 1, c.limits);
        ASSERT_TRUE(store) << k.name;
        std::string got;
        if (delimited) {
          auto r = rt.spawn((*store)->list_with_delimiter(P("p"))).wait();
          // "listed" contains none of the expected texts, so a listing that ends without an error
          // fails the check below.
          got = r ? "listed" : r.error().message;
        } else {
          auto r = rt.spawn((*store)->list(P("p"))).wait();
          got = r ? "listed" : r.error().message;
        }
        EXPECT_NE(got.find(c.want), std::string::npos) << k.name << " " << c.name << " " << delimited << ": " << got;
        EXPECT_TRUE(got.starts_with("list p: ")) << got;
        // An upper limit for the rows with default limits too: a repeated token has to stop them
        // early.
        EXPECT_LE(served.count(), 1000u) << k.name << " " << c.name;
      }
    }
  }
}


// Requests are signed from the server's root, so an endpoint with a path is refused at once
// with a message, instead of its path being dropped without a word.
TEST(LoopbackFaults, S3EndpointWithAPathIsRefused) {
  // A lone trailing slash is accepted as no path, while a query counts as one. The expected texts
  // also hold parts of the advice, so the message must name the address to use instead.
  struct Case {
    std::string endpoint;
    const char* refusal;  // empty: accepted
  } cases[] = {
      {"http://127.0.0.1:9000", ""},
      {"http://127.0.0.1:9000/", ""},
      {"http://127.0.0.1:9000/base", "endpoint: http://127.0.0.1:9000/base has a path (/base); give the server's address without "
                                     "one, such as http://127.0.0.1:9000"},
      {"http://127.0.0.1:9000/base/", "has a path (/base/)"},
      {"http://127.0.0.1:9000?x=1", "has a path (?x=1)"},
      {"https://s3.example.com/s3", "such as https://s3.example.com"},
  };
  for (const auto& c : cases) {
    S3Config cfg;
    cfg.bucket = "bkt";
    cfg.endpoint = c.endpoint;
    // Plain http has to be allowed first, so that an http row is judged by its path and not by its
    // scheme.
    cfg.allow_http = true;
    auto s = make_s3(std::move(cfg));
    // Tests the first character: an empty text marks a row that must be accepted.
    if (!*c.refusal) {
      EXPECT_TRUE(s) << c.endpoint << ": " << s.error().message;
    } else {
      ASSERT_FALSE(s) << c.endpoint;
      EXPECT_NE(s.error().message.find(c.refusal), std::string::npos) << s.error().message;
    }
  }
}

}  // namespace
}  // namespace kavri::objstore
