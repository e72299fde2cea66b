// Uploads and downloads started as the page starts them, against the cloud service double: a
// file up and back with the page's texts, and a download cancelled while its answer stalls,
// whose row goes at once and whose staging files are removed, while what a link among them
// points to stays. Every wait is for a condition (30 s only as a hang guard).
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <kavri/test/cloud_service.hpp>
#include <kavri/test/temp_dir.hpp>

#include "cloud_tab/cloud_transfers.hpp"
#include "cloud_tab/download_names.hpp"
#include "i18n/i18n.hpp"

namespace kavri::gui {
namespace {

namespace fs = std::filesystem;
using test::CloudReply;
using test::CloudRule;
using test::CloudService;

constexpr std::string_view kUrl = "wss://signal.test/ws";

template <class F>
bool wait_for(F done) {
  for (int i = 0; i < 30000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

class TransferService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = CloudService::missing()) GTEST_SKIP() << *why;
    auto s = CloudService::start();
    ASSERT_TRUE(s) << s.error().message;
    service_ = std::move(*s);
    resolve_ui_language("en");
    cloud::set_resume_store_folder_for_tests(dir_.path);
    tab_.download_dir = (dir_.path / "Downloads").string();
    fs::create_directory(tab_.download_dir);
    tab_.make_client = [this](std::string_view) {
      CloudClient c;
      c.base_url = service_->base_url();
      c.http = cloud::build_cloud_http_client(cloud::HttpMode::kHttp1, service_->root_pem());
      c.token_source = [this]() -> runtime::Task<Result<std::string>> { co_return service_->token(); };
      return c;
    };
  }
  void TearDown() override { cloud::set_resume_store_folder_for_tests(std::nullopt); }

  CloudEnv env() { return CloudEnv{rt_.executor(), std::string(kUrl), CloudClock::now()}; }
  // The next TransferDone, applied to the page as its drain would.
  std::optional<cmsg::TransferDone> next_done() {
    std::optional<cmsg::TransferDone> got;
    wait_for([&] {
      while (auto m = tab_.results_rx.try_recv()) {
        if (auto* d = std::get_if<cmsg::TransferDone>(&*m)) {
          got = *d;
          apply_cloud_msg(tab_, std::move(*m), rt_.executor(), kUrl, CloudClock::now());
          return true;
        }
      }
      return false;
    });
    return got;
  }

  // The download's local side looked at off the GUI thread, applied as the drain would.
  bool looked() {
    return wait_for([&] {
      while (tab_.local_looks > 0) {
        auto m = tab_.results_rx.try_recv();
        if (!m) return false;
        if (std::holds_alternative<cmsg::DownloadPrepared>(*m))
          apply_cloud_msg(tab_, std::move(*m), rt_.executor(), kUrl, CloudClock::now());
      }
      return true;
    });
  }

