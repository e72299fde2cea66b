// The resampling filters beside vips's own (`vips resize --kernel lanczos3` and `linear`, with
// no box pre-shrink so that the kernel alone does the work): vips is only the oracle here,
// never part of the program. Skips when vips is not installed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <kavri/test/temp_dir.hpp>

#include "kavri/image/image.hpp"

namespace kavri::image {
namespace {

bool have_vips() { return std::system("vips --version >/dev/null 2>&1") == 0; }

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sizes whose products with the scales below are whole, so both sides sample the same
// positions. Smooth shading with a few hard edges, as a logo has.
Picture scene(std::uint32_t w, std::uint32_t h) {
  auto p = make_picture(w, h, 3, 8);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = &p->data[(std::size_t(y) * w + x) * 3];
      const bool disc = (x - w / 3.0) * (x - w / 3.0) + (y - h / 2.0) * (y - h / 2.0) < (h / 4.0) * (h / 4.0);
      const bool bar = x > w * 2 / 3 && x < w * 2 / 3 + 9;
      px[0] = disc ? 230 : static_cast<std::uint8_t>(x * 255 / w);
      px[1] = bar ? 20 : static_cast<std::uint8_t>(y * 255 / h);
      px[2] = static_cast<std::uint8_t>(128 + 100 * std::sin(x * 0.05) * std::cos(y * 0.07));
    }
  return *p;
}

struct Case {
  const char* kernel;
  Filter filter;
  double scale;
};

TEST(ImageVipsOracle, ResizeMatchesVips) {
  if (!have_vips()) GTEST_SKIP() << "vips (libvips-tools) is not installed";
  test::TempDir dir;
  const Picture src = scene(300, 200);
  const std::string in = (dir.path / "in.png").string();
  {
    std::ofstream(in, std::ios::binary) << *encode_png(src);
  }
  for (const Case& c : {Case{"lanczos3", Filter::kLanczos3, 0.4}, Case{"lanczos3", Filter::kLanczos3, 0.5},
                        Case{"lanczos3", Filter::kLanczos3, 0.9}, Case{"linear", Filter::kTriangle, 0.4},
                        Case{"linear", Filter::kTriangle, 0.75}}) {
    const std::string out = (dir.path / "out.png").string();
    const std::string cmd = "vips resize " + in + " " + out + " " + std::to_string(c.scale) + " --kernel " +
                            c.kernel + " --gap 0 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    auto theirs = decode(read_all(out));
    ASSERT_TRUE(theirs) << theirs.error().message;
    const Picture ours = resize(src, theirs->width, theirs->height, c.filter);
    ASSERT_EQ(theirs->channels, 3);
    double sum = 0;
    std::uint32_t worst = 0;
    for (std::size_t i = 0; i < ours.data.size(); ++i) {
      const std::uint32_t d = std::uint32_t(std::abs(int(ours.data[i]) - int(theirs->data[i])));
      sum += d;
      worst = std::max(worst, d);
    }
    const double mean = sum / double(ours.data.size());
    EXPECT_LT(mean, 0.6) << c.kernel << " at " << c.scale;
    EXPECT_LE(worst, 12u) << c.kernel << " at " << c.scale;
  }
}

}  // namespace
}  // namespace kavri::image
