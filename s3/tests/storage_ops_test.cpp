// The storage operations over a local-folder store and over the Drive double: the upload
// entry's roads and its single-put boundary, rename, and the access check.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "gdrive_fixture.hpp"
#include "kavri/objstore/store.hpp"
#include "kavri/s3/storage_ops.hpp"
#include "kavri/test/bytes.hpp"
#include "kavri/test/temp_dir.hpp"

namespace kavri::s3::gdrive::testing {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

class StorageOpsTest : public DriveTest {
 protected:
  StorageBackend local_backend() {
    fs::create_directories(store_dir_.path);
    auto store = objstore::make_local({store_dir_.path.string()});
    EXPECT_TRUE(store) << (store ? "" : store.error().message);
    StorageBackend b;
    b.kind = BackendKind::LocalMount;
    b.client = *store;
    b.lane_stats = std::make_shared<LaneStats>();
    return b;
  }
  StorageBackend drive_backend() {
    StorageBackend b;
    b.kind = BackendKind::GoogleDrive;
    b.client = session();
    b.lane_stats = std::make_shared<LaneStats>();
    return b;
  }
  fs::path file(const std::string& name, std::size_t size) {
    fs::path p = files_.path / name;
    kavri::test::put(p, kavri::test::random_string(size, static_cast<std::uint32_t>(size)));
    return p;
  }
  Calls upload(const StorageBackend& b, const fs::path& p, const std::string& key, Result<void>* out = nullptr) {
    auto calls = std::make_shared<std::pair<std::mutex, Calls>>();
    Progress prog = [calls](std::uint64_t d, std::uint64_t t) {
      std::lock_guard lk(calls->first);
      calls->second.emplace_back(d, t);
    };
    auto r = run(upload_file(b, p, key, prog));
    if (out) {
      *out = r;
    } else {
      EXPECT_TRUE(r) << r.error().message;
    }
    return calls->second;
  }
  kavri::test::TempDir store_dir_{"store"};
  kavri::test::TempDir files_{"files"};
};

TEST_F(StorageOpsTest, SinglePutUpToEightMiBThenParts) {
  auto b = local_backend();
  const std::uint64_t edge = 8 * 1024 * 1024;
  EXPECT_EQ(upload(b, file("edge", edge), "/a/edge/"), (Calls{{edge, edge}}));
  EXPECT_TRUE(kavri::test::slurp(store_dir_.path / "a" / "edge") == kavri::test::slurp(files_.path / "edge"));
  Calls more = upload(b, file("more", edge + 1), "a/more");
  ASSERT_GE(more.size(), 2u);
  // Bytes count as the parts reach the store: the first report is the first 5 MiB part.
  EXPECT_EQ(more.front(), (std::pair<std::uint64_t, std::uint64_t>{objstore::kPartSize, edge + 1}));
  EXPECT_EQ(more.back(), (std::pair<std::uint64_t, std::uint64_t>{edge + 1, edge + 1}));
  EXPECT_TRUE(kavri::test::slurp(store_dir_.path / "a" / "more") == kavri::test::slurp(files_.path / "more"));
  EXPECT_EQ(upload(b, file("empty", 0), "empty"), (Calls{{0, 0}}));
  EXPECT_TRUE(fs::exists(store_dir_.path / "empty"));
}

TEST_F(StorageOpsTest, MissingFileFailsBeforeAnyRequest) {
  auto b = local_backend();
  Result<void> r;
  upload(b, files_.path / "nope", "nope", &r);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, fmt::format("open {}: No such file or directory", (files_.path / "nope").string()));
}

TEST_F(StorageOpsTest, LanesServeS3OnlyAndDriveTakesItsOwnRoad) {
  auto d = drive_backend();
  d.lane_addrs = {"127.0.0.1"};
  // Drive's store takes the writer's road as every store does: one put, counted once it is in.
  EXPECT_EQ(upload(d, file("small", 1000), "x/small"), (Calls{{1000, 1000}}));
  EXPECT_TRUE(drive_.at_path("x/small"));
  EXPECT_EQ(upload(d, file("zero", 0), "zero"), (Calls{{0, 0}}));

  // An S3 integration with an address takes the lanes: the signed multipart client, here
  // toward a loopback port where nothing listens, never the object-store handle.
  kavri::test::ScopedEnv config_root("KAVRI_CONFIG_ROOT", files_.path.c_str());
  auto s3 = local_backend();
  s3.kind = BackendKind::S3;
  s3.profile.endpoint = "http://127.0.0.1:1";
  s3.profile.allow_http = true;
  s3.profile.path_style = true;
  s3.profile.bucket = "bucket";
  s3.profile.region = "us-east-1";
  s3.profile.access_key = "ak";
  s3.secret = "sk";
  s3.lane_addrs = {"127.0.0.1"};
  Result<void> r;
  upload(s3, file("lanes", 10), "lanes", &r);
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(store_dir_.path / "lanes"));
  {
    std::lock_guard lk(s3.lane_stats->m);
    ASSERT_TRUE(s3.lane_stats->record);
    EXPECT_EQ(s3.lane_stats->record->addrs, std::vector<std::string>{"127.0.0.1"});
  }
  auto azure = local_backend();
  azure.kind = BackendKind::AzureBlob;
  azure.lane_addrs = {"127.0.0.1"};
  upload(azure, file("az", 10), "az");
  EXPECT_TRUE(fs::exists(store_dir_.path / "az"));
}