  test::TempDir dir_{"cloudxfer"};
  std::unique_ptr<CloudService> service_;
  CloudTab tab_ = cloud_tab_new("/tmp/Downloads");
  // Last, so it goes first: no task of a test outlives the double it talks to.
  runtime::Runtime rt_{2, 2};
};

TEST_F(TransferService, UpAndBackWithThePageTexts) {
  const fs::path src = dir_.path / "memo.txt";
  std::ofstream(src) << "hello, cloud";
  tab_.current_path = "docs";
  queue_cloud_uploads(tab_, env(), {{src.string(), false}});
  ASSERT_EQ(tab_.transfers.size(), 1u);
  auto up = next_done();
  ASSERT_TRUE(up);
  EXPECT_FALSE(up->failed) << up->text;
  EXPECT_TRUE(tab_.transfers.empty());
  EXPECT_TRUE(tab_.notice && tab_.notice->starts_with("Uploaded memo.txt")) << tab_.notice.value_or("");
  ASSERT_TRUE(service_->stat("docs/memo.txt"));
  EXPECT_EQ(service_->stat("docs/memo.txt")->bytes, "hello, cloud");

  tab_.entries = {Entry{"memo.txt", 12, false, std::nullopt}};
  download_cloud_item(tab_, env(), 0, false);
  ASSERT_TRUE(looked());
  auto down = next_done();
  ASSERT_TRUE(down);
  EXPECT_FALSE(down->failed) << down->text;
  EXPECT_TRUE(tab_.notice && tab_.notice->starts_with("Saved memo.txt \u2192 ")) << tab_.notice.value_or("");
  EXPECT_EQ(test::slurp(fs::path(tab_.download_dir) / "memo.txt"), "hello, cloud");

  // Keep both next to it.
  download_cloud_item(tab_, env(), 0, false);
  ASSERT_TRUE(looked());
  ASSERT_TRUE(tab_.download_conflict);
  answer_download_conflict(tab_, env(), false);
  ASSERT_TRUE(looked());
  ASSERT_TRUE(next_done());
  EXPECT_EQ(test::slurp(fs::path(tab_.download_dir) / "memo (1).txt"), "hello, cloud");
  // Nothing hidden is left beside them.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tab_.download_dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"memo (1).txt", "memo.txt"}));
}

// The page hands the listed size to the download: a body that ends early without a declared
// length fails and leaves nothing; an entry listed without a size is taken as it comes.
TEST_F(TransferService, BodyShorterThanListedIsAFailure) {
  service_->put_file("memo.txt", "hello, cloud");
  CloudRule rule;
  rule.path = "/file";
  rule.reply = CloudReply{.status = 200, .body = "hello", .chunked = true};
  service_->script(rule);
  tab_.entries = {Entry{"memo.txt", 12, false, std::nullopt}};
  download_cloud_item(tab_, env(), 0, false);
  ASSERT_TRUE(looked());
  auto down = next_done();
  ASSERT_TRUE(down);
  EXPECT_TRUE(down->failed);
  EXPECT_EQ(down->text, "download: memo.txt ended after 5 of 12 bytes");
  ASSERT_TRUE(wait_for([&] { return fs::is_empty(tab_.download_dir); }));

  service_->script(rule);
  Entry unsized{"memo.txt", 0, false, std::nullopt};
  unsized.size_listed = false;
  tab_.entries = {unsized};
  download_cloud_item(tab_, env(), 0, false);
  ASSERT_TRUE(looked());
  down = next_done();
  ASSERT_TRUE(down);
  EXPECT_FALSE(down->failed) << down->text;
  EXPECT_EQ(test::slurp(fs::path(tab_.download_dir) / "memo.txt"), "hello");
}

// A folder whose items' names the disk cannot hold: every file is saved under a name of its
// own and the page's message says which were renamed.
TEST_F(TransferService, FolderNoticeNamesTheRenamedItems) {
  using namespace std::string_literals;
  service_->put_file("f/a\0x"s, "one");
  service_->put_file("f/a:x", "two");
  tab_.entries = {Entry{"f", 0, true, std::nullopt}};
  download_cloud_item(tab_, env(), 0, false);
  ASSERT_TRUE(looked());
  auto down = next_done();
  ASSERT_TRUE(down);
  EXPECT_FALSE(down->failed) << down->text;
  EXPECT_EQ(down->text, "Saved 2 object(s) from f/ \u2192 " + tab_.download_dir +
                             " 2 item(s) renamed to names of their own on this disk: \u201ca\\0x\u201d \u2192 \u201ca_x\u201d, "
                             "\u201ca:x\u201d \u2192 \u201ca_x (1)\u201d.");
  EXPECT_EQ(test::slurp(fs::path(tab_.download_dir) / "f" / "a_x"), "one");
  EXPECT_EQ(test::slurp(fs::path(tab_.download_dir) / "f" / "a_x (1)"), "two");
}

TEST_F(TransferService, CancelledDownloadLeavesNothingBehind) {
  constexpr std::uint64_t kSize = 4 << 20;
  service_->put_zeros("big.bin", kSize);
  // The answer sends its first 256 KiB, then nothing more while the connection stays open.
  CloudReply stall;
  stall.body = std::string(kSize, '\0');
  stall.stall_after = 262144;
  CloudRule rule;
  rule.method = "GET";
  rule.path = "/file";
  rule.reply = stall;
  service_->script(rule);
  tab_.entries = {Entry{"big.bin", kSize, false, std::nullopt}};
  download_cloud_item(tab_, env(), 0, false);
  ASSERT_TRUE(looked());
  ASSERT_EQ(tab_.transfers.size(), 1u);
  const CloudTransfer& row = tab_.transfers[0];
  const fs::path staging = *row.cleanup_path;
  const std::uint64_t id = row.id;
  auto progress = row.progress;
  ASSERT_TRUE(wait_for([&] { return progress->get().first >= 262144; })) << "no bytes arrived";
  ASSERT_TRUE(local_path_taken(staging));

  EXPECT_TRUE(cancel_cloud_transfer(tab_, rt_.executor(), id));
  EXPECT_TRUE(tab_.transfers.empty());
  EXPECT_EQ(tab_.notice, "Transfer canceled");
  EXPECT_TRUE(wait_for([&] { return !local_path_taken(staging) && !local_path_taken(partial_sibling(staging)); }))
      << staging;
  EXPECT_FALSE(local_path_taken(fs::path(tab_.download_dir) / "big.bin"));
  EXPECT_TRUE(fs::is_empty(tab_.download_dir));
  EXPECT_FALSE(cancel_cloud_transfer(tab_, rt_.executor(), id));  // gone already
}

TEST_F(TransferService, CleanupRemovesLinksNotWhatTheyPointTo) {
  const fs::path keep = dir_.path / "keep";
  fs::create_directory(keep);
  std::ofstream(keep / "precious.txt") << "mine";
  const fs::path downloads = tab_.download_dir;
  // The foreseen staging name is a link to the user's folder; the one the download made is a
  // folder with a link inside; the archive's temporary file sits beside it.
  const fs::path foreseen = downloads / ".photos.kavri-5.partial";
  fs::create_directory_symlink(keep, foreseen);
  auto cell = std::make_shared<cloud::StagingCell>();
  cell->path = downloads / ".photos.kavri-5-1.partial";
  fs::create_directories(cell->path / "sub");
  fs::create_directory_symlink(keep, cell->path / "sub" / "link");
  cell->archive_tmp = downloads / ".photos.kavri-5-1.partial.partial";
  std::ofstream(cell->archive_tmp) << "zip";
  spawn_download_cleanup(rt_.executor(), foreseen, cell);
  EXPECT_TRUE(wait_for([&] { return fs::is_empty(downloads); }));
  EXPECT_EQ(test::slurp(keep / "precious.txt"), "mine");
}

}  // namespace
}  // namespace kavri::gui
