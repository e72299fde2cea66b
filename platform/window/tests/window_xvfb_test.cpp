// The shell in a real X server (Xvfb with Mesa's software OpenGL).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "kavri/window/capture.hpp"

namespace fs = std::filesystem;
using namespace kavri::window;

namespace {

struct Run {
  int status = -1;
  std::string output;
};

Run run(const std::string& cmd) {
  Run r;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

fs::path scratch(const std::string& name) {
  auto d = fs::temp_directory_path() / fmt::format("kavri_window_{}_{}", name, getpid());
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

}  // namespace

TEST(WindowXvfb, DrawsCapturesAndStaysIdleUntilAskedFromAnotherThread) {
  auto dir = scratch("probe");
  auto png = dir / "probe.png";
  auto stats = dir / "stats.txt";
  auto r = run(fmt::format("env HOME={0} XDG_DATA_HOME={0}/data xvfb-run -a -n {4} -s '-screen 0 1600x1000x24' {1} {2} {3}",
                           dir.string(), KAVRI_WINDOW_PROBE, png.string(), stats.string(), 200 + getpid() % 700));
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
  fs::remove_all(dir);
}

TEST(WindowXvfb, WithoutADisplayTheShellReportsAnErrorAndExitsOne) {
  auto dir = scratch("nodisplay");
  auto r = run(fmt::format("env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER HOME={0} {1} {0}/a.png {0}/s.txt",
                           dir.string(), KAVRI_WINDOW_PROBE));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("Error: open window: "), std::string::npos) << r.output;
  fs::remove_all(dir);
}
