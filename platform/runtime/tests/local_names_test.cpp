// The local names of remote items: what the disk cannot hold becomes a name it can, and one
// folder's items never share a name.
#include "kavri/runtime/local_names.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace rt = kavri::runtime;

namespace {

using namespace std::string_literals;

TEST(LocalNames, NamesTheDiskCannotHoldBecomeNamesItCan) {
  const std::string long_stem(300, 'L');
  // "é" is two bytes: a cut never splits it.
  const std::string long_accents = [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "\xC3\xA9";
    return s;
  }();
  const struct {
    std::string remote;
    std::string want;
  } cases[] = {
      {"a\0b"s, "a_b"},
      {"", "download.bin"},
      {".", "download.bin"},
      {"..", "download.bin"},
      {"x/y", "y"},
      {"x/", "download.bin"},
      {long_stem + ".txt", std::string(rt::kLocalNameMax - 4, 'L') + ".txt"},
      {long_stem, std::string(rt::kLocalNameMax, 'L')},
      {long_accents, long_accents.substr(0, rt::kLocalNameMax)},
      {long_accents + "x", long_accents.substr(0, rt::kLocalNameMax)},
      {"a" + long_stem.substr(0, rt::kLocalNameMax), "a" + long_stem.substr(0, rt::kLocalNameMax - 1)},
      {"plain name.pdf", "plain name.pdf"},
  };
  for (const auto& c : cases) {
    std::string got = rt::local_file_name(c.remote);
    EXPECT_EQ(got, c.want) << c.remote.size();
    EXPECT_LE(got.size(), rt::kLocalNameMax);
    EXPECT_EQ(got.find('\0'), std::string::npos);
  }
}

TEST(LocalNames, NumberedNamesKeepTheExtensionAndTheBound) {
  EXPECT_EQ(rt::numbered_local_name("photos", true, 2), "photos (2)");
  EXPECT_EQ(rt::numbered_local_name("v1.2", true, 1), "v1.2 (1)");
  EXPECT_EQ(rt::numbered_local_name("report.pdf", false, 1), "report (1).pdf");
  EXPECT_EQ(rt::numbered_local_name("archive.tar.gz", false, 3), "archive.tar (3).gz");
  EXPECT_EQ(rt::numbered_local_name(".bashrc", false, 1), ".bashrc (1)");
  const std::string full = std::string(rt::kLocalNameMax - 4, 'L') + ".txt";
  std::string n = rt::numbered_local_name(full, false, 12);
  EXPECT_EQ(n.size(), rt::kLocalNameMax);
  EXPECT_TRUE(n.ends_with(" (12).txt")) << n;
}

// Every item of one folder takes a name no other item of it has, whatever the order: a name
// that needs no change is not taken from its item by a mapped one when the page takes those
// first, and mapped names collide into numbered ones.
TEST(LocalNames, OneFolderNeverGivesOneNameTwice) {
  rt::LocalNameTable t;
  std::vector<std::string> got;
  for (const std::string& remote : {"a\0x"s, "a:x"s, "a_x"s, "a_x (1)"s, "a?x"s})
    got.push_back(t.take(rt::local_file_name(remote), false));
  EXPECT_EQ(got, (std::vector<std::string>{"a_x", "a_x (1)", "a_x (2)", "a_x (1) (1)", "a_x (3)"}));
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
}

}  // namespace
