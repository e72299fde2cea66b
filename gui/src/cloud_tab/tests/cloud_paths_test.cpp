// The path functions and the drop rule, as tables.
#include <gtest/gtest.h>

#include <fstream>

#include <kavri/test/temp_dir.hpp>

#include "cloud_tab/cloud_actions.hpp"
#include "cloud_tab/cloud_paths.hpp"

namespace kavri::gui {
namespace {

// Slashes at the end of the folder are dropped before a single one is put in, so "a/b//" and "x"
// give "a/b/x". A folder of nothing but slashes counts as the root and adds none. The name is
// taken as it stands: "x/y" keeps its slash, and an empty name leaves "a/".
TEST(CloudPaths, Join) {
  const struct {
    const char* folder;
    const char* name;
    const char* want;
  } cases[] = {{"", "x", "x"}, {"a/b//", "x", "a/b/x"}, {"///", "x", "x"}, {"a", "x/y", "a/x/y"}, {"a", "", "a/"}};
  for (const auto& c : cases) EXPECT_EQ(join_cloud_path(c.folder, c.name), c.want) << c.folder << " + " << c.name;
}

// A trailing slash is ignored first, so "a/b/" has the parent "a". After that the cut is at the
// last slash only, which is why "a//b" gives "a/". A top-level name and the root itself both give
// "".
TEST(CloudPaths, Parent) {
  const struct {
    const char* path;
    const char* want;
  } cases[] = {{"a/b/c", "a/b"}, {"a/b/", "a"}, {"a", ""}, {"/a", ""}, {"", ""}, {"a//b", "a/"}};
  for (const auto& c : cases) EXPECT_EQ(parent_path(c.path), c.want) << c.path;
}

// The chain starts at the root, written "", and ends at the path itself.
TEST(CloudPaths, AncestorChainSkipsEmptySegments) {
  EXPECT_EQ(ancestor_chain(""), (std::vector<std::string>{""}));
  EXPECT_EQ(ancestor_chain("a/b"), (std::vector<std::string>{"", "a", "a/b"}));
  EXPECT_EQ(ancestor_chain("a//b/"), (std::vector<std::string>{"", "a", "a/b"}));
}

TEST(CloudPaths, CanDropInto) {
  const CloudItem folder_a{"a", "a", true};
  const CloudItem file_ax{"a/x", "x", false};
  const CloudItem file_by{"b/y", "y", false};
  const struct {
    std::vector<CloudItem> items;
    const char* target;
    // When set, at least one item must end up in a folder other than its present one.
    bool require_change;
    bool want;
  } cases[] = {
      {{folder_a}, "a", true, false},         // into itself
      {{folder_a}, "a/b", true, false},       // into its own subfolder
      {{folder_a}, "a/b", false, false},      // never, whatever the flag
      {{folder_a}, "ab", true, true},         // a neighbour with a longer name
      {{folder_a}, "", true, false},          // already at the root
      {{file_ax}, "a", true, false},          // into the folder it is in
      {{file_ax}, "a", false, true},          // allowed without the flag
      {{file_ax, file_by}, "a", true, true},  // one of them moves
      {{file_ax}, "b", true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(can_drop_into(c.items, c.target, c.require_change), c.want)
        << c.items[0].path << " → " << c.target << " flag " << c.require_change;
}

TEST(CloudPaths, SelectedItemsSkipIndicesPastTheEnd) {
  const std::vector<Entry> entries{{"d", 0, true, {}}, {"f.txt", 5, false, 1}};
  // Index 7 is past the two rows and is skipped. The results keep the order of the indices given,
  // so row 1 comes before row 0.
  const auto items = selected_items(entries, "top", {1, 7, 0});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (CloudItem{"top/f.txt", "f.txt", false}));
  EXPECT_EQ(items[1], (CloudItem{"top/d", "d", true}));
  EXPECT_EQ(selected_entries({9, 1}, entries).size(), 1u);
}

TEST(CloudPaths, KeepBothNames) {
  test::TempDir dir("keepboth");
  auto touch = [&](const char* name) { std::ofstream(dir.path / name) << "x"; };
  touch("report.pdf");
  // A dangling link takes its name: the download would otherwise be written through it.
  std::filesystem::create_symlink(dir.path / "gone" / "elsewhere.pdf", dir.path / "report (1).pdf");
  // "gone" is never created, so a check that follows links would take notes.txt for a free name.
  std::filesystem::create_symlink(dir.path / "gone", dir.path / "notes.txt");
  touch(".bashrc");
  touch("photos.zip");
  std::filesystem::create_directory(dir.path / "photos");
  // "(1)" is held by the dangling link, so the count goes on to "(2)".
  EXPECT_EQ(keep_both_download_path(dir.path / "report.pdf", false), dir.path / "report (2).pdf");
  // A folder gets the number at its very end; a file, as with photos.zip below, gets it before the
  // extension.
  EXPECT_EQ(keep_both_download_path(dir.path / "photos", true), dir.path / "photos (1)");
  // The leading dot starts no extension, so the number goes last here too.
  EXPECT_EQ(keep_both_download_path(dir.path / ".bashrc", false), dir.path / ".bashrc (1)");
  EXPECT_EQ(keep_both_download_path(dir.path / "photos.zip", false), dir.path / "photos (1).zip");
  EXPECT_EQ(keep_both_download_path(dir.path / "notes.txt", false), dir.path / "notes (1).txt");
  EXPECT_EQ(keep_both_download_path(dir.path / "free.txt", false), dir.path / "free.txt");
  // Choosing a name must not create anything through the links.
  EXPECT_FALSE(std::filesystem::exists(dir.path / "gone"));
}

}  // namespace
}  // namespace kavri::gui
