#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include "kavri/s3/upload.hpp"
#include "kavri/test/temp_dir.hpp"

namespace kavri::s3 {
namespace {

namespace fs = std::filesystem;

TEST(UploadTask, FolderWalkSkipsLinksAndSpecialFilesAndKeepsBadNames) {
  test::TempDir src("s3-up-src"), dst("s3-up-dst");
  auto root = src.path / "photos";
  fs::create_directories(root / "a/deep");
  fs::create_directories(root / "empty/inner");
  test::put(root / "a/b.jpg", "bb");
  test::put(root / "a/deep/c.jpg", "ccc");
  test::put(root / ".hidden", "");
  test::put(root / std::string("bad\xff.txt"), "x");
  fs::create_symlink(root / "a/b.jpg", root / "link.jpg");
  fs::create_directory_symlink(root / "a", root / "linkdir");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  auto files = collect_upload_files(root);
  ASSERT_TRUE(files) << files.error().message;
  std::set<std::string> rel;
  for (auto& f : *files) rel.insert(f.relative);
  EXPECT_EQ(rel, (std::set<std::string>{"a/b.jpg", "a/deep/c.jpg", ".hidden", "bad\xef\xbf\xbd.txt"}));

  runtime::Runtime rt(2, 2);
  auto b = rt.spawn(open_backend(Profile{.id = "l", .provider_id = "local-mount", .bucket = dst.path.string(), .prefix = "backups"}, "")).wait();
  ASSERT_TRUE(b) << b.error().message;
  b->parallelism = 20;
  std::uint64_t last = 0, total = 0;
  auto n = rt.spawn(upload_folder(*b, root, "2024", "photos", [&](std::uint64_t d, std::uint64_t t) {
                 last = d;
                 total = t;
               }))
               .wait();
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(total, 6u);
  EXPECT_EQ(last, 6u);
  EXPECT_EQ(test::slurp(dst.path / "backups/2024/photos/a/deep/c.jpg"), "ccc");
  EXPECT_TRUE(fs::exists(dst.path / "backups/2024/photos/bad\xef\xbf\xbd.txt"));
  EXPECT_FALSE(fs::exists(dst.path / "backups/2024/photos/link.jpg"));

  auto one = rt.spawn(upload_one(*b, root / "a/b.jpg", "2024", "c.txt", {})).wait();
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(test::slurp(dst.path / "backups/2024/c.txt"), "bb");

  auto empty = rt.spawn(upload_folder(*b, root / "empty", "", "empty", {})).wait();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, (root / "empty").string() + " has no files to upload");
}

}  // namespace
}  // namespace kavri::s3
