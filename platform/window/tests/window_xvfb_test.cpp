// The shell in a real X server (Xvfb with Mesa's software OpenGL).
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <kavri/test/temp_dir.hpp>
#include <kavri/test_gui/real_window.hpp>

#include "kavri/window/capture.hpp"

namespace fs = std::filesystem;
using namespace kavri::window;
using kavri::test_gui::run_command;
using kavri::test_gui::run_under_xvfb;

TEST(WindowXvfb, DrawsCapturesAndStaysIdleUntilAskedFromAnotherThread) {
  kavri::test::TempDir tmp("window-probe");
  const fs::path dir = tmp.path;
  auto png = dir / "probe.png";
  auto stats = dir / "stats.txt";
  auto r = run_under_xvfb(fmt::format("{} {} {}", KAVRI_WINDOW_PROBE, png.string(), stats.string()), dir);
  ASSERT_EQ(r.status, 0) << r.output;
  auto img = read_png(png.string());
  ASSERT_TRUE(img.has_value()) << img.error().message;
  EXPECT_EQ(img->width, 640);
  EXPECT_EQ(img->height, 480);
  auto px = [&](int x, int y) {
    auto* p = &img->rgba[(static_cast<std::size_t>(y) * img->width + x) * 4];
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  EXPECT_EQ(px(600, 400), (std::array<int, 3>{200, 30, 40}));
  EXPECT_EQ(px(5, 470), (std::array<int, 3>{200, 30, 40}));
  // The text row has glyph pixels that are not the background.
  int ink = 0;
  for (int x = 0; x < 400; ++x)
    for (int y = 5; y < 30; ++y) ink += px(x, y) != std::array<int, 3>{200, 30, 40};
  EXPECT_GT(ink, 200);

  std::map<std::string, std::string> kv;
  std::ifstream in(stats);
  std::string k, v;
  while (in >> k >> v) kv[k] = v;
  ASSERT_EQ(kv.count("captured_at"), 1u) << r.output;
  // After the capture frame at most the settle frame follows; then nothing until the wake.
  EXPECT_LE(std::stoi(kv["idle_until"]), std::stoi(kv["captured_at"]) + 1);
  EXPECT_EQ(kv["monitor"], "1600x1000");
  // The shell kept its geometry under the application id.
  EXPECT_TRUE(fs::exists(dir / "data/kavri-probe/window.ini"));
}

TEST(WindowXvfb, WithoutADisplayTheShellReportsAnErrorAndExitsOne) {
  kavri::test::TempDir tmp("window-nodisplay");
  const fs::path dir = tmp.path;
  auto r = run_command(fmt::format("env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER HOME={0} {1} {0}/a.png {0}/s.txt",
                           dir.string(), KAVRI_WINDOW_PROBE));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("Error: open window: "), std::string::npos) << r.output;
}
