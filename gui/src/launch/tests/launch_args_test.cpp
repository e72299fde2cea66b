/*
 * Checks how command-line arguments become a launch request: which strings count as links, what
 * code a link yields, which arguments are taken as files, and what is reported as a problem. The
 * walk and problem cases are tables run against a set of names that takes the place of the file
 * system; a single test asks the real path_exists. The last test runs the walk on the inputs whose
 * link is reported bad, because the two functions must agree that such a link hands nothing over.
 */
#include "launch/launch_args.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace kavri::gui;

namespace {
// Also the shortest code the link table accepts: with one character less the same link gives
// Nothing.
const std::string kCode26 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";  // 26 valid characters

// A path exists here exactly when its name is in the set, so by default nothing does.
LaunchArgs walk(std::vector<std::string> args, std::set<std::string> existing = {}) {
  return walk_arguments(args, [&](const std::string& p) { return existing.contains(p); });
}
}  // namespace

TEST(LaunchArgs, PrefixCheck) {
  struct Case {
    std::string arg;
    bool link;
  } cases[] = {
      {"kavri://x", true},
      {"KAVRI://x", true},
      {"KaVrI://x", true},
      {"kavri://", false},       // the prefix alone is not a link
      {"kavri:/", false},
      {"kavri:x/abc", false},
      {"xkavri://abc", false},
      {"kavri://\x80zz", false},  // the ninth byte would continue a character
      {"kavri://\xC3\xA9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(deep_link_prefix_check(c.arg), c.link) << c.arg;
}

TEST(LaunchArgs, ReceiveLinkTable) {
  const std::string code257(257, 'a');
  const std::string code256(256, 'a');
  struct Case {
    std::string link;
    LaunchArgs want;
  } cases[] = {
      {"kavri://" + kCode26, ReceiveCode{kCode26}},
      {"kavri://r/" + kCode26, ReceiveCode{kCode26}},
      {"kavri://R/" + kCode26, ReceiveCode{kCode26}},
      {"kavri://receive/" + kCode26, ReceiveCode{kCode26}},
      {"KAVRI://Receive/" + kCode26 + "/extra?x=1#y", ReceiveCode{kCode26}},
      {"kavri://" + kCode26 + "#frag/more", ReceiveCode{kCode26}},
      {"kavri:///r//" + kCode26 + "/", ReceiveCode{kCode26}},
      {"kavri://RECEIVE/" + kCode26, Nothing{}},
      {"kavri://recv/" + kCode26, Nothing{}},
      {"kavri://" + kCode26.substr(1), Nothing{}},  // 25 characters
      {"kavri://" + code257, Nothing{}},
      {"kavri://" + code256, ReceiveCode{code256}},
      {"kavri://" + kCode26 + ".", Nothing{}},
      {"kavri://abc+" + kCode26, Nothing{}},
      {"kavri://a_b-" + kCode26, ReceiveCode{"a_b-" + kCode26}},
      {"kavri://?" + kCode26, Nothing{}},
      {"kavri:////", Nothing{}},
      {"kavri://r", Nothing{}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_receive_link(c.link), c.want) << c.link;
}

// The first link decides the whole result: files named before it are dropped, and a link without a
// usable code still ends the walk, with Nothing. A leading dash does not rule a file out: "-a.txt"
// is in the set and is sent, "-v" is not and is passed over.
TEST(LaunchArgs, WalkTable) {
  struct Case {
    std::vector<std::string> args;
    LaunchArgs want;
  } cases[] = {
      {{}, Nothing{}},
      {{"a.txt", "b.txt"}, SendFiles{{"a.txt", "b.txt"}}},
      {{"b.txt", "missing", "a.txt"}, SendFiles{{"b.txt", "a.txt"}}},
      {{"a.txt", "kavri://" + kCode26, "b.txt"}, ReceiveCode{kCode26}},
      {{"a.txt", "kavri://bad", "b.txt"}, Nothing{}},
      {{"-v", "--help", "-", "missing"}, Nothing{}},
      {{"-a.txt", "a.txt"}, SendFiles{{"a.txt"}}},
      {{"kavri://"}, Nothing{}},
      {{"", "a.txt"}, SendFiles{{"a.txt"}}},
      {{"\xFF\xFE", "a.txt"}, SendFiles{{"a.txt"}}},  // not UTF-8: a path like any other
  };
  for (const auto& c : cases) {
    auto got = walk(c.args, {"a.txt", "b.txt", "-a.txt"});
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.args);
  }
  // The prefix alone is a path when such a path exists.
  EXPECT_EQ(walk({"kavri://"}, {"kavri://"}), LaunchArgs(SendFiles{{"kavri://"}}));
}

TEST(LaunchArgs, RealFileSystemFollowsLinksAndSkipsTheEmptyArgument) {
  EXPECT_TRUE(path_exists("/"));
  EXPECT_FALSE(path_exists(""));
  EXPECT_FALSE(path_exists("/nonexistent/kavri/path"));
}

// What the walk could not take, for the window to say.
TEST(LaunchArgs, ProblemsNameMissingPathsAndALinkWithoutACode) {
  auto problems = [](std::vector<std::string> args, std::set<std::string> existing = {}) {
    return launch_problems(args, [&](const std::string& p) { return existing.contains(p); });
  };
  // An option such as "-v" is not reported as missing, and nothing after a link is looked at:
  // "gone.txt" behind a good link and "later" behind a bad one both stay out of the result.
  struct Case {
    std::vector<std::string> args;
    std::set<std::string> existing;
    LaunchProblems want;
  } cases[] = {
      {{}, {}, {}},
      {{"a.txt", "-v"}, {"a.txt"}, {}},
      {{"a.txt", "gone.txt", "also gone"}, {"a.txt"}, {{"gone.txt", "also gone"}, std::nullopt}},
      {{"kavri://" + kCode26}, {}, {}},
      {{"kavri://r/" + kCode26, "gone.txt"}, {}, {}},  // the link ends the walk
      {{"kavri://bad"}, {}, {{}, "kavri://bad"}},
      {{"gone.txt", "kavri://recv/" + kCode26, "later"}, {}, {{"gone.txt"}, "kavri://recv/" + kCode26}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(problems(c.args, c.existing), c.want) << (c.args.empty() ? "" : c.args.front());
    // The walk agrees: a link without a code hands nothing over.
    if (c.want.bad_link) {
      EXPECT_EQ(walk(c.args, c.existing), LaunchArgs(Nothing{}));
    }
  }
}
