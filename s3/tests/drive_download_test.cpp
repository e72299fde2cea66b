// Downloads from a Google Drive integration through the one download road, against the Drive
// double: a download cut short goes on from the ranges on disk when retried, and a folder
// download saves every item, each under a name of its own.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "gdrive_fixture.hpp"
#include "kavri/s3/download.hpp"
#include "kavri/test/temp_dir.hpp"

namespace kavri::s3 {
namespace {

using gdrive::testing::DriveTest;
using kavri::testing::DriveFault;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DriveDownload : public DriveTest {
 protected:
  StorageBackend backend() {
    StorageBackend b;
    b.kind = BackendKind::GoogleDrive;
    b.client = session();
    b.lane_stats = std::make_shared<LaneStats>();
    b.parallelism = 1;
    return b;
  }
  test::TempDir dir_{"drive-download"};
};

// The second range fails every attempt: the download fails with the first range on disk in
// its kept file, and the retry asks only for the second.
TEST_F(DriveDownload, RetryFetchesOnlyTheRangesMissing) {
  std::string body(objstore::kDownloadRange + 1000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 253);
  std::string id = drive_.add_file(drive_.add_folder("root", "big"), "file.bin", body);
  DriveFault refused;
  refused.match = "GET /drive/v3/files/" + id + "?alt=media";
  refused.kind = DriveFault::Kind::kStatus;
  refused.status = 500;
  refused.skip = 1;
  for (int i = 0; i < 3; ++i) {
    drive_.add_fault(refused);
    refused.skip = 0;
  }
  auto keep = std::make_shared<objstore::KeptDownload>();
  fs::path local = dir_.path / "file.bin";
  auto first = run(download_object(backend(), "big/file.bin", local, {}, keep));
  ASSERT_FALSE(first);
  EXPECT_FALSE(fs::exists(local));
  EXPECT_EQ(keep->bytes(), objstore::kDownloadRange);

  drive_.clear_requests();
  auto again = run(download_object(backend(), "big/file.bin", local, {}, keep));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(slurp(local), body);
  std::vector<std::string> ranges;
  for (auto& r : drive_.requests())
    if (r.target.find("alt=media") != std::string::npos) ranges.push_back(r.headers.count("range") ? r.headers.at("range") : "none");
  EXPECT_EQ(ranges, std::vector<std::string>{fmt::format("bytes={}-{}", objstore::kDownloadRange, body.size() - 1)});
}

// Two folders and two files of one name, a folder deeper down under the older folder: every
// item is saved, each under a name of its own (the one made first keeps the plain name), and
// the count is of what was saved.
TEST_F(DriveDownload, FolderSavesEveryItemUnderItsOwnName) {
  std::string base = drive_.add_folder("root", "base");
  std::string older = drive_.add_folder(base, "f");
  std::string newer = drive_.add_folder(base, "f");
  drive_.add_file(older, "a.txt", "A");
  drive_.add_file(drive_.add_folder(older, "g"), "c.txt", "C");
  drive_.add_file(newer, "b.txt", "B");
  drive_.add_file(base, "x.txt", "first");
  drive_.add_file(base, "x.txt", "second");
  auto n = run(save_folder(backend(), "base", dir_.path / "out", {}, nullptr));
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 5u);
  std::map<std::string, std::string> saved;
  for (auto& e : fs::recursive_directory_iterator(dir_.path / "out"))
    if (e.is_regular_file()) saved[fs::relative(e.path(), dir_.path / "out").string()] = slurp(e.path());
  std::map<std::string, std::string> want = {{"f/a.txt", "A"},     {"f/g/c.txt", "C"},         {"f (1)/b.txt", "B"},
                                             {"x.txt", "first"}, {"x (1).txt", "second"}};
  EXPECT_EQ(saved, want);
}

// A retry of a folder download cut short fetches only the item that failed, though another
// item has its name: each item is kept on its own.
TEST_F(DriveDownload, FolderRetryKeepsItemsOfOneNameApart) {
  std::string base = drive_.add_folder("root", "base");
  drive_.add_file(base, "x.txt", "first");
  std::string second = drive_.add_file(base, "x.txt", "second");
  for (int i = 0; i < 3; ++i) drive_.add_fault(gdrive::testing::status_fault("GET /drive/v3/files/" + second + "?alt=media", 500));
  auto keep = std::make_shared<KeptFolder>();
  StorageBackend b = backend();
  auto first = run(save_folder(b, "base", dir_.path / "out", {}, keep));
  ASSERT_FALSE(first);
  EXPECT_EQ(slurp(dir_.path / "out" / "x.txt"), "first");

  drive_.clear_requests();
  auto again = run(save_folder(b, "base", dir_.path / "out", {}, keep));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, 2u);
  EXPECT_EQ(slurp(dir_.path / "out" / "x.txt"), "first");
  EXPECT_EQ(slurp(dir_.path / "out" / "x (1).txt"), "second");
  std::vector<std::string> media;
  for (auto& r : drive_.requests())
    if (r.target.find("alt=media") != std::string::npos) media.push_back(r.target);
  EXPECT_EQ(media, std::vector<std::string>{"/drive/v3/files/" + second + "?alt=media"});
}

}  // namespace
}  // namespace kavri::s3
