// The rules of the common widgets: the gauge's fraction, ticks and scale, the badge text,
// the avatar colour, the usage bar and the folder label.
#include <gtest/gtest.h>

#include <cmath>

#include "format/format.hpp"
#include "kit/widget_rules.hpp"

using namespace kavri::gui;

TEST(GaugeRules, FractionIsLogarithmicAndClamped) {
  struct Case {
    double value, scale, want;
  } cases[] = {
      {0, 1000, 0},
      {-5, 1000, 0},
      {1000, 1000, 1},
      {5000, 1000, 1},  // above the full scale the needle stops at the end
      {1, 1000, std::log(2.0) / std::log(1001.0)},
      {500, 1000, std::log(501.0) / std::log(1001.0)},
      {10, 10000, std::log(2.0) / std::log(1001.0)},
      {5, 0, 0},  // no scale: nothing to show
  };
  for (const auto& c : cases) EXPECT_NEAR(gauge_fraction(c.value, c.scale), c.want, 1e-12) << c.value << "/" << c.scale;
}

TEST(GaugeRules, RestAndFullScaleAngles) {
  double f0 = gauge_fraction(gauge_value(0, SpeedUnit::BitsPerSecond), 1000);
  EXPECT_FALSE(gauge_draws_value_arc(f0));
  EXPECT_DOUBLE_EQ(gauge_angle_deg(f0), 210);
  // 125 MB/s is 1000 Mbps, the full scale in bits; in bytes it is 125 MB/s.
  EXPECT_DOUBLE_EQ(gauge_value(125e6, SpeedUnit::BitsPerSecond), 1000);
  EXPECT_DOUBLE_EQ(gauge_value(125e6, SpeedUnit::BytesPerSecond), 125);
  EXPECT_DOUBLE_EQ(gauge_angle_deg(gauge_fraction(1000, 1000)), -30);
  // The smallest visible use: 0.005 of the dial is not drawn, a little more is.
  EXPECT_FALSE(gauge_draws_value_arc(0.005));
  EXPECT_TRUE(gauge_draws_value_arc(0.0051));
}

TEST(GaugeRules, TickLabels) {
  const char* at10k[] = {"0", "10", "50", "100", "500", "1k", "2.5k", "5k", "10k"};
  const char* at1k[] = {"0", "1", "5", "10", "50", "100", "250", "500", "1k"};
  const char* at100k[] = {"0", "100", "500", "1k", "5k", "10k", "25k", "50k", "100k"};
  for (std::size_t i = 0; i < kGaugeTicks.size(); ++i) {
    EXPECT_EQ(gauge_tick_label(kGaugeTicks[i], 10000), at10k[i]);
    EXPECT_EQ(gauge_tick_label(kGaugeTicks[i], 1000), at1k[i]);
    EXPECT_EQ(gauge_tick_label(kGaugeTicks[i], 100000), at100k[i]);
  }
  EXPECT_DOUBLE_EQ(gauge_tick_fraction(0), 0);
  EXPECT_DOUBLE_EQ(gauge_tick_fraction(1000), 1);
}

TEST(GaugeRules, AutoScaleSteps) {
  struct Case {
    double value, scale;
  } cases[] = {{0, 1000},       {980, 1000},      {980.01, 10000},   {9800, 10000},
               {9800.5, 100000}, {98000, 100000}, {98001, 1000000}, {5e6, 1000000}};
  for (const auto& c : cases) EXPECT_EQ(gauge_auto_scale(c.value), c.scale) << c.value;
}

TEST(BadgeRules, Text) {
  struct Case {
    std::uint64_t n;
    const char* want;
  } cases[] = {{0, "0"}, {1, "1"}, {9, "9"}, {10, "9+"}, {250, "9+"}, {~0ull, "9+"}};
  for (const auto& c : cases) EXPECT_EQ(nav_badge_text(c.n), c.want) << c.n;
}

TEST(AvatarRules, ColourByByteHash) {
  // "" -> 0; "a" = 97 -> 97 % 8 = 1; "ab": (97*131 + 98) % 256 = 12805 % 256 = 5 -> 5;
  // "é" is two bytes C3 A9: (195 * 131 + 169) % 256 = 25714 % 256 = 114 -> 2; "h" = 104 -> 0.
  struct Case {
    const char* text;
    Rgb want;
  } cases[] = {{"", {219, 68, 55}},
               {"a", {60, 145, 230}},
               {"ab", {0, 172, 193}},
               {"\xc3\xa9", {15, 157, 88}},
               {"h", {219, 68, 55}}};
  for (const auto& c : cases) EXPECT_EQ(avatar_colour(c.text), c.want) << c.text;
  // One name, one colour.
  EXPECT_EQ(avatar_colour("alice@example.org"), avatar_colour(std::string("alice@") + "example.org"));
}

TEST(UsageRules, Fraction) {
  constexpr std::uint64_t TB = 1000ull * 1000 * 1000 * 1000;
  struct Case {
    std::uint64_t used, total;
    float want;
  } cases[] = {{0, TB, 0},     {1, TB, 0.008f}, {TB / 2, TB, 0.5f}, {TB, TB, 1},
               {2 * TB, TB, 1}, {5, 0, 1},       {0, 0, 0}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(usage_fraction(c.used, c.total), c.want) << c.used << "/" << c.total;
}

TEST(UsageRules, Text) {
  set_storage_unit(StorageUnit::Decimal);
  EXPECT_EQ(usage_text(1500, 10000, "Storage", true), "Storage 1.5 KB \u00b7 15%");
  EXPECT_EQ(usage_text(1500, 10000, "Storage", false), "15%");
  EXPECT_EQ(usage_text(0, 0, "Storage", false), "0%");
  // A count beyond the largest signed size is shown as that size, not as a negative one.
  EXPECT_EQ(usage_text(~0ull, ~0ull, "X", true), "X 9223372.0 TB \u00b7 100%");
}

TEST(PathLabelRules, FolderPartAndIndent) {
  EXPECT_FALSE(path_dir_part("file.txt"));
  EXPECT_EQ(*path_dir_part("a/b/file.txt"), "a/b/");
  EXPECT_EQ(path_dir_indent(*path_dir_part("a/file.txt")), 12);
  EXPECT_EQ(path_dir_indent(*path_dir_part("1/2/3/4/5/6/7/8/file.txt")), 72);
}
