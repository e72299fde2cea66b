#include "shell/window_fit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kavri::gui;
using kavri::window::Rect;
using kavri::window::Vec2;

namespace {
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
Rect at(float x, float y, float w, float h) { return Rect{{x, y}, {x + w, y + h}}; }
}  // namespace

TEST(WindowFit, FitsAlreadyOnALargeMonitor) {
  auto c = compute_window_fit({Vec2{1920, 1080}, at(100, 60, 1280, 940), at(100, 60, 1280, 940), 1});
  EXPECT_EQ(c, (FitCommands{true, std::nullopt, std::nullopt}));
}

TEST(WindowFit, ShrinksAndMovesOnASmallMonitor) {
  // 30 points of title bar above the inner rectangle, none at the sides.
  auto c = compute_window_fit({Vec2{1366, 768}, at(200, 130, 1280, 940), at(200, 100, 1280, 970), 1});
  ASSERT_TRUE(c.done);
  ASSERT_TRUE(c.inner_size);
  EXPECT_EQ(*c.inner_size, (Vec2{1280, 694}));
  ASSERT_TRUE(c.outer_position);
  EXPECT_EQ(*c.outer_position, (Vec2{78, 0}));
}

TEST(WindowFit, WaitsForAUsableReport) {
  EXPECT_FALSE(compute_window_fit({Vec2{150, 1080}, at(0, 0, 1280, 940), at(0, 0, 1280, 940), 1}).done);
  EXPECT_FALSE(compute_window_fit({std::nullopt, at(0, 0, 1280, 940), at(0, 0, 1280, 940), 1}).done);
  EXPECT_FALSE(compute_window_fit({Vec2{1920, 1080}, at(0, 0, 1280, 940), std::nullopt, 1}).done);
  EXPECT_FALSE(compute_window_fit({Vec2{1920, 1080}, std::nullopt, at(0, 0, 1280, 940), 1}).done);
}

TEST(WindowFit, ScaleZeroCountsAsOneTenth) {
  // At 0.1 the monitor is ten times larger in points: nothing to do.
  auto c = compute_window_fit({Vec2{1366, 768}, at(0, 0, 1280, 940), at(0, 0, 1280, 940), 0});
  EXPECT_EQ(c, (FitCommands{true, std::nullopt, std::nullopt}));
  // At 2 the same monitor holds 675 x 340 points.
  auto d = compute_window_fit({Vec2{1366, 768}, at(0, 0, 1280, 940), at(0, 0, 1280, 940), 2});
  ASSERT_TRUE(d.inner_size);
  EXPECT_EQ(*d.inner_size, (Vec2{675, 340}));
}

TEST(WindowFit, NumbersNeverGiveWayToNaN) {
  EXPECT_EQ(min_keep_number(kNaN, 3), 3);
  EXPECT_EQ(min_keep_number(3, kNaN), 3);
  EXPECT_EQ(max_keep_number(kNaN, 0), 0);
  EXPECT_EQ(max_keep_number(2, 5), 5);
  // A pixels-per-point factor that is not a number counts as 0.1 (the floor wins).
  auto c = compute_window_fit({Vec2{1366, 768}, at(0, 0, 1280, 940), at(0, 0, 1280, 940), kNaN});
  EXPECT_EQ(c, (FitCommands{true, std::nullopt, std::nullopt}));
  // An outer rectangle with a NaN corner: the size is still fitted, the corner moves to a number.
  auto d = compute_window_fit({Vec2{1366, 768}, at(0, 0, 1280, 940), Rect{{kNaN, 0}, {1280, 940}}, 1});
  ASSERT_TRUE(d.done);
  ASSERT_TRUE(d.inner_size);
  EXPECT_EQ(d.inner_size->y, 724);
  EXPECT_FALSE(std::isnan(d.inner_size->x));
}
