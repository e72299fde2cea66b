// Multipart writes on real servers: resumed after an interruption from the parts the store
// holds (moto's S3 part list, azurite's uncommitted blocks), a cancelled upload that leaves
// nothing listed on moto, and a write of chosen parts on s3rver.
#include <gtest/gtest.h>

#include "kavri/http/http.hpp"
#include "kavri/objstore/azure.hpp"
#include "kavri/objstore/s3.hpp"
#include "kavri/test_objstore/servers.hpp"
#include "multipart_resume.hpp"

namespace kavri::objstore {
namespace {

using namespace testing;
using test_objstore::Azurite;
using test_objstore::Moto;
using test_objstore::S3rver;

// Creates the bucket with a plain PUT and returns the concrete S3Store, since the tests call
// list_uploads() on it.
std::shared_ptr<S3Store> moto_bucket(runtime::Runtime& rt, const Moto& srv, std::string bucket) {
  http::Request req;
  req.method = "PUT";
  req.url = srv.endpoint() + "/" + bucket;
  auto made = rt.spawn(http::Client().send(req)).wait();
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one. A failure is recorded and the function goes on.
  EXPECT_TRUE(made && made->status == 200) << (made ? made->body : made.error().message);
  S3Config c;
  c.bucket = bucket;
  c.endpoint = srv.endpoint();
  c.virtual_hosted = false;
  c.allow_http = true;
  c.credentials = S3Credentials{"testing", "testing"};
  c.retry.base_delay = std::chrono::milliseconds(1);
  return *make_s3_store(std::move(c));
}

// One moto server serves the whole suite, so each test uses a bucket of its own and lists only its
// own uploads.
class MotoParts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves srv_ null when moto is not installed; SetUp then skips each test before anything uses
    // the pointer.
    if (Moto::missing()) return;
    srv_ = new Moto();
  }
  static void TearDownTestSuite() {
    delete srv_;
    srv_ = nullptr;
  }
  void SetUp() override {
    // Must come before the next check, which dereferences srv_.
    if (auto why = Moto::missing()) GTEST_SKIP() << *why;
    ASSERT_TRUE(srv_->ok()) << srv_->error;
  }
  static Moto* srv_;
  runtime::Runtime rt{2, 2};
};
Moto* MotoParts::srv_ = nullptr;

TEST_F(MotoParts, AnInterruptedUploadResumesFromThePartsTheStoreHolds) {
  auto store = moto_bucket(rt, *srv_, "kavri-mp-resume");
  // Five parts, the last of 321 bytes. Two are on the store after the first run, so the second
  // sends 2 * kPartSize + 321 bytes.
  const std::string data = pattern(4 * kPartSize + 321, 9);
  auto r = rt.spawn(interrupted_then_resumed(store, P("r/big.bin"), data)).wait();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->from, 2 * kPartSize);
  EXPECT_EQ(r->moved, data.size() - 2 * kPartSize) << "only the missing parts go the second time";
  // A completed upload must also leave the store's list of unfinished ones.
  auto ups = rt.spawn(store->list_uploads(Path())).wait();
  ASSERT_TRUE(ups) << ups.error().message;
  EXPECT_TRUE(ups->empty());
}

