/*
 * Checks that PNG writing and reading are lossless, that a badly sized image is refused, and that
 * the sRGB conversions follow the curve and invert each other.
 */
#include "kavri/window/capture.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "kavri/window/window.hpp"

using namespace kavri::window;

TEST(Capture, PngRoundTripKeepsEveryByte) {
  RgbaImage img{3, 2, {}};
  // The values run from 0 to 253 without wrapping, so all 24 bytes differ and a swapped channel or
  // row shows.
  for (int i = 0; i < 3 * 2 * 4; ++i) img.rgba.push_back(static_cast<std::uint8_t>(i * 11));
  auto path = (std::filesystem::temp_directory_path() / "kavri_capture_test.png").string();
  ASSERT_TRUE(write_png(path, img).has_value());
  auto back = read_png(path);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->width, 3);
  EXPECT_EQ(back->height, 2);
  EXPECT_EQ(back->rgba, img.rgba);
  std::filesystem::remove(path);
}

TEST(Capture, RejectsAnImageWhoseBytesDoNotMatchItsSize) {
  // A 4x4 RGBA image needs 64 bytes, not 10.
  RgbaImage img{4, 4, std::vector<std::uint8_t>(10)};
  auto r = write_png("/tmp/kavri_never_written.png", img);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("write png:"), std::string::npos);
}

TEST(Capture, SrgbConversionMatchesTheStandardCurve) {
  EXPECT_NEAR(srgb_to_linear(27), 0.01096f, 1e-5);
  // 10 is the last byte on the linear part: 10 / (255 * 12.92) = 10 / 3294.6.
  EXPECT_NEAR(srgb_to_linear(10), 10.0 / 3294.6, 1e-9);
  EXPECT_FLOAT_EQ(srgb_to_linear(0), 0.0f);
  EXPECT_FLOAT_EQ(srgb_to_linear(255), 1.0f);
  for (int c : {0, 10, 11, 27, 32, 128, 200, 255})
    EXPECT_EQ(std::lround(linear_to_srgb(srgb_to_linear(static_cast<std::uint8_t>(c))) * 255), c);
}
