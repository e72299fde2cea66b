// Orders the double controls: two refused parts of one multipart upload, released in either
// order (the error is the first to finish), and transfers whose reply stops mid-body while the
// connection stays open (the stall limit ends them).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <kavri/cloud/resume.hpp>
#include <kavri/cloud/transfer.hpp>
#include <kavri/cloud/upload.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/test/cloud_service.hpp>
#include <kavri/test/temp_dir.hpp>

namespace kavri::cloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::CloudReply;
using test::CloudRule;
using test::CloudService;
constexpr std::uint64_t kMiB = 1048576;

class CloudOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = CloudService::missing()) GTEST_SKIP() << *why;
    auto s = CloudService::start();
    ASSERT_TRUE(s) << s.error().message;
    service_ = std::move(*s);
    set_resume_store_folder_for_tests(dir_.path / "state");
    fs::create_directories(dir_.path / "state");
  }
  void TearDown() override { set_resume_store_folder_for_tests(std::nullopt); }
  CloudClient client(std::chrono::seconds stall = kStallTimeout) {
    auto http = std::make_shared<CloudHttp>(*build_cloud_http_client(HttpMode::kHttp1, service_->root_pem()));
    http->stall_timeout = stall;
    CloudClient c;
    c.base_url = service_->base_url();
    c.http = http;
    c.token_source = [this]() -> runtime::Task<Result<std::string>> { co_return service_->token(); };
    return c;
  }
  // Waits (at most 30 s) until a part upload whose query contains `query` has been received.
  bool part_seen(const std::string& query) {
    for (int i = 0; i < 3000; ++i) {
      for (const auto& r : service_->requests())
        if (r.path == "/storage/upload/part" && r.query.ends_with(query)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  test::TempDir dir_{"cloud-order"};
  runtime::Runtime rt_{2, 2};
  std::unique_ptr<CloudService> service_;
};

// Parts 0 and 1 are refused with their replies held; the one released first is the error,
// whatever its number. The next part's request shows that the first refusal was taken.
TEST_F(CloudOrderTest, FirstRefusedPartToFinishIsTheError) {
  service_->set_part_size(kMiB);
  auto file = dir_.path / "big.bin";
  test::put(file, std::string(16 * kMiB + 1, 'a'));
  for (bool zero_first : {false, true}) {
    SCOPED_TRACE(zero_first ? "part 0 first" : "part 1 first");
    service_->clear_scripts();
    service_->clear_requests();
    std::string tag = zero_first ? "z" : "o";
    CloudReply r0 = CloudReply::json(500, {{"error", "zero"}});
    r0.hold = tag + "0";
    CloudReply r1 = CloudReply::json(500, {{"error", "one"}});
    r1.hold = tag + "1";
    service_->script(CloudRule{.method = "PUT", .path = "/upload/part", .query = "&n=0", .reply = r0});
    service_->script(CloudRule{.method = "PUT", .path = "/upload/part", .query = "&n=1", .reply = r1});
    auto c = client();
    c.fanout = 2;
    c.measuring = true;  // two parts in flight, no stored speed test
    c.fanout = 2;
    auto h = rt_.spawn(cloud_upload_file(c, file, zero_first ? "z.bin" : "o.bin", nullptr));
    ASSERT_TRUE(part_seen("&n=0"));
    ASSERT_TRUE(part_seen("&n=1"));
    service_->release(tag + (zero_first ? "0" : "1"));
    ASSERT_TRUE(part_seen("&n=2"));  // the worker that was refused went on
    service_->release(tag + (zero_first ? "1" : "0"));
    auto r = h.wait();
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error(), CloudError::other(zero_first ? "500: zero" : "500: one"));
  }
}

// A download whose body stops after 1000 bytes while the connection stays open ends once the
// stall limit passes.
TEST_F(CloudOrderTest, StalledDownloadEnds) {
  CloudReply stalled;
  stalled.body = std::string(kMiB, 'x');
  stalled.stall_after = 1000;
  service_->script(CloudRule{.method = "GET", .path = "/file", .reply = stalled});
  auto c = client(2s);
  auto r = rt_.spawn(download_file(c, "any.bin", dir_.path / "any.bin", nullptr)).wait();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_NE(r->error().text().find("stalled: no data for 2 s"), std::string::npos) << r->error().text();
}

// The bytes that came before a stall reach the file while the exchange is still open: the
// client's small pieces are handed on at each round of its loop, not held for the body's end.
TEST_F(CloudOrderTest, BytesBeforeAStallReachTheFileWhileItWaits) {
  CloudReply stalled;
  stalled.body = std::string(kMiB, 'x');
  stalled.stall_after = 1000;
  service_->script(CloudRule{.method = "GET", .path = "/file", .reply = stalled});
  auto c = client(600s);  // the stall limit cannot end it while the test waits
  auto done = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto progress = make_progress([done](std::uint64_t d, std::uint64_t) { done->store(d); });
  auto h = rt_.spawn(download_file(c, "any.bin", dir_.path / "any.bin", progress));
  for (int i = 0; i < 3000 && done->load() < 1000; ++i) std::this_thread::sleep_for(10ms);  // a guard, not a verdict
  EXPECT_EQ(done->load(), 1000u);
  EXPECT_FALSE(h.is_finished());
  h.abort();
  (void)h.wait();
  EXPECT_EQ(test::slurp(dir_.path / "any.bin"), std::string(1000, 'x'));
}

// A single PUT whose reply never comes ends the same way.
TEST_F(CloudOrderTest, StalledUploadReplyEnds) {
  CloudReply stalled = CloudReply::json(200, nlohmann::json::object());
  stalled.stall_after = 0;
  service_->script(CloudRule{.method = "PUT", .path = "/file", .reply = stalled});
  auto file = dir_.path / "small.bin";
  test::put(file, std::string(300'000, 'b'));
  auto c = client(2s);
  auto r = rt_.spawn(cloud_upload_file(c, file, "small.bin", nullptr)).wait();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_NE(r->error().text().find("stalled: no data for 2 s"), std::string::npos) << r->error().text();
}

}  // namespace
}  // namespace kavri::cloud
