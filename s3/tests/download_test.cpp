// Object and folder saves through the object-store client against the S3 double, and over the
// lanes against s3rver.
#include <gtest/gtest.h>

#include "kavri/objstore/download.hpp"
#include "kavri/s3/download.hpp"
#include "kavri/test/scoped_env.hpp"
#include "kavri/test/temp_dir.hpp"
#include "kavri/test_objstore/servers.hpp"
#include "kavri/test_s3/s3_double.hpp"

namespace kavri::s3 {
namespace {

namespace fs = std::filesystem;

std::string bytes_of(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  return s;
}

class Save : public ::testing::Test {
 protected:
  test::TempDir dir{"s3-save"};
  runtime::Runtime rt{4, 4};
  test_s3::S3Double dbl{rt, "kavri-save"};
  StorageBackend backend(std::string prefix, std::uint32_t parallelism) {
    Profile p{.id = "p", .provider_id = "minio", .endpoint = dbl.endpoint(), .bucket = "kavri-save", .access_key = "k",
              .prefix = prefix, .path_style = true, .allow_http = true};
    auto b = rt.spawn(open_backend(p, "s")).wait();
    EXPECT_TRUE(b) << b.error().message;
    b->parallelism = parallelism;
    return *b;
  }
  void put(const std::string& key, const std::string& data) {
    auto b = backend("", 1);
    ASSERT_TRUE(rt.spawn((*b.store())->put(objstore::Path::listed(key), data)).wait());
  }
};

TEST_F(Save, RangedAndStreamedRoadsWriteTheSameBytes) {
  std::string data = bytes_of(kLanePartSize + 1);
  put("big.bin", data);
  for (std::uint32_t par : {1u, 2u, 5u}) {
    auto target = dir.path / ("out" + std::to_string(par)) / "big.bin";
    std::vector<std::uint64_t> seen;
    auto r = rt.spawn(download_object(backend("", par), "big.bin", target, [&](std::uint64_t d, std::uint64_t) { seen.push_back(d); })).wait();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(test::slurp(target) == data) << par;
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), data.size());
  }
  put("empty", "");
  auto e = rt.spawn(download_object(backend("", 2), "empty", dir.path / "empty", {})).wait();
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_TRUE(fs::exists(dir.path / "empty"));
  EXPECT_EQ(fs::file_size(dir.path / "empty"), 0u);
}

TEST_F(Save, FailedDownloadLeavesTheOldFile) {
  put("x", bytes_of(100));
  auto target = dir.path / "x";
  test::put(target, "mine");
  dbl.set_faults({.ignore_range = true});
  auto r = rt.spawn(download_object(backend("", 2), "x", target, {})).wait();
  // 100 bytes come in one read of the whole object, which may come back whole.
  ASSERT_TRUE(r) << r.error().message;
  put("y", bytes_of(kLanePartSize + 5));
  auto other = dir.path / "y";
  test::put(other, "mine");
  dbl.set_faults({.ignore_range = true});
  auto bad = rt.spawn(download_object(backend("", 2), "y", other, {})).wait();
  ASSERT_FALSE(bad);
  EXPECT_EQ(test::slurp(other), "mine");
  EXPECT_TRUE(objstore::part_files_of(other).empty());
}

// A link planted at a temporary-looking name beside the target (to a file, or dangling) is
// never written through: every download creates a file of its own.
void expect_part_name_replaced(runtime::Runtime& rt, const StorageBackend& b, const fs::path& dir,
                               const std::string& key, const std::string& data) {
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "a dangling link" : "a link to a file");
    const auto target = dir / (dangling ? "d" : "f") / "obj.bin";
    fs::create_directories(target.parent_path());
    const auto victim = dir / (dangling ? "d" : "f") / "victim";
    if (!dangling) test::put(victim, "untouched");
    fs::create_symlink(victim, target.string() + std::string(objstore::kPartSuffix));
    auto r = rt.spawn(download_object(b, key, target, {})).wait();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(test::slurp(target) == data);
    if (dangling) EXPECT_FALSE(fs::exists(victim));
    else EXPECT_TRUE(test::slurp(victim) == "untouched") << "the link's target was written through";
    EXPECT_FALSE(fs::is_symlink(target));
  }
}

TEST_F(Save, ALinkAtThePartNameIsReplacedNeverFollowed) {
  std::string data = bytes_of(kLanePartSize + 9);
  put("big.bin", data);
  expect_part_name_replaced(rt, backend("", 2), dir.path, "big.bin", data);
}

