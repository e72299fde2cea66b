// What a transfer carries: a folder tree at the catalog's limit of 4096 files with empty
// folders and Unicode names, a folder beyond the limit (refused as a whole, nothing
// written), and one 4 GiB file. Received files are checked by BLAKE3 and byte for byte.
// The 4 GiB scenario needs about 12 GiB of free space in the temporary folder and runs for
// a minute or more.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <fstream>
#include <optional>

#include "harness.hpp"

namespace kavri::acceptance {
namespace {

// `files` small files of 0 to 3000 bytes in 64 folders, names in several scripts, and a few
// empty folders (one nested, one with a Unicode name).
void make_tree(const fs::path& root, int files) {
  const std::vector<std::string> stems = {"plain", "ünïcødé", "файл", "文件", "ファイル", "αρχείο", "emoji-📦", "space name"};
  for (int i = 0; i < files; ++i) {
    const fs::path dir = root / fmt::format("folder-{:02}-{}", i % 64, stems[static_cast<std::size_t>(i % 7)]);
    fs::create_directories(dir);
    write_random_file(dir / fmt::format("{}-{:05}.dat", stems[static_cast<std::size_t>(i) % stems.size()], i),
                      static_cast<std::uint64_t>((i * 7919) % 3001), static_cast<std::uint64_t>(i));
  }
  fs::create_directories(root / "empty");
  fs::create_directories(root / "nested/empty/deeper");
  fs::create_directories(root / "leer-ø-пусто");
}

// Each scenario: a folder of its own, the loopback world and the signalling server in it.
class Content : public ::testing::Test {
 protected:
  TempDir dir{"acc-content"};
  LoopbackWorld world;
  std::optional<SignalProcess> signal;

  void SetUp() override {
    if (!world.ok) GTEST_SKIP() << "cannot create network namespaces";
    signal.emplace(dir.path(), world.name());
    ASSERT_TRUE(signal->ok());
  }
  // A sender offering `offer` and a receiver writing into dest/, both in the world, each
  // given `timeout`.
  std::pair<EngineSpec, EngineSpec> ends(const fs::path& offer, std::chrono::seconds timeout) const {
    auto s = world.place(sender_spec(signal->url(), fresh_code(), {}, {offer.string()}));
    auto r = world.place(receiver_spec(signal->url(), s.code, {}, dir / "dest"));
    s.timeout = r.timeout = timeout;
    return {s, r};
  }
};

TEST_F(Content, FolderTreeAtTheCatalogLimit) {
  make_tree(dir / "src/tree", 4096);
  auto [s, r] = ends(dir / "src/tree", 900s);
  auto o = run_transfer(s, r, dir.path());
  ASSERT_EQ(o.recv_rc, 0) << o.describe();
  EXPECT_EQ(o.send_rc, 0) << o.describe();
  auto want = b3sum_tree(dir / "src"), got = b3sum_tree(dir / "dest");
  EXPECT_EQ(got.size(), 4096u);
  EXPECT_EQ(got, want);
  EXPECT_EQ(empty_dirs(dir / "dest"), empty_dirs(dir / "src"));
  EXPECT_TRUE(same_tree(dir / "src", dir / "dest"));
  EXPECT_TRUE(leftovers(dir / "dest").empty());
}

TEST_F(Content, FolderOfTenThousandFilesIsRefusedWhole) {
  make_tree(dir / "src/tree", 10000);
  auto [s, r] = ends(dir / "src/tree", 300s);
  Process sender = start_engine(s, dir.path(), "sender");
  Process receiver = start_engine(r, dir.path(), "receiver");
  auto rc = receiver.wait(330s);
  // A catalog of more than 4096 files is refused as a whole: the receiver ends with the
  // error and writes nothing.
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 1) << receiver.out() << receiver.err();
  EXPECT_NE(receiver.out().find("bad catalog"), std::string::npos) << receiver.out();
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(dir / "dest", ec) || fs::is_empty(dir / "dest", ec));
}

TEST_F(Content, FourGibFile) {
  struct statvfs st {};
  if (::statvfs(dir.path().c_str(), &st) == 0 &&
      static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize < (12ull << 30))
    GTEST_SKIP() << "less than 12 GiB free in the temporary folder";
  fs::create_directories(dir / "src");
  write_random_file(dir / "src/four.bin", 4ull << 30, 44);
  auto [s, r] = ends(dir / "src/four.bin", 1200s);
  auto o = run_transfer(s, r, dir.path());
  ASSERT_EQ(o.recv_rc, 0) << o.describe();
  EXPECT_EQ(o.send_rc, 0) << o.describe();
  EXPECT_EQ(fs::file_size(dir / "dest/four.bin"), 4ull << 30);
  EXPECT_EQ(b3sum_file(dir / "dest/four.bin"), b3sum_file(dir / "src/four.bin"));
  EXPECT_TRUE(cmp_files(dir / "dest/four.bin", dir / "src/four.bin"));
  EXPECT_TRUE(leftovers(dir / "dest").empty());
}

}  // namespace
}  // namespace kavri::acceptance
