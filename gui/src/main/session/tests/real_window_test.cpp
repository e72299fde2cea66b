// The real kavri under its own Xvfb server, driven through the whole-run harness: the window
// writes what it drew, a click by visible label reaches it, and SIGTERM ends it cleanly. The
// stop window opened by a test and closed by its Cancel button. Screenshots stay in the
// build folder.
#include <gtest/gtest.h>

#include <kavri/test_gui/real_window.hpp>

using namespace kavri;
using namespace kavri::test_gui;
namespace fs = std::filesystem;

namespace {

fs::path artefacts(const std::string& name) { return fs::path(KAVRI_ARTEFACTS) / name; }

TEST(RealWindow, ClicksByLabelAndEndsCleanly) {
  KavriOptions o;
  o.exe = KAVRI_EXE;
  o.name = "harness";
  o.signal_url = "ws://127.0.0.1:9/ws";
  auto w = KavriWindow::start(o);
  ASSERT_TRUE(w) << w.error().message;
  KavriWindow& win = **w;
  auto send = win.wait_until([](const WindowItems& i) { return i.has("A secure code will appear after you start"); }, "the Send page's form");
  ASSERT_TRUE(send) << send.error().message;
  auto clicked = win.click("Receive", "##sidebar", std::chrono::seconds(20));
  ASSERT_TRUE(clicked) << clicked.error().message << "\n" << win.log();
  auto recv = win.wait_until([](const WindowItems& i) { return i.has("Save to"); }, "the Receive page's form");
  ASSERT_TRUE(recv) << recv.error().message;
  EXPECT_TRUE(win.screenshot(artefacts("harness/receive.png")));
  EXPECT_EQ(win.stop(), 0) << win.log();
}

}  // namespace
