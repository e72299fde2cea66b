// The S3 store against the fault double: what no real server here shows.
#include <gtest/gtest.h>

#include "conformance.hpp"
#include "kavri/objstore/s3.hpp"
#include "kavri/test_s3/s3_double.hpp"

namespace kavri::objstore {
namespace {

using namespace testing;

struct Double {
  runtime::Runtime rt{2, 2};
  test_s3::S3Double dbl{rt, "kavri-faults"};
  std::shared_ptr<S3Store> store() {
    S3Config c;
    c.bucket = "kavri-faults";
    c.endpoint = dbl.endpoint();
    c.virtual_hosted = false;
    c.allow_http = true;
    c.credentials = S3Credentials{"k", "s"};
    c.page_size = 2;
    c.retry.base_delay = std::chrono::milliseconds(1);
    return *make_s3_store(std::move(c));
  }
};

TEST(S3Faults, ListPartsFollowsIsTruncatedAcrossPages) {
  Double d;
  d.dbl.set_faults({.list_parts_page = 2});
  auto r = d.rt.spawn([](std::shared_ptr<S3Store> s) -> runtime::Task<Result<std::vector<PartInfo>>> {
                 auto sink = co_await s->start_parts(P("p/x"));
                 if (!sink) co_return fail(sink.error());
                 for (std::size_t i = 0; i < 5; ++i) KAVRI_CO_TRY(co_await (*sink)->upload_part(i, 0, std::string(10 + i, 'a')));
                 co_return co_await s->list_parts(P("p/x"), "up1");  // the double's first upload id
               }(d.store()))
               .wait();
  ASSERT_TRUE(r) << r.error().message;
  // Five parts two a page: three requests, each passing on the marker of the last.
  int pages = 0;
  for (auto& line : d.dbl.seen()) pages += line.starts_with("GET ") && line.find("uploadId=up1") != std::string::npos;
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(r->size(), 5u);
  for (std::uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*r)[i].number, i + 1);
    EXPECT_EQ((*r)[i].size, 10 + i);
    EXPECT_EQ((*r)[i].etag.find('"'), std::string::npos) << "quotes (&quot;) stay around the ETag";
  }
}

TEST(S3Faults, ErrorInsideA200CompletionFailsTheWriteAndAbortsIt) {
  Double d;
  d.dbl.set_faults({.error_in_completion = true});
  auto r = d.rt.spawn([](std::shared_ptr<S3Store> s) -> runtime::Task<Result<ObjectMeta>> {
                 auto w = s->put_multipart(P("c/x"));
                 KAVRI_CO_TRY(co_await w->write(pattern(kPartSize + 5)));
                 co_return co_await w->finish();
               }(d.store()))
               .wait();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("InternalError"), std::string::npos) << r.error().message;
  EXPECT_FALSE(d.dbl.objects().contains("c/x"));
  EXPECT_EQ(d.dbl.open_uploads(), 0u) << "the failed upload is aborted";
}

TEST(S3Faults, PartReplyWithoutETagFailsTheWrite) {
  Double d;
  d.dbl.set_faults({.part_without_etag = true});
  auto r = d.rt.spawn([](std::shared_ptr<S3Store> s) -> runtime::Task<Result<ObjectMeta>> {
                 auto w = s->put_multipart(P("e/x"));
                 KAVRI_CO_TRY(co_await w->write(pattern(kPartSize + 5)));
                 co_return co_await w->finish();
               }(d.store()))
               .wait();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("sent no ETag"), std::string::npos) << r.error().message;
  EXPECT_EQ(d.dbl.open_uploads(), 0u);
}

TEST(S3Faults, ReadThatIgnoresItsRangeFails) {
  Double d;
  auto s = d.store();
  ASSERT_TRUE(d.rt.spawn(s->put(P("r"), "0123456789")).wait());
  d.dbl.set_faults({.ignore_range = true});
  auto r = d.rt.spawn(s->get_range(P("r"), {3, 4})).wait();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("ignored the byte range"), std::string::npos) << r.error().message;
  // A range that covers the whole object may come back whole.
  auto whole = d.rt.spawn(s->get_range(P("r"), {0, 10})).wait();
  EXPECT_EQ(whole.value_or("<error>"), "0123456789");
}

TEST(S3Faults, IdempotentRequestsRetryAfter503AndOthersDoNot) {
  Double d;
  auto s = d.store();
  d.dbl.set_faults({.fail_next = 2});
  auto put = d.rt.spawn(s->put(P("x"), "v")).wait();
  ASSERT_TRUE(put) << put.error().message;
  EXPECT_EQ(d.dbl.requests(), 3);
  // Starting a multipart upload is not repeated: a second start would leave an orphan.
  d.dbl.set_faults({.fail_next = 1});
  auto start = d.rt.spawn(s->start_parts(P("y"))).wait();
  ASSERT_FALSE(start);
  EXPECT_NE(start.error().message.find("SlowDown"), std::string::npos) << start.error().message;
  EXPECT_EQ(d.dbl.requests(), 4);
  // Retries end: the last refusal is the answer.
  d.dbl.set_faults({.fail_next = 10});
  auto gone = d.rt.spawn(s->head(P("x"))).wait();
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message.find("503"), std::string::npos) << gone.error().message;
  EXPECT_EQ(d.dbl.requests(), 8);
}

}  // namespace
}  // namespace kavri::objstore
