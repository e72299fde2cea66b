// kavri as a Wayland client: started with no X display and only a weston compositor's socket,
// it draws its first page, takes the pointer through the compositor, and what weston shows is
// kept as a PNG artefact; then the tour's main pages (the cloud and storage pages with them),
// each kept and checked as the tour checks its stops.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kavri/test_gui/real_window.hpp"
#include "tour_checks.hpp"

namespace fs = std::filesystem;
using namespace kavri::test_gui;
using namespace std::chrono_literals;

using kavri::tour::colours_in;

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

  // The main pages, from the sidebar, each kept as wayland_<page>_dark.png and checked.
  const kavri::tour::Catalog t("en");
  const struct {
    const char* name;
    const char* click_key;
    const char* expect_key;
  } pages[] = {
      {"send", "lan.send", "host.add_files"},
      {"contacts", "nav.contacts", "nav.contacts"},
      {"requests", "request.title", "request.signin_needed"},
      {"cloud", "cloud.title", "cloud.signin_needed"},
      {"storages", "nav.connections", "nav.connections"},
      {"activity", "nav.activity", "nav.activity"},
      {"settings", "settings.title", "settings.title"},
  };
  for (const auto& page : pages) {
    SCOPED_TRACE(page.name);
    ASSERT_TRUE(win.click(t(page.click_key), "##sidebar", 60s)) << win.log();
    auto seen = win.wait_until([&](const WindowItems& i) { return i.find(t(page.expect_key), "##central") != nullptr; },
                               t(page.expect_key), 60s);
    ASSERT_TRUE(seen) << seen.error().message;
    kavri::tour::check_stop(win, fs::path(KAVRI_ARTEFACTS) / "wayland", page.name, "dark", *seen);
  }
  EXPECT_EQ(win.stop(), 0) << win.log();
}
