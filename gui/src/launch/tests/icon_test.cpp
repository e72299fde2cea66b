#include "launch/icon.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <string>

using namespace kavri::gui;

namespace {
std::array<int, 4> px(const std::vector<std::uint8_t>& img, int x, int y) {
  auto* p = &img[(static_cast<std::size_t>(y) * kIconSize + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) s += hex[md[i] >> 4], s += hex[md[i] & 15];
  return s;
}
}  // namespace

TEST(Icon, SizeCornersAndBottomRow) {
  auto img = make_window_icon();
  ASSERT_EQ(img.size(), 16384u);
  for (auto [x, y] : {std::pair{0, 0}, {63, 0}, {0, 63}, {63, 63}})
    EXPECT_EQ(px(img, x, y), (std::array<int, 4>{0, 0, 0, 0})) << x << "," << y;
  // The centre column of the last row is square, below the bolt's point.
  EXPECT_EQ(px(img, 32, 63), (std::array<int, 4>{23, 92, 214, 255}));
  EXPECT_EQ(px(img, 31, 63), (std::array<int, 4>{23, 92, 214, 255}));
  // The top row's middle is square colour of row 0.
  EXPECT_EQ(px(img, 32, 0), (std::array<int, 4>{88, 166, 255, 255}));
}

TEST(Icon, BoltPixelsCarryTheRowsGradient) {
  auto img = make_window_icon();
  // (0.56, 0.14) is the bolt's tip; the centre of the bolt's upper half is at about
  // u = 0.48, v = 0.35 (pixel 30, 22); the lower half near u = 0.55, v = 0.65 (35, 41).
  auto a = px(img, 30, 22);
  float t = 22.0f / 63.0f;
  EXPECT_EQ(a, (std::array<int, 4>{255, int(226.0f - 58.0f * t), int(92.0f - 92.0f * t), 255}));
  auto b = px(img, 35, 41);
  t = 41.0f / 63.0f;
  EXPECT_EQ(b, (std::array<int, 4>{255, int(226.0f - 58.0f * t), int(92.0f - 92.0f * t), 255}));
  // Left of the bolt on the same row: square.
  t = 22.0f / 63.0f;
  EXPECT_EQ(px(img, 10, 22), (std::array<int, 4>{int(88.0f - 65.0f * t), int(166.0f - 74.0f * t),
                                                 int(255.0f - 41.0f * t), 255}));
}

TEST(Icon, GoldenHashOfAllBytes) {
  EXPECT_EQ(sha256_hex(make_window_icon()), "57780d25f6c101dedb760e695a6c69a175412f2fbb1ef20d63df29e1327d28e6");
}
