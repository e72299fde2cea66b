// Adding paths to the send list against temporary trees: folders, symbolic links inside and at
// the top, unsafe names, the entry cap, a metadata failure in the middle of an item, skipped
// entries in the notice, plan-limit removals and the pairs the session start copies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include <kavri/test/temp_dir.hpp>

#include "i18n/i18n.hpp"
#include "transfer_tab/send_items.hpp"

using namespace kavri;
using namespace kavri::gui;
namespace fs = std::filesystem;

namespace {

// Runs add_send_items on real files in a temporary directory and checks what it leaves behind:
// catalog rows, empty folders, notices and the (name, path) pairs. SetUp wires target_ to the
// fixture's own vectors and puts a counter in place of hashing, so rows stay pending unless a test
// changes that. A test builds a tree with file(), passes paths through add() and reads the catalog
// back. Results pile up over several add() calls in one test, so later counts include earlier rows
// unless notices_ is cleared.
class SendItemsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Notices are compared word for word, so the language is fixed before anything is added.
    resolve_ui_language("en");
    target_.catalog = agent::live_catalog_new();
    target_.notices = &notices_;
    target_.added_items = &added_;
    // Calls and jobs are counted apart, which tells one batch of three jobs from three batches of
    // one.
    target_.start_hashing = [this](std::vector<agent::HashJob> jobs, agent::LiveCatalogPtr) {
      ++hash_starts_;
      hashed_ += jobs.size();
    };
  }

  fs::path file(const fs::path& rel, std::size_t bytes = 3) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << std::string(bytes, 'x');
    return p;
  }
  std::vector<agent::CatalogDisplay> rows() { return agent::live_catalog_snapshot(*target_.catalog); }
  std::vector<std::string> empty_dirs() { return agent::live_catalog_empty_dirs(*target_.catalog); }
  void add(std::vector<std::string> paths) { add_send_items(target_, paths); }

  // Must stay above root_: members are initialised in declaration order and root_ copies its path.
  test::TempDir tmp_{"send-items"};
  fs::path root_ = tmp_.path;
  SendItemsTarget target_;
  std::vector<std::string> notices_;
  std::vector<std::pair<std::string, std::string>> added_;
  int hash_starts_ = 0;
  std::size_t hashed_ = 0;
};

}  // namespace

TEST_F(SendItemsTest, FilesAndFoldersAreListedPendingWithRelativePaths) {
  fs::path single = file("one.txt");
  file("tree/b.txt");
  file("tree/a/z.txt");
  fs::create_directories(root_ / "tree" / "empty");
  // The trailing slash must not cost the folder its name: the relative paths below still begin
  // with "tree/".
  add({single.string(), (root_ / "tree").string() + "/"});
  auto r = rows();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].name, "one.txt");
  EXPECT_EQ(r[0].rel_path, "");
  EXPECT_EQ(r[1].rel_path, "tree/a/z.txt");  // bytewise order, depth first
  EXPECT_EQ(r[2].rel_path, "tree/b.txt");
  for (const auto& row : r) EXPECT_TRUE(row.pending);
  EXPECT_EQ(r[0].id, 0u);
  // Ids run on across both items of the call: 0 for the single file, then 1 and 2 for the folder's
  // files.
  EXPECT_EQ(r[2].id, 2u);
  EXPECT_EQ(empty_dirs(), (std::vector<std::string>{"tree/empty"}));
  EXPECT_TRUE(notices_.empty());
  EXPECT_EQ(added_.size(), 3u);
  EXPECT_EQ(added_[0], (std::pair<std::string, std::string>{"one.txt", single.string()}));
  // Two paths were given, yet hashing starts once, with the jobs of all three files.
  EXPECT_EQ(hash_starts_, 1);
  EXPECT_EQ(hashed_, 3u);
}

