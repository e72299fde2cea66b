// Numbered names for "Keep both" and the check of typed names.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <kavri/test/temp_dir.hpp>

#include "s3_tab/object_names.hpp"

namespace kavri::gui {
namespace {

namespace fs = std::filesystem;

// Checks how a free name is found beside an existing one, in a remote listing and on the local
// disk, and which typed names are accepted. Both searches count up from 1 through the numbered
// form and fall back to a "(copy)" name when no number is certain to be free.
TEST(ObjectNames, NumberedName) {
  struct Case {
    const char* name;
    bool dir;
    std::uint32_t n;
    const char* want;
  };
  // The number goes before the last dot: "archive.tar.gz" with 3 splits into "archive.tar" and
  // "gz". A leading dot, a trailing dot or a folder's dot starts no extension, so there the number
  // goes at the end.
  const Case cases[] = {
      {"photos", true, 2, "photos (2)"},         {"a.b", true, 1, "a.b (1)"},
      {"report.pdf", false, 1, "report (1).pdf"}, {"archive.tar.gz", false, 3, "archive.tar (3).gz"},
      {".bashrc", false, 1, ".bashrc (1)"},       {"notes.", false, 1, "notes. (1)"},
      {"README", false, 2, "README (2)"},         {"..", false, 4, ".. (4)"},
      {"", false, 1, " (1)"},
  };
  for (const Case& c : cases) EXPECT_EQ(numbered_name(c.name, c.dir, c.n), c.want) << c.name;
}

ObjectEntry entry(std::string name, bool dir = false) {
  ObjectEntry e;
  // The key is copied before name is moved from; the other order would leave it unspecified.
  e.key = name;
  e.name = std::move(name);
  e.is_dir = dir;
  return e;
}

TEST(ObjectNames, KeepBothRemoteName) {
  // "a (1).txt" is in the listing, so 2 is the first free number.
  EXPECT_EQ(keep_both_remote_name("a.txt", false, {entry("a.txt"), entry("a (1).txt")}), "a (2).txt");
  EXPECT_EQ(keep_both_remote_name("a.txt", false, {}), "a (1).txt");
  EXPECT_EQ(keep_both_remote_name("docs", true, {entry("docs", true), entry("docs (1)", true)}), "docs (2)");
  // The comparison is exact: another case is another name.
  EXPECT_EQ(keep_both_remote_name("a.txt", false, {entry("a.txt"), entry("A (1).txt")}), "a (1).txt");
  std::vector<ObjectEntry> full;
  // Takes up every number from 1 to 9999, which makes the search give up and use the copy form.
  for (std::uint32_t n = 1; n <= 9999; ++n) full.push_back(entry(numbered_name("x", true, n), true));
  EXPECT_EQ(keep_both_remote_name("x", true, full), "x (copy)");
}

TEST(ObjectNames, KeepBothLocalNameTakesOnlyAbsentPaths) {
  test::TempDir d("names");
  const fs::path x = d.path / "x";
  fs::create_directory(x);
  fs::create_directory(d.path / "x (1)");
  EXPECT_EQ(keep_both_local_name(x, true), d.path / "x (2)");
  // Appending an empty part gives a path with a trailing slash, whose filename() is empty; the
  // answer must still be a sibling of x.
  EXPECT_EQ(keep_both_local_name(d.path / "x" / "", true), d.path / "x (2)");

  // A dangling link is something: a download must not write through it.
  std::ofstream(d.path / "f.txt") << "1";
  // A check that follows links would report this name as absent, since the target does not exist.
  ASSERT_EQ(::symlink((d.path / "nowhere").c_str(), (d.path / "f (1).txt").c_str()), 0);
  EXPECT_EQ(keep_both_local_name(d.path / "f.txt", false), d.path / "f (2).txt");

  // ".." is no name: "download" stands in for it.
  EXPECT_EQ(keep_both_local_name(d.path / "..", false), d.path / "download (1)");
  std::ofstream(d.path / "download (1)") << "1";
  EXPECT_EQ(keep_both_local_name(d.path / "..", false), d.path / "download (2)");
}

TEST(ObjectNames, KeepBothLocalNameCountsUnreadableEntriesAsTaken) {
  // Root passes permission checks, so the folder locked below would not be unreadable.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  test::TempDir d("names");
  const fs::path locked = d.path / "locked";
  fs::create_directory(locked);
  fs::permissions(locked, fs::perms::none);
  // Nothing inside can be looked at: no candidate is certainly free, so the copy form comes back.
  EXPECT_EQ(keep_both_local_name(locked / "a.bin", false), locked / "a.bin (copy)");
  // Access is given back before d goes out of scope, since emptying a folder needs it.
  fs::permissions(locked, fs::perms::owner_all);
}

TEST(ObjectNames, ValidateObjectName) {
  const std::optional<std::string> ok;
  const std::string empty = "Enter a name.";
  const std::string chars = "Use a single name without “/” or “\\”.";
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  // Blanks are trimmed before the checks: " .. " is refused as ".." is, and "  new  " passes.
  // Three dots are an ordinary name.
  const Case cases[] = {
      {"  ", empty}, {"", empty},       {"a/b", chars}, {"..", chars}, {".", chars},
      {"a\\b", chars}, {" .. ", chars}, {"  new  ", ok}, {"...", ok},   {"résumé", ok},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_object_name(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace kavri::gui
