// The real kavri in Xvfb (Mesa's software OpenGL): its window opens with the application
// id and size it asks for, shows the Send page in the dark theme, answers shortcuts typed
// through xdotool, and without a display it exits 1 with its error. The screenshots stay
// in the build folder as artefacts.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <kavri/test/temp_dir.hpp>
#include <kavri/test_gui/real_window.hpp>

#include "kavri/window/capture.hpp"

namespace fs = std::filesystem;
using namespace kavri::window;
using namespace kavri::test_gui;

namespace {

std::array<int, 3> px(const RgbaImage& img, int x, int y) {
  auto* p = &img.rgba[(static_cast<std::size_t>(y) * img.width + x) * 4];
  return {p[0], p[1], p[2]};
}

}  // namespace

TEST(KavriXvfb, OpensTheSendPageInTheDarkThemeAndAnswersShortcuts) {
  kavri::test::TempDir tmp("gui-xvfb-window");
  const fs::path home = tmp.path;
  // A security level chosen at an earlier start (no first-start chooser over the page) and the
  // start page turned off, so the window opens on the Send page.
  const fs::path cfg = write_gui_settings(home / "kavri", R"({"security_profile": "standard", "show_start_page": false})");
  const fs::path out = emptied_folder(fs::path(KAVRI_ARTEFACTS) / "window");
  auto r = run_under_xvfb(fmt::format("bash {} {} {}", KAVRI_XVFB_SCRIPT, KAVRI_EXE, out.string()), home,
                          fmt::format("-u KAVRI_GUI_PAGE KAVRI_CONFIG_ROOT={}", cfg.string()));
  auto kv = output_values(r.output);
  ASSERT_NE(kv["window"], "none") << r.output;
  EXPECT_EQ(kv["size"], "1280x940") << r.output;
  EXPECT_EQ(kv["first"], "202020") << r.output;
  EXPECT_NE(kv["settings-diff"], "0") << r.output;
  // Escape closed the settings (and the start page under them): the Send page's row.
  EXPECT_NE(kv["closed-diff"], "0") << r.output;
  EXPECT_EQ(kv["exit"], "0") << r.output;
  // Opened centred (30 from the top of the 1000-high screen), then moved up by the first
  // frame so that 44 points stay free below it. The script may read the position before or
  // after that first frame, so either is right when it opens.
  EXPECT_TRUE(kv["opened"] == "160x30" || kv["opened"] == "160x16") << r.output;
  EXPECT_EQ(kv["origin"], "160x16") << r.output;

  auto shot = read_png((out / "closed.png").string());
  ASSERT_TRUE(shot.has_value()) << shot.error().message;
  int ox = 0, oy = 0;
  ASSERT_EQ(std::sscanf(kv["origin"].c_str(), "%dx%d", &ox, &oy), 2);
  // The dark panel fill (#202020) in the sidebar, the centre and the status bar.
  EXPECT_EQ(px(*shot, ox + 100, oy + 640), (std::array<int, 3>{0x20, 0x20, 0x20}));
  EXPECT_EQ(px(*shot, ox + 800, oy + 600), (std::array<int, 3>{0x20, 0x20, 0x20}));
  EXPECT_EQ(px(*shot, ox + 800, oy + 930), (std::array<int, 3>{0x20, 0x20, 0x20}));
  // The sidebar shows the page it came back to: the Send item in the selection fill (#0078d4),
  // the Settings item at the foot in the panel fill again.
  EXPECT_EQ(px(*shot, ox + 20, oy + 150), (std::array<int, 3>{0x00, 0x78, 0xd4}));
  EXPECT_EQ(px(*shot, ox + 20, oy + 857), (std::array<int, 3>{0x20, 0x20, 0x20}));
  // The sidebar's separator line (#3a3a3a) at its right edge, 210 wide.
  EXPECT_EQ(px(*shot, ox + 209, oy + 400), (std::array<int, 3>{0x3a, 0x3a, 0x3a}));
  // The Send page's form ("Code", "Files") is drawn in the dark theme's text colour (#f1f1f1)
  // at the top left of the central panel: not an empty frame.
  int title_ink = 0;
  for (int y = oy; y < oy + 200; ++y)
    for (int x = ox + 210; x < ox + 700; ++x) title_ink += px(*shot, x, y) == std::array<int, 3>{0xf1, 0xf1, 0xf1};
  EXPECT_GT(title_ink, 20);
  // Outside the window the root stays black.
  if (ox > 0) {
    EXPECT_EQ(px(*shot, ox - 1, oy + 400), (std::array<int, 3>{0, 0, 0}));
  }
}

TEST(KavriXvfb, WithoutADisplayItExitsOneWithItsError) {
  kavri::test::TempDir tmp("gui-xvfb-nodisplay");
  const fs::path home = tmp.path;
  auto r = run_command(fmt::format("env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER HOME={0} KAVRI_CONFIG_ROOT={0}/kavri {1}",
                           home.string(), KAVRI_EXE));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("Error: open window: no X11 or Wayland display"), std::string::npos) << r.output;
}
