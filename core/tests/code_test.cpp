// Transfer codes, the word list, handles and the process key.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <fmt/format.h>

#include <algorithm>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kavri/core/code.hpp"

namespace kavri::core {
namespace {

TEST(WordList, IsTheStandardEnglishList) {
  auto words = bip39_english();
  ASSERT_EQ(words.size(), 2048u);
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words[1], "ability");
  EXPECT_EQ(words.back(), "zoo");
  std::string joined;
  for (auto w : words) {
    EXPECT_GE(w.size(), 3u);
    EXPECT_LE(w.size(), 8u);
    for (char c : w) EXPECT_TRUE(c >= 'a' && c <= 'z') << w;
    joined += w;
    joined += '\n';
  }
  // Standard order: the list file's published digest over the words one per line.
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), md);
  std::string hex;
  for (unsigned char b : md) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(hex, "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
  EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
}

TEST(TransferCode, AlphabetAndLength) {
  std::set<std::string> seen;
  std::set<char> chars;
  for (int i = 0; i < 200; ++i) {
    auto code = random_transfer_code();
    ASSERT_EQ(code.size(), 30u);
    for (char c : code) {
      EXPECT_NE(kTransferCodeAlphabet.find(c), std::string_view::npos) << code;
      chars.insert(c);
    }
    seen.insert(code);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(chars.size(), 32u);  // 6000 draws reach every character
  for (char c : {'0', '1', '8', '9'}) EXPECT_EQ(chars.count(c), 0u);
}

TEST(WordCode, TwelveListWords) {
  auto words = bip39_english();
  std::set<std::string_view> list(words.begin(), words.end());
  for (int i = 0; i < 50; ++i) {
    auto code = random_word_code();
    EXPECT_GE(code.size(), 47u);
    EXPECT_LE(code.size(), 107u);
    EXPECT_NE(code.front(), '-');
    EXPECT_NE(code.back(), '-');
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
      auto dash = code.find('-', start);
      parts.push_back(code.substr(start, dash - start));
      if (dash == std::string::npos) break;
      start = dash + 1;
    }
    ASSERT_EQ(parts.size(), 12u) << code;
    for (const auto& p : parts) EXPECT_TRUE(list.count(p)) << p;
  }
  EXPECT_NE(random_word_code(), random_word_code());
}

TEST(UniformIndex, StaysInRangeForAwkwardBounds) {
  // 3 and 2^31+1 make a modulo draw biased; rejection keeps every value in range.
  std::set<std::uint32_t> small;
  for (int i = 0; i < 300; ++i) {
    auto v = uniform_index(3);
    ASSERT_LT(v, 3u);
    small.insert(v);
  }
  EXPECT_EQ(small.size(), 3u);
  for (int i = 0; i < 100; ++i) ASSERT_LT(uniform_index(0x80000001u), 0x80000001u);
  EXPECT_EQ(uniform_index(1), 0u);
}

TEST(Handle, Table) {
  struct Case {
    std::string in;
    std::string out;  // the handle, or the error word
    bool ok;
  };
  const Case cases[] = {
      {"@Alice_01", "alice_01", true},
      {"alice", "alice", true},
      {"ALICE", "alice", true},
      {"@", "empty", false},
      {"", "empty", false},
      {"@@bob", "invalid character", false},
      {"ab", "too short", false},
      {std::string(33, 'a'), "too long", false},
      {std::string(32, 'a'), std::string(32, 'a'), true},
      {"1abc", "must start with a letter", false},
      {"_abc", "must start with a letter", false},
      {"al ice", "invalid character", false},
      {"alice!", "invalid character", false},
      {"\xc3\xa5sa", "invalid character", false},
      {"ab!", "invalid character", false},
      {std::string(40, 'a') + "!", "invalid character", false},
  };
  for (const auto& c : cases) {
    auto r = normalize_handle(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *r : std::string(r.error()), c.out) << c.in;
  }
}

TEST(ProcessKey, SameBytesOnEveryThread) {
  std::vector<std::array<std::uint8_t, 32>> keys(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&keys, i] { keys[i] = process_random_key(); });
  for (auto& t : threads) t.join();
  for (const auto& k : keys) EXPECT_EQ(k, process_random_key());
  EXPECT_NE(process_random_key(), (std::array<std::uint8_t, 32>{}));
}

}  // namespace
}  // namespace kavri::core
