// The S3 multipart writer against answers no real server here gives: a completion answered
// 200 with an Error document in its other forms, one whose answer never comes, and ETags that
// need escaping in the completion body.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "kavri/objstore/s3.hpp"
#include "kavri/test/fake_http.hpp"

namespace kavri::objstore {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result without a check, so pass it only literals that are known to parse.
Path P(std::string_view s) { return *Path::parse(s); }

// A bucket that takes one multipart upload and answers its completion as the test says.
struct CompletionServer {
  // Held for the whole of each request, since requests may arrive on different runtime threads.
  // The tests touch the fields without it, so they set them before the upload starts and read them
  // after it has returned.
  std::mutex m;
  std::optional<std::string> completion;  // none: never answered
  // With false, HEAD answers 404, as if the parts had never been joined. The size below matters
  // only when this is true.
  bool head_finds_object = false;
  std::uint64_t object_size = 0;
  int aborts = 0, heads = 0;
  std::string completion_body;
  // Tells requests apart by method and query. Returning nullopt leaves the request without an
  // answer.
  std::optional<std::string> handle(const testing::SeenRequest& r) {
    std::lock_guard lk(m);
    if (r.method == "POST" && r.target.ends_with("?uploads="))
      return testing::reply(200, "<InitiateMultipartUploadResult><UploadId>u1</UploadId></InitiateMultipartUploadResult>");
    // Every part gets the same ETag, chosen because its quotes, ampersand and angle brackets must
    // all be escaped when the client repeats it in the completion XML.
    if (r.method == "PUT" && r.target.find("partNumber=") != std::string::npos)
      return testing::reply(200, "", "ETag: \"a&b<1>\"\r\n");
    if (r.method == "POST" && r.target.find("uploadId=u1") != std::string::npos) {
      // Saved before the check for a missing answer, so the body is kept whether or not the client
      // gets a reply.
      completion_body = r.body;
      if (!completion) return std::nullopt;
      return testing::reply(200, *completion);
    }
    // Any DELETE counts as an abort; no test here removes an object.
    if (r.method == "DELETE") {
      ++aborts;
      return testing::reply(204, "");
    }
    if (r.method == "HEAD") {
      ++heads;
      if (!head_finds_object) return testing::reply(404, "");
      // Written out by hand because Content-Length must give the object's size while no body
      // follows, as HTTP allows for HEAD.
      return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nETag: \"joined-2\"\r\nConnection: close\r\n\r\n", object_size);
    }
    // A request outside the expected exchange gets an error, so that it shows up instead of
    // passing as a success.
    return testing::reply(400, "<Error><Code>Unexpected</Code></Error>");
  }
};

struct Harness {
  // Declared first because the server below is built on it. Members are destroyed in reverse
  // order, so the server goes before its runtime.
  runtime::Runtime rt{2, 2};
  std::shared_ptr<CompletionServer> srv = std::make_shared<CompletionServer>();
  // The handler holds its own share of the server state, so the state lives as long as the handler
  // can be called. It needs srv to be initialised already, which the member order ensures.
  testing::TestServer http{rt, [s = srv](const testing::SeenRequest& r) { return s->handle(r); }};
  StorePtr store() {
    S3Config c;
    c.bucket = "kavri-done";
    c.endpoint = http.url("");
    // The bucket goes in the path: the test server has one plain address and no host name per
    // bucket.
    c.virtual_hosted = false;
    c.allow_http = true;
    c.credentials = S3Credentials{"k", "s"};
    // Keeps the waits between retries too short to slow the tests.
    c.retry.base_delay = std::chrono::milliseconds(1);
    return *make_s3(std::move(c));
  }
  struct Out {
    // Starts as a failure, so a run that never reaches finish() cannot look like a success.
    Result<ObjectMeta> meta = fail("not run");
    bool finishing = false;
  };
  Out upload(std::chrono::milliseconds finish_timeout = 10min) {
    // The coroutine takes its inputs as parameters, which its frame keeps; captures would live in
    // the lambda object and depend on its lifetime.
    return *rt.spawn([](StorePtr s, std::chrono::milliseconds limit) -> Task<Out> {
               Out out;
               WriterOptions o;
               // One whole part and a second of 5 bytes. It must equal the length of the string
               // written below.
               o.total = kPartSize + 5;
               o.finish_timeout = limit;
               // Holding a reference is fine here because the writer is declared after out and so
               // is destroyed before it.
               o.on_finishing = [&out] { out.finishing = true; };
               auto w = s->put_multipart(P("d/x"), o);
               auto b = co_await w->begin();
               // Writes only if begin() succeeded; otherwise its error is carried over, so one
               // check below covers both steps.
               Result<void> wr = b ? co_await w->write(std::string(kPartSize + 5, 'z')) : Result<void>(fail(b.error()));
               if (!wr) {
                 out.meta = fail(wr.error());
                 co_return out;
               }
               out.meta = co_await w->finish();
               co_return out;
             }(store(), finish_timeout))
        .wait();
  }
};