TEST_F(MotoParts, ACancelledUploadLeavesNoUnfinishedUploadListed) {
  auto store = moto_bucket(rt, *srv_, "kavri-mp-cancel");
  const std::string data = pattern(3 * kPartSize + 7, 4);
  auto journal = std::make_shared<MemJournal>();
  // The writer is local to this coroutine, so returning without finish() destroys it, and that is
  // the cancel being tested.
  auto cut = rt.spawn([](std::shared_ptr<S3Store> s, std::string data, std::shared_ptr<MemJournal> j) -> Task<Result<void>> {
                 WriterOptions o;
                 o.total = data.size();
                 o.journal = j;
                 auto w = s->put_multipart(P("c/big.bin"), o);
                 KAVRI_CO_TRY(co_await w->begin());
                 KAVRI_CO_TRY(co_await w->write(std::string_view(data).substr(0, 2 * kPartSize)));
                 // Waits for the parts in flight, so the cancel meets an upload that already holds
                 // data on the store.
                 KAVRI_CO_TRY(co_await w->wait_for_capacity());
                 auto ups = co_await s->list_uploads(Path());
                 if (!ups || ups->size() != 1) co_return fail("the upload is not listed while it runs");
                 // The transfer's task ends here, as a cancel in the window ends it.
                 co_return Result<void>{};
               }(store, data, journal))
                 .wait();
  ASSERT_TRUE(cut) << cut.error().message;
  // Checked without waiting: the journal is cleared as the writer goes, while the abort on the
  // store may come later.
  EXPECT_FALSE(journal->rec) << "a cancelled upload forgets its journal";
  // The abort runs on its own once the writer is gone: wait for the listing to empty.
  std::size_t listed = 1;
  // Up to 500 tries with 20 ms between them, so about 10 s of sleeping plus the time the listings
  // take. The count starts at 1 so that the loop runs at least once.
  for (int i = 0; i < 500 && listed != 0; ++i) {
    auto ups = rt.spawn(store->list_uploads(Path())).wait();
    ASSERT_TRUE(ups) << ups.error().message;
    listed = ups->size();
    if (listed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(listed, 0u) << "moto still lists the cancelled upload";
  // An explicit abort() does the same at once.
  auto ab = rt.spawn([](std::shared_ptr<S3Store> s, std::string data) -> Task<Result<std::size_t>> {
                auto w = s->put_multipart(P("c/other.bin"), 2);
                // One byte over a part gives the writer a whole part to send, so there is an
                // upload for abort() to remove. begin() is not called here, and write() works
                // without it.
                KAVRI_CO_TRY(co_await w->write(std::string_view(data).substr(0, kPartSize + 1)));
                KAVRI_CO_TRY(co_await w->abort());
                // No polling is needed this time, because abort() was awaited before the listing.
                auto ups = co_await s->list_uploads(Path());
                if (!ups) co_return fail(ups.error());
                co_return ups->size();
              }(store, data))
                .wait();
  ASSERT_TRUE(ab) << ab.error().message;
  EXPECT_EQ(*ab, 0u);
}

TEST(AzuriteBlocks, AnInterruptedUploadResumesFromTheUncommittedBlocks) {
  if (auto why = Azurite::missing()) GTEST_SKIP() << *why;
  Azurite srv;
  ASSERT_TRUE(srv.ok()) << srv.error;
  runtime::Runtime rt(2, 2);
  AzureConfig c;
  c.container = "kavri-mp";
  c.emulator = true;
  c.endpoint = srv.endpoint();
  c.retry.base_delay = std::chrono::milliseconds(1);
  auto store = *make_azure_store(c);
  // The container must exist before any block can be sent to it.
  ASSERT_TRUE(rt.spawn(store->create_container()).wait());
  EXPECT_EQ(store->max_parts(), kAzureMaxBlocks);
  const std::string data = pattern(4 * kPartSize + 11, 6);
  auto r = rt.spawn(interrupted_then_resumed(store, P("r/big.bin"), data)).wait();
  ASSERT_TRUE(r) << r.error().message;
  // Azure has no upload id to list parts by; the position comes from the blocks that were staged
  // but not committed.
  EXPECT_EQ(r->from, 2 * kPartSize);
  EXPECT_EQ(r->moved, data.size() - 2 * kPartSize);
}

// One real multipart write with the size known up front: parts of the chosen size, the object
// whole, on a server that checks every signature.
TEST(S3rverParts, AWriteOfKnownSizeGoesInChosenParts) {
  if (auto why = S3rver::missing()) GTEST_SKIP() << *why;
  // The server is given its bucket at the start, so no request to create one is needed.
  S3rver srv({"kavri-mp"});
  ASSERT_TRUE(srv.ok()) << srv.error;
  runtime::Runtime rt(2, 2);
  S3Config c;
  c.bucket = "kavri-mp";
  c.endpoint = srv.endpoint();
  c.virtual_hosted = false;
  c.allow_http = true;
  c.credentials = S3Credentials{S3rver::kKey, S3rver::kSecret};
  auto store = *make_s3_store(c);
  const std::string data = pattern(3 * kPartSize + 1234, 2);
  auto r = rt.spawn([](StorePtr s, std::string data) -> Task<Result<std::pair<WriteRun, std::string>>> {
                // Without a journal there is nothing to resume, so the run starts at 0 and, with
                // no stop, goes on to finish(). Up to 3 parts travel at once.
                auto run = co_await write_run(s, P("k/big.bin"), data, nullptr, std::nullopt, 3);
                if (!run) co_return fail(run.error());
                auto back = co_await read_all(s, P("k/big.bin"));
                if (!back) co_return fail(back.error());
                // Both results go back together, so the part size, the byte count and the content
                // can be checked outside the coroutine.
                co_return std::pair{*run, std::move(*back)};
              }(store, data))
               .wait();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->first.part_size, kPartSize);
  // The 3 * kPartSize + 1234 bytes go as four parts. The sum matches only if no part's bytes are
  // lost or left counted twice.
  EXPECT_EQ(r->first.moved, data.size()) << "every byte counted once";
  EXPECT_TRUE(r->second == data);
}

}  // namespace
}  // namespace kavri::objstore