// Another program moves a folder away between two uploads into it: the second goes to the
// folder's place as it is now, never into the moved folder.
TEST_F(StorageOpsTest, DriveUploadGoesWhereItsKeySaysNow) {
  auto d = drive_backend();
  upload(d, file("one", 10), "a/b/one");
  auto b = drive_.at_path("a/b");
  ASSERT_TRUE(b);
  drive_.move_item(b->id, "root", "b");
  upload(d, file("two", 20), "a/b/two");
  auto two = drive_.at_path("a/b/two");
  ASSERT_TRUE(two);
  ASSERT_TRUE(two->content);
  EXPECT_TRUE(*two->content == kavri::test::slurp(files_.path / "two"));
  EXPECT_NE(two->parents, std::vector<std::string>{b->id});
  EXPECT_EQ(drive_.children(b->id).size(), 1u);
}

// A rename onto a name Drive already holds: the renamed file takes the name (the one there
// before goes, as an upload's target does), so what the key reads is what was renamed; a
// folder is renamed with what it holds.
TEST_F(StorageOpsTest, DriveRenameTakesTheNameItIsGiven) {
  auto d = drive_backend();
  std::string docs = drive_.add_folder("root", "docs");
  drive_.add_file(docs, "a.jpg", "old");
  std::string moved = drive_.add_file("root", "a.jpg", "new");
  ASSERT_TRUE(run(rename_object(d, "a.jpg", "docs/a.jpg")));
  auto now = drive_.at_path("docs/a.jpg");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->id, moved);
  EXPECT_EQ(drive_.children(docs).size(), 1u);

  drive_.add_file(drive_.add_folder(docs, "2024"), "b.jpg", "b");
  ASSERT_TRUE(run(rename_object(d, "docs/2024", "docs/2025")));
  EXPECT_TRUE(drive_.at_path("docs/2025/b.jpg"));
  EXPECT_FALSE(drive_.at_path("docs/2024"));
}

// A rename held to the version a listing gave: a file and a folder of one name are told
// apart by it, and an id no item at the path has any more changes nothing.
TEST_F(StorageOpsTest, DriveRenameOfAListedItemTakesThatItem) {
  auto d = drive_backend();
  std::string file = drive_.add_file("root", "x", "file");
  std::string dir = drive_.add_folder("root", "x");
  drive_.add_file(dir, "in", "i");
  ASSERT_TRUE(run(rename_object(d, "x", "y", dir)));
  EXPECT_EQ(drive_.at_path("y/in")->parents, std::vector<std::string>{dir});
  EXPECT_EQ(drive_.item(file)->name, "x");

  auto stale = run(rename_object(d, "x", "z", dir));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "x changed in Google Drive since it was listed — list the folder again");
  EXPECT_EQ(drive_.item(file)->name, "x");
  EXPECT_EQ(drive_.item(dir)->name, "y");
  // Without a listed version the path names what is there.
  ASSERT_TRUE(run(rename_object(d, "x", "z")));
  EXPECT_EQ(drive_.item(file)->name, "z");
}

TEST_F(StorageOpsTest, RenameAndAccessOnBothKinds) {
  auto b = local_backend();
  ASSERT_TRUE(run(check_storage_access(b)));
  upload(b, file("f", 10), "dir/f");
  ASSERT_TRUE(run(rename_object(b, "/dir/f", "dir/g/")));
  EXPECT_TRUE(fs::exists(store_dir_.path / "dir" / "g"));
  EXPECT_FALSE(run(rename_object(b, "dir/none", "dir/other")));

  auto d = drive_backend();
  ASSERT_TRUE(run(check_storage_access(d)));
  std::string id = drive_.add_file("root", "a.jpg", "x");
  ASSERT_TRUE(run(rename_object(d, "a.jpg", "docs/a.jpg")));
  EXPECT_EQ(drive_.item(id)->parents, std::vector<std::string>{drive_.at_path("docs")->id});
  auto none = run(rename_object(d, "gone.jpg", "x.jpg"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no such file in Drive: gone.jpg");
  drive_.add_fault(status_fault("GET /drive/v3/about", 403));
  auto refused = run(check_storage_access(d));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("about.get: HTTP 403 Forbidden")) << refused.error().message;
}

}  // namespace
}  // namespace kavri::s3::gdrive::testing