// The first half of a pair is the relative path for a file found in a folder and the bare name for
// a file given directly, so three files called "readme" stay distinct.
TEST_F(SendItemsTest, FilesOfOneNameInDifferentFoldersKeepTheirOwnPathsOnTheSendList) {
  fs::path a = file("docs/a/readme");
  fs::path b = file("docs/b/readme");
  fs::path lone = file("readme");
  add({(root_ / "docs").string(), lone.string()});
  EXPECT_EQ(added_, (std::vector<std::pair<std::string, std::string>>{
                        {"docs/a/readme", a.string()}, {"docs/b/readme", b.string()}, {"readme", lone.string()}}));
}

TEST_F(SendItemsTest, SymlinksInsideAreSkippedAndAtTheTopFollowed) {
  // The real file lies outside "links", so it could show up there only if the link were followed.
  file("real/data.bin");
  fs::create_directories(root_ / "links");
  fs::create_symlink(root_ / "real" / "data.bin", root_ / "links" / "to_file");
  add({(root_ / "links").string()});
  // Only a link inside: one skip line, and the folder itself recorded as empty.
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0], "links: 1 item(s) skipped (links/to_file (symlink))");
  EXPECT_EQ(empty_dirs(), (std::vector<std::string>{"links"}));
  EXPECT_TRUE(rows().empty());

  // A link to a folder given as the item: the folder behind it is walked under the link's name.
  fs::create_directory_symlink(root_ / "real", root_ / "top_link");
  add({(root_ / "top_link").string()});
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].rel_path, "top_link/data.bin");
}

TEST_F(SendItemsTest, UnsafeNamesAreSkippedOrRefused) {
  file("dir/ok.txt");
  file("dir/bad\xE2\x80\xAEtxt.exe");  // right-to-left override
  add({(root_ / "dir").string()});
  ASSERT_EQ(rows().size(), 1u);
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_NE(notices_[0].find("(name not usable on the receiver)"), std::string::npos) << notices_[0];

  notices_.clear();
  fs::create_directories(root_ / "evil\xE2\x80\xAE" / "x");
  file("evil\xE2\x80\xAE/x/f");
  // "/" has no last component to serve as a folder name, so it is refused like the folder with the
  // override character.
  add({(root_ / "evil\xE2\x80\xAE").string(), "/"});
  ASSERT_EQ(notices_.size(), 2u);
  // The path appears twice because the reason after the "Couldn't add" prefix starts with it
  // again.
  EXPECT_EQ(notices_[0], "Couldn't add " + (root_ / "evil\xE2\x80\xAE").string() + ": " +
                             (root_ / "evil\xE2\x80\xAE").string() + ": unusable folder name");
  EXPECT_EQ(notices_[1], "Couldn't add /: /: unusable folder name");
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(SendItemsTest, At4096EntriesAcceptedAbove4096Refused) {
  fs::create_directories(root_ / "big");
  for (int i = 0; i < 4096; ++i) std::ofstream(root_ / "big" / ("f" + std::to_string(i)));
  add({(root_ / "big").string()});
  EXPECT_EQ(rows().size(), 4096u);
  EXPECT_TRUE(notices_.empty());

  // The same 4096 files and one empty subfolder: 4097 entries, the whole item refused.
  auto before = rows().size();
  // Folders count as entries too: 4096 files + 1 subfolder = 4097. The 4096 rows already listed
  // are not part of that sum, so the cap is applied to the item alone.
  fs::create_directories(root_ / "big" / "sub");
  add({(root_ / "big").string()});
  EXPECT_EQ(rows().size(), before);
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0], "Couldn't add " + (root_ / "big").string() +
                             ": too many entries (4097) \u2014 the catalog max is 4096");
}

