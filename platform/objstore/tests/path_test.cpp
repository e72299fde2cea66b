#include <gtest/gtest.h>

#include "kavri/objstore/store.hpp"

namespace kavri::objstore {
namespace {

TEST(Path, ParseRefusesWhatNoStoreKeyShouldHold) {
  for (std::string bad : std::vector<std::string>{"/a", "a/", "a//b", "./a", "a/../b", "a/.", std::string("a\0b", 3), "a\nb", "\xff"}) {
    EXPECT_FALSE(Path::parse(bad)) << bad;
  }
  for (std::string good : std::vector<std::string>{"a", "a/b c/d+e=f&g", "\xc3\xa9t\xc3\xa9/x", "...", "a%20b"}) {
    auto p = Path::parse(good);
    ASSERT_TRUE(p) << good;
    EXPECT_EQ(p->str(), good);
  }
  EXPECT_TRUE(Path::parse("")->is_root());
}

TEST(Path, PiecesAreEscapedSegmentBySegment) {
  EXPECT_EQ(Path::from_pieces({"a", "", "b"}).str(), "a/b");
  EXPECT_EQ(Path::from_pieces({"..", "."}).str(), "%2E%2E/%2E");
  EXPECT_EQ(Path::from_pieces({"a\nb", "50%"}).str(), "a%0Ab/50%25");
  EXPECT_EQ(escape_segment("x/y"), "x%2Fy");
  EXPECT_EQ(escape_segment("\xc3\xa9\xff"), "\xc3\xa9%FF");
}

TEST(Path, PrefixesMatchWholeSegments) {
  auto p = *Path::parse("photos/2024/a.jpg");
  EXPECT_TRUE(p.starts_with(*Path::parse("photos/2024")));
  EXPECT_TRUE(p.starts_with(Path()));
  EXPECT_FALSE(Path::parse("photos/2024-old/a.jpg")->starts_with(*Path::parse("photos/2024")));
}

TEST(Names, BucketAndRegionRules) {
  for (std::string b : std::vector<std::string>{"abc", "my.bucket-1", std::string(63, 'a')}) EXPECT_TRUE(check_s3_bucket(b)) << b;
  for (std::string b : std::vector<std::string>{"ab", "Abc", "a_b", "-ab", "ab-", "a/b", "evil.com/x?", "a b", std::string(64, 'a')})
    EXPECT_FALSE(check_s3_bucket(b)) << b;
  EXPECT_TRUE(check_s3_region("eu-west-1"));
  for (auto r : {"", "eu west", "x.evil.com", "a/b", "EU"}) EXPECT_FALSE(check_s3_region(r)) << r;
}

TEST(Names, ReasonPhrases) {
  EXPECT_EQ(reason_phrase(403), "Forbidden");
  EXPECT_EQ(reason_phrase(409), "Conflict");
  EXPECT_EQ(reason_phrase(299), "<unknown status code>");
}

}  // namespace
}  // namespace kavri::objstore