TEST_F(Save, FolderUnderThePrefixWithMarkersOddSegmentsAndCollisions) {
  put("team/photos/2024/a.jpg", "a");
  put("team/photos/2024/.keep", "");
  put("team/photos/x//y.txt", "xy");
  put("team/photos/up../evil..", "e");
  put("team/photos/c:d", "1");
  put("team/photos/c_d", "2");
  put("team/photos-old/z", "z");
  auto dest = dir.path / "save";
  std::uint64_t last = 0, total = 0;
  auto r = rt.spawn(save_folder(backend("team", 3), "photos", dest, [&](std::uint64_t d, std::uint64_t t) {
                 last = d;
                 total = t;
               }))
               .wait();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, 5u);
  EXPECT_EQ(test::slurp(dest / "2024/a.jpg"), "a");
  EXPECT_FALSE(fs::exists(dest / "2024/.keep"));
  EXPECT_EQ(test::slurp(dest / "x/y.txt"), "xy");
  EXPECT_EQ(test::slurp(dest / "up/evil"), "e");
  // "c:d" and "c_d" both come to c_d: the later is numbered instead of overwriting it.
  EXPECT_TRUE(fs::exists(dest / "c_d"));
  EXPECT_TRUE(fs::exists(dest / "c_d (1)"));
  EXPECT_FALSE(fs::exists(dest / "z"));
  EXPECT_EQ(last, total);
  EXPECT_EQ(total, 1u + 0 + 2 + 1 + 1 + 1);
  auto none = rt.spawn(save_folder(backend("team", 3), "nothing", dest, {})).wait();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no objects under 'nothing'");
}

TEST(MapFolderEntries, Table) {
  std::vector<ListedEntry> e = {{"p/a", 1}, {"p/", 0}, {"q/x", 1}, {"p/d/.keep", 0}, {"p/A", 1}, {"p/a", 1}};
  auto items = map_folder_entries(e, "p/", "/dest");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].local, "/dest/a");
  EXPECT_EQ(items[1].local, "/dest/A");
  EXPECT_EQ(items[2].local, "/dest/a (1)");
  // A ".." segment never leaves the destination.
  auto dots = map_folder_entries({{"p/../x", 1}, {"p/a//b", 1}}, "p/", "/dest");
  ASSERT_EQ(dots.size(), 2u);
  EXPECT_EQ(dots[0].local, "/dest/download.bin/x");
  EXPECT_EQ(dots[1].local, "/dest/a/b");
  auto root = map_folder_entries({{"", 0}, {"r.txt", 1}}, "", "/d");
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0].local, "/d/r.txt");
}

TEST(SaveOverLanes, DownloadObjectTakesTheLanesForS3) {
  if (auto why = test_objstore::S3rver::missing()) GTEST_SKIP() << *why;
  test_objstore::S3rver srv({"kavri-lanes-save"});
  ASSERT_TRUE(srv.ok()) << srv.error;
  test::TempDir dir("s3-save-lanes");
  runtime::Runtime rt(4, 4);
  Profile p{.id = "p", .provider_id = "minio", .endpoint = srv.endpoint(), .bucket = "kavri-lanes-save",
            .access_key = test_objstore::S3rver::kKey, .path_style = true, .allow_http = true};
  auto b = rt.spawn(open_backend(p, test_objstore::S3rver::kSecret)).wait();
  ASSERT_TRUE(b);
  std::string data = bytes_of(2 * kLanePartSize + 3);
  ASSERT_TRUE(rt.spawn((*b->store())->put(objstore::Path::listed("lane/obj"), data)).wait());
  b->lane_addrs = {"127.0.0.1", "127.0.0.2"};
  auto target = dir.path / "obj";
  auto r = rt.spawn(download_object(*b, "lane/obj", target, {})).wait();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(test::slurp(target) == data);
  {
    std::lock_guard lk(b->lane_stats->m);
    ASSERT_TRUE(b->lane_stats->record);
    EXPECT_EQ(b->lane_stats->record->counters[0]->load(), kLanePartSize + 3);
    EXPECT_EQ(b->lane_stats->record->counters[1]->load(), kLanePartSize);
  }
  expect_part_name_replaced(rt, *b, dir.path / "linked", "lane/obj", data);
}

}  // namespace
}  // namespace kavri::s3
