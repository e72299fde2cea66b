// kavri as a Wayland client: started with no X display and only a weston compositor's socket,
// it draws its first page, takes the pointer through the compositor, and what weston shows is
// kept as a PNG artefact.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kavri/test_gui/real_window.hpp"

namespace fs = std::filesystem;
using namespace kavri::test_gui;
using namespace std::chrono_literals;

namespace {

// Distinct colours in a PNG (ImageMagick), 0 when it cannot be read.
long colours_in(const fs::path& png) {
  auto r = run_command("identify -format %k '" + png.string() + "'");
  if (r.status != 0) return 0;
  return std::strtol(r.output.c_str(), nullptr, 10);
}

}  // namespace

TEST(WaylandWindow, DrawsItsFirstPageAndTakesThePointerAsAWaylandClient) {
  if (!wayland_compositor_available()) GTEST_SKIP() << "weston is not installed";
  KavriOptions o;
  o.exe = KAVRI_EXE;
  o.name = "wayland";
  o.wayland = true;
  auto w = KavriWindow::start(o);
  ASSERT_TRUE(w) << w.error().message;
  auto& win = **w;

  // The sidebar is drawn and a click on it, through weston's pointer, changes the page.
  ASSERT_TRUE(win.wait_until([](const WindowItems& i) { return i.find("Receive", "##sidebar") != nullptr; },
                             "the sidebar", 60s))
      << win.log();
  // The compositor may take the first press on a surface it has not focused yet to focus it:
  // the click is repeated (a few times at most) until the page has changed.
  kavri::Result<WindowItems> receive = kavri::fail("not clicked");
  for (int attempt = 0; attempt < 4 && !receive; ++attempt) {
    ASSERT_TRUE(win.click("Receive", "##sidebar", 60s)) << win.log();
    receive = win.wait_until([](const WindowItems& i) { return i.find("Receive", "##central") != nullptr; },
                             "the Receive page", 10s);
  }
  ASSERT_TRUE(receive) << receive.error().message << "\n" << win.log();

  const fs::path png = fs::path(KAVRI_ARTEFACTS) / "wayland_receive.png";
  ASSERT_TRUE(win.settled_screenshot(png, receive->frame));
  // A drawn page has many colours (text, icons, panels); an empty surface or a black output one.
  EXPECT_GT(colours_in(png), 50) << png;
  EXPECT_EQ(win.stop(), 0) << win.log();
}