TEST_F(SendItemsTest, AStatFailureMidItemPublishesNothingOfThatItem) {
  file("item/a.txt");
  fs::path b = file("item/b.txt");
  file("item/c.txt");
  fs::path other = file("other.txt");
  auto version_before = target_.catalog->version();
  // Fails for b.txt only, in the manner of stat: -1 with errno set, which the notice turns into
  // text. Files are taken in bytewise order, so a.txt has already succeeded by then and must still
  // not be listed.
  target_.stat_file = [&](const std::string& p, struct stat& st) {
    if (p == b.string()) {
      errno = EACCES;
      return -1;
    }
    return ::stat(p.c_str(), &st);
  };
  // The good file comes second to show that a refused item does not stop the ones after it.
  add({(root_ / "item").string(), other.string()});
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);  // only the other item
  EXPECT_EQ(r[0].name, "other.txt");
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0], "Couldn't add " + (root_ / "item").string() + ": stat " + b.string() + ": " +
                             std::strerror(EACCES));
  // One change for the one published item: the refused one never showed a row.
  EXPECT_EQ(target_.catalog->version(), version_before + 1);
  EXPECT_EQ(added_.size(), 1u);
}

TEST_F(SendItemsTest, RefusalsAndSkipNoticeTexts) {
  fs::create_directories(root_ / "empty");
  // The missing path gives the only notice; the empty folder after it is still recorded.
  add({(root_ / "missing").string(), (root_ / "empty").string()});
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0], "Couldn't add " + (root_ / "missing").string() + ": " + (root_ / "missing").string() +
                             ": No such file or directory");
  // A dropped empty folder: no notice, one empty folder, twice gives it once.
  add({(root_ / "empty").string()});
  EXPECT_EQ(empty_dirs(), (std::vector<std::string>{"empty"}));

  notices_.clear();
  fs::create_directories(root_ / "skips");
  file("skips/keep");
  // The targets don't exist, so these links must be skipped as links without being resolved.
  for (int i = 0; i < 5; ++i) fs::create_symlink("/nonexistent", root_ / "skips" / ("l" + std::to_string(i)));
  add({(root_ / "skips").string()});
  ASSERT_EQ(notices_.size(), 1u);
  // Two of the five skipped entries are named and the other 5 - 2 = 3 are only counted.
  EXPECT_EQ(notices_[0], "skips: 5 item(s) skipped (skips/l0 (symlink), skips/l1 (symlink), \u2026+3 more)");
}

TEST_F(SendItemsTest, SameFileTwiceIsListedTwice) {
  fs::path f = file("dup.txt");
  add({f.string(), f.string()});
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  // Nothing is merged by path: each adding gets a row with its own id.
  EXPECT_NE(r[0].id, r[1].id);
}

TEST_F(SendItemsTest, PlanLimitRemovesOversizedEntriesAtEveryCall) {
  fs::path small = file("small", 10);
  fs::path exact = file("exact", 100);
  fs::path big = file("big", 101);
  add({small.string(), big.string()});  // no limit announced: kept
  EXPECT_EQ(rows().size(), 2u);
  target_.plan_limit = signal::PlanLimit{"free", 100};
  // The limit is inclusive, so 100 bytes stay and 101 go. "big" was listed before the limit
  // existed, so its removal shows that the whole catalog is checked, not just the new item.
  add({exact.string()});
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].name, "small");
  EXPECT_EQ(r[1].name, "exact");
  ASSERT_EQ(notices_.size(), 1u);
  // rfind from position 0 is a prefix test, which leaves the wording of the size open.
  EXPECT_EQ(notices_[0].rfind("big (", 0), 0u) << notices_[0];
  EXPECT_NE(notices_[0].find("free plan limit"), std::string::npos);
  // A limit of 0: no check.
  target_.plan_limit = signal::PlanLimit{"pro", 0};
  add({big.string()});
  EXPECT_EQ(rows().size(), 3u);
}

TEST_F(SendItemsTest, TheRealHashingJobTurnsTheRowReady) {
  target_.start_hashing = nullptr;  // the real detached job
  fs::path f = file("h/ready.txt", 1000);
  add({(root_ / "h").string()});
  // Waits at most 2000 x 5 ms, about 10 seconds, and leaves early once the row is ready; on a
  // timeout the checks below fail.
  for (int i = 0; i < 2000; ++i) {
    auto r = rows();
    if (!r.empty() && !r[0].pending) break;
    ::usleep(5000);
  }
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_FALSE(r[0].pending);
}