TEST(MultipartCompletion, AnErrorDocumentInA200IsAFailureInEveryForm) {
  struct Case {
    const char* answer;
    bool ok;
  };
  // The failures vary in one way each: a namespace attribute, blank lines before the tag, a line
  // break inside the tag after an XML declaration, and no Code element. The last case is a true
  // success, so a check that refused every answer would fail too.
  const Case cases[] = {
      {"<Error xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Code>InternalError</Code><Message>m</Message></Error>", false},
      {"\n   \n<Error>\n<Code>InternalError</Code>\n</Error>\n", false},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error\n><Code>SlowDown</Code></Error>", false},
      {"<Error><Message>no code</Message></Error>", false},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUploadResult><ETag>\"e-2\"</ETag></CompleteMultipartUploadResult>", true},
  };
  for (const auto& c : cases) {
    // A new server for each case, so the abort count starts at 0.
    Harness h;
    h.srv->completion = c.answer;
    auto out = h.upload();
    EXPECT_EQ(out.meta.has_value(), c.ok) << c.answer << ": " << (out.meta ? "" : out.meta.error().message);
    EXPECT_TRUE(out.finishing) << "the upload said it was finishing";
    // An Error document is a definite refusal, so the upload is aborted once; after a success
    // there is nothing to abort.
    EXPECT_EQ(h.srv->aborts, c.ok ? 0 : 1) << c.answer;
    // The ETag "a&b<1>" must arrive with its quotes as &quot;, & as &amp;, < as &lt; and > as
    // &gt;.
    EXPECT_NE(h.srv->completion_body.find("<ETag>&quot;a&amp;b&lt;1&gt;&quot;</ETag>"), std::string::npos) << h.srv->completion_body;
  }
}

// A completion whose answer never comes is bounded on its own; the object is then looked at,
// and an upload the store may have joined is never aborted.
TEST(MultipartCompletion, ALostAnswerIsCheckedAndNeverAborted) {
  {
    Harness h;
    // The completion stays unset, so it gets no answer, but HEAD reports an object of exactly the
    // uploaded size. That is what lets finish() return success after the 300 ms limit.
    h.srv->head_finds_object = true;
    h.srv->object_size = kPartSize + 5;
    auto out = h.upload(300ms);
    ASSERT_TRUE(out.meta) << out.meta.error().message;
    EXPECT_EQ(out.meta->size, kPartSize + 5);
    EXPECT_EQ(h.srv->aborts, 0);
  }
  {
    Harness h;
    // Here HEAD answers 404, so nothing shows that the parts were joined and the timeout itself is
    // reported.
    auto out = h.upload(300ms);
    ASSERT_FALSE(out.meta);
    EXPECT_TRUE(out.meta.error().is(ErrorKind::kTimedOut)) << out.meta.error().message;
    EXPECT_EQ(h.srv->heads, 1);
    EXPECT_EQ(h.srv->aborts, 0) << "the store may still join the parts";
  }
}

}  // namespace
}  // namespace kavri::objstore

// The GCS double (no GCS server runs here): a resumable session interrupted midway resumes
// from the bytes the session says it holds.
#include "kavri/test_gcs/gcs_double.hpp"
#include "multipart_resume.hpp"

namespace kavri::objstore {
namespace {

TEST(GcsSession, AnInterruptedUploadResumesFromTheSessionsBytes) {
  runtime::Runtime rt{2, 2};
  test_gcs::GcsDouble dbl{rt, "kavri-gcs"};
  auto key = test_gcs::make_key("tester@kavri-test.iam.gserviceaccount.com", dbl.token_uri());
  // The double must know the public key of the service account whose JSON the store signs in with.
  dbl.trust(key.email, key.public_pem);
  GcsConfig c;
  c.bucket = "kavri-gcs";
  c.url = dbl.url();
  c.service_account_json = key.json;
  c.retry.base_delay = std::chrono::milliseconds(1);
  auto store = *make_gcs(std::move(c));
  // Four whole parts and 99 bytes. The first run stops after two parts, so the second should start
  // at 2 * kPartSize and send 2 * kPartSize + 99 bytes.
  const std::string data = testing::pattern(4 * kPartSize + 99, 8);
  auto r = rt.spawn(testing::interrupted_then_resumed(store, P("r/big.bin"), data)).wait();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->from, 2 * kPartSize);
  EXPECT_EQ(r->moved, data.size() - 2 * kPartSize);
}

}  // namespace
}  // namespace kavri::objstore

