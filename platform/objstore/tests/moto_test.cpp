// moto's threaded server for what s3rver lacks: listing unfinished uploads, their parts, and
// aborting one; and the common checks with listings of two entries a page.
#include <gtest/gtest.h>

#include "conformance.hpp"
#include "kavri/http/http.hpp"
#include "kavri/objstore/s3.hpp"
#include "kavri/test_objstore/servers.hpp"

namespace kavri::objstore {
namespace {

using namespace testing;
using test_objstore::Moto;

// For use directly in a test body: GTEST_SKIP and ASSERT_TRUE return from the function they stand
// in, so in a helper they would leave the helper and the test would go on. It also declares srv,
// which then lives until the test ends.
#define NEED_MOTO()                                       \
  if (auto why = Moto::missing()) GTEST_SKIP() << *why;   \
  Moto srv;                                               \
  ASSERT_TRUE(srv.ok()) << srv.error

// Creates the bucket with a bare PUT, then returns the concrete S3 store, since the tests call
// list_uploads, list_parts and start_parts on it.
std::shared_ptr<S3Store> bucket_on(runtime::Runtime& rt, const Moto& srv, std::string bucket) {
  http::Request req;
  req.method = "PUT";
  req.url = srv.endpoint() + "/" + bucket;
  auto made = rt.spawn(http::Client().send(req)).wait();
  // EXPECT and not ASSERT, whose plain return does not compile in a function that returns a value.
  EXPECT_TRUE(made && made->status == 200) << (made ? made->body : made.error().message);
  S3Config c;
  c.bucket = bucket;
  c.endpoint = srv.endpoint();
  c.virtual_hosted = false;
  c.allow_http = true;
  c.credentials = S3Credentials{"testing", "testing"};
  c.page_size = 2;
  c.retry.base_delay = std::chrono::milliseconds(1);
  return *make_s3_store(std::move(c));
}

TEST(Moto, UnfinishedUploadsAreListedWithTheirPartsAndAborted) {
  NEED_MOTO();
  runtime::Runtime rt(2, 2);
  auto store = bucket_on(rt, srv, "kavri-parts");
  auto r = rt.spawn([](std::shared_ptr<S3Store> s) -> runtime::Task<Result<void>> {
               auto sink = co_await s->start_parts(P("up/big.bin"));
               if (!sink) co_return fail(sink.error());
               // The index given here starts at 0 while the listed part numbers start at 1, so
               // this part comes back as number 1. The second part starts at offset kPartSize and
               // may be short, being the last.
               KAVRI_CO_TRY(co_await (*sink)->upload_part(0, 0, pattern(kPartSize)));
               KAVRI_CO_TRY(co_await (*sink)->upload_part(1, kPartSize, pattern(1000, 2)));
               auto ups = co_await s->list_uploads(P("up"));
               if (!ups) co_return fail(ups.error());
               EXPECT_EQ(ups->size(), 1u);
               // EXPECT_EQ records a failure and goes on, so this return keeps the indexing below
               // off an empty list. ASSERT macros cannot do it, as a coroutine may not use a plain
               // return.
               if (ups->empty()) co_return fail("no upload listed");
               EXPECT_EQ((*ups)[0].path.str(), "up/big.bin");
               auto parts = co_await s->list_parts((*ups)[0].path, (*ups)[0].upload_id);
               if (!parts) co_return fail(parts.error());
               EXPECT_EQ(parts->size(), 2u);
               if (parts->size() == 2) {
                 EXPECT_EQ((*parts)[0].number, 1u);
                 EXPECT_EQ((*parts)[0].size, kPartSize);
                 EXPECT_EQ((*parts)[1].size, 1000u);
                 EXPECT_FALSE((*parts)[1].etag.empty());
               }
               // Comes after both listings, which need the upload still unfinished.
               KAVRI_CO_TRY(co_await (*sink)->abort());
               // The empty path covers the whole bucket, so an upload left under another name
               // would show as well.
               auto after = co_await s->list_uploads(Path());
               if (!after) co_return fail(after.error());
               EXPECT_TRUE(after->empty());
               co_return Result<void>{};
             }(store))
               .wait();
  ASSERT_TRUE(r) << r.error().message;
}

// A writer that fails (here: its object is aborted under it) leaves no upload behind.
TEST(Moto, AbortedWriterLeavesNoUpload) {
  NEED_MOTO();
  runtime::Runtime rt(2, 2);
  auto store = bucket_on(rt, srv, "kavri-abort");
  auto r = rt.spawn([](std::shared_ptr<S3Store> s) -> runtime::Task<Result<void>> {
               auto w = s->put_multipart(P("w/x.bin"), 2);
               // Two full parts and ten bytes, so the writer has whole parts to send before it is
               // aborted.
               KAVRI_CO_TRY(co_await w->write(pattern(kPartSize * 2 + 10)));
               KAVRI_CO_TRY(co_await w->abort());
               auto after = co_await s->list_uploads(Path());
               if (!after) co_return fail(after.error());
               EXPECT_TRUE(after->empty());
               // The abort must not publish the object either: neither an upload nor a finished
               // object may remain.
               EXPECT_TRUE(failed_with(co_await s->head(P("w/x.bin")), ErrorKind::kNotFound));
               co_return Result<void>{};
             }(store))
               .wait();
  ASSERT_TRUE(r) << r.error().message;
}

}  // namespace
}  // namespace kavri::objstore
