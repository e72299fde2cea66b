/*
 * Checks the version and SHA-256 helpers that the update check and the download build on, mostly
 * through tables of inputs and expected results. The version cases fix how loosely a text is read
 * when it is compared and how strictly when it is to name a staged file. The checksum cases
 * compare one-shot and streamed hashing and the forms a published checksum may take.
 */
#include "update/version.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kavri::gui::update {
namespace {

// A part that does not start with a number reads as 0, as does an empty one, and text after the
// digits is dropped. The last case is the largest 64-bit value, followed by one more, which no
// longer fits and reads as 0.
TEST(Version, NumbersOfAText) {
  EXPECT_EQ(parse_version("0.28.1"), (std::vector<std::uint64_t>{0, 28, 1}));
  EXPECT_EQ(parse_version("0.28.1-beta"), (std::vector<std::uint64_t>{0, 28, 1}));
  EXPECT_EQ(parse_version("1..2."), (std::vector<std::uint64_t>{1, 0, 2, 0}));
  EXPECT_EQ(parse_version("+3.x"), (std::vector<std::uint64_t>{3, 0}));
  EXPECT_EQ(parse_version(""), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(parse_version("18446744073709551615.18446744073709551616"),
            (std::vector<std::uint64_t>{18446744073709551615ull, 0}));
}

TEST(Version, NewerThanTheBuiltInVersion) {
  struct Case {
    const char* text;
    bool newer;
  };
  // Too large for 64 bits, so the part reads as 0 and the text counts as 0.0, older than 0.28.1.
  // Wrapping round would give 7766279631452241919 and make it newer.
  const std::string twenty_nines = "0." + std::string(20, '9');
  const Case cases[] = {
      {"0.28.1", false}, {"0.28.1-beta", false}, {"0.28", false},     {"0.28.1.0", false},
      {"0.28.x", false}, {"", false},            {"0.28.2-rc1", true}, {"0.28.1.1", true},
      {"1", true},       {"0.29", true},         {"+1", true},         {twenty_nines.c_str(), false},
      {"v1.0", false},   {"v0.29", true},        {"0.28.0", false},    {"0.27.9", false},
  };
  // The table is written for this version; after a version change the test stops here until the
  // cases are adapted.
  ASSERT_EQ(APP_VERSION, "0.28.1");
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.text), c.newer) << '"' << c.text << '"';
}

TEST(Version, UsableAsAFileName) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"0.29.0", true},          {"0.29.0-beta.1", true}, {"1", true},          {std::string(32, '1'), true},
      {"", false},               {std::string(33, '1'), false}, {"v1.0", false}, {"1.0.", false},
      {"1.0-", false},           {"1.0 beta", false},     {"1_0", false},       {"1/0", false},
      {"1\\..", false},          {"1.0\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_version(c.text), c.valid) << '"' << c.text << '"';
}

TEST(Version, Sha256Vectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  std::string million(1'000'000, 'a');
  EXPECT_EQ(sha256_hex(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Pieces of 1000 bytes do not fit SHA-256's 64-byte blocks evenly (15 blocks and 40 bytes), so
  // the stream has to carry remainders from one add to the next.
  Sha256Stream s;
  for (int i = 0; i < 1000; ++i) s.add(std::string_view(million).substr(0, 1000));
  EXPECT_EQ(s.hex(), sha256_hex(million));
}

TEST(Version, PublishedChecksumText) {
  const std::string d = sha256_hex("abc");
  std::string upper = d;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(is_sha256_text(d));
  EXPECT_TRUE(is_sha256_text("  " + upper + "\n"));
  EXPECT_FALSE(is_sha256_text(d.substr(0, 63)));
  EXPECT_FALSE(is_sha256_text(""));
  EXPECT_FALSE(is_sha256_text(d.substr(0, 63) + "g"));
  // Whitespace is accepted around the digits but not between them.
  EXPECT_FALSE(is_sha256_text(d.substr(0, 32) + " " + d.substr(32)));
  EXPECT_TRUE(equal_ignoring_case(d, upper));
  EXPECT_FALSE(equal_ignoring_case(d, d.substr(1)));
}

}  // namespace
}  // namespace kavri::gui::update