namespace kavri::objstore {
namespace {

// Bytes count while a part's body goes out, not once its answer is in; a part that fails takes
// its bytes back.
TEST(MultipartProgress, APartsBytesCountAsTheyAreSentAndGoBackWhenItFails) {
  runtime::Runtime rt{2, 2};
  auto moved = std::make_shared<std::atomic<std::int64_t>>(0);
  // Starts at -1, so a PUT that never arrived differs from one that arrived with 0 bytes counted.
  auto seen_when_received = std::make_shared<std::atomic<std::int64_t>>(-1);
  kavri::testing::TestServer http{rt, [moved, seen_when_received](const kavri::testing::SeenRequest& r) -> std::optional<std::string> {
                             if (r.method == "POST" && r.target.ends_with("?uploads="))
                               return kavri::testing::reply(200, "<InitiateMultipartUploadResult><UploadId>u1</UploadId></InitiateMultipartUploadResult>");
                             if (r.method == "PUT") {
                               // The whole body is here and not yet answered.
                               seen_when_received->store(moved->load());
                               return kavri::testing::reply(400, "<Error><Code>InvalidPart</Code><Message>refused</Message></Error>");
                             }
                             if (r.method == "DELETE") return kavri::testing::reply(204, "");
                             return kavri::testing::reply(400, "");
                           }};
  S3Config c;
  c.bucket = "kavri-bytes";
  c.endpoint = http.url("");
  c.virtual_hosted = false;
  c.allow_http = true;
  c.credentials = S3Credentials{"k", "s"};
  auto store = *make_s3(std::move(c));
  auto r = rt.spawn([](StorePtr s, std::shared_ptr<std::atomic<std::int64_t>> moved) -> Task<Result<ObjectMeta>> {
               WriterOptions o;
               // With one part out at a time, the count seen by the server belongs to that part
               // alone.
               o.max_in_flight = 1;
               // The count is signed: a failed part reports a negative number, which brings the
               // sum back down.
               o.on_bytes = [moved](std::size_t, std::int64_t n) { *moved += n; };
               auto w = s->put_multipart(P("b/x"), o);
               // One byte more than a part, so a whole part is ready to send. The refusal may
               // surface here or in finish(); either way the task returns it.
               KAVRI_CO_TRY(co_await w->write(std::string(kPartSize + 1, 'q')));
               co_return co_await w->finish();
             }(store, moved))
               .wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(seen_when_received->load(), static_cast<std::int64_t>(kPartSize)) << "the part's bytes counted before its answer";
  EXPECT_EQ(moved->load(), 0) << "the refused part took its bytes back";
}

}  // namespace
}  // namespace kavri::objstore

#include "kavri/test_s3/s3_double.hpp"

namespace kavri::objstore {
namespace {

// A part the store keeps refusing fails the write; the journalled upload stays on the store
// and the next write resumes after the part it holds.
TEST(MultipartFailure, AFailedJournalledUploadStaysAndTheNextWriteResumes) {
  runtime::Runtime rt{2, 2};
  test_s3::S3Double dbl{rt, "kavri-faults"};
  S3Config c;
  c.bucket = "kavri-faults";
  c.endpoint = dbl.endpoint();
  c.virtual_hosted = false;
  c.allow_http = true;
  c.credentials = S3Credentials{"k", "s"};
  c.retry.base_delay = std::chrono::milliseconds(1);
  auto store = *make_s3(std::move(c));
  const std::string data = testing::pattern(2 * kPartSize + 3, 3);
  // Shared by both runs; it is the second run's only knowledge of the first upload.
  auto journal = std::make_shared<testing::MemJournal>();
  auto first = rt.spawn([](StorePtr s, std::string data, std::shared_ptr<testing::MemJournal> j,
                           test_s3::S3Double* dbl) -> Task<Result<ObjectMeta>> {
                  WriterOptions o;
                  o.total = data.size();
                  o.journal = j;
                  o.max_in_flight = 1;
                  auto w = s->put_multipart(P("f/x"), o);
                  KAVRI_CO_TRY(co_await w->begin());
                  KAVRI_CO_TRY(co_await w->write(std::string_view(data).substr(0, kPartSize)));
                  // The first part must have landed before the faults begin. Otherwise it could be
                  // refused as well, and the second run would have nothing to resume after.
                  KAVRI_CO_TRY(co_await w->wait_for_capacity());
                  // The store now refuses every request, past every retry.
                  dbl->set_faults({.fail_next = 1000});
                  auto wr = co_await w->write(std::string_view(data).substr(kPartSize));
                  // The writer is dropped after a failure here, and unlike dropping a healthy one
                  // this leaves the upload and its journal in place.
                  if (!wr) co_return fail(wr.error());
                  co_return co_await w->finish();
                }(store, data, journal, &dbl))
                   .wait();
  ASSERT_FALSE(first);
  EXPECT_TRUE(journal->rec) << "the journal keeps the failed upload";
  // The faults must be lifted before the second run, or its requests would be refused too.
  dbl.set_faults({});
  EXPECT_EQ(dbl.open_uploads(), 1u) << "the failed upload stays on the store for the resume";
  auto second = rt.spawn(testing::write_run(store, P("f/x"), data, journal, std::nullopt)).wait();
  ASSERT_TRUE(second) << second.error().message;
  // Of 2 * kPartSize + 3 bytes the store holds the first part, so the second run sends kPartSize +
  // 3.
  EXPECT_EQ(second->from, kPartSize);
  EXPECT_EQ(second->moved, data.size() - kPartSize);
  EXPECT_TRUE(dbl.objects().at("f/x") == data);
  EXPECT_EQ(dbl.open_uploads(), 0u);
}

}  // namespace
}  // namespace kavri::objstore
