// The real kavri under its own Xvfb server, driven through the whole-run harness: the window
// writes what it drew, a click by visible label reaches it, and SIGTERM ends it cleanly. The
// stop window opened by a test and closed by its Cancel button. Screenshots stay in the
// build folder.
#include <gtest/gtest.h>

#include <kavri/test_gui/real_window.hpp>

#include <unistd.h>

#include <fstream>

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

// A window whose session waits (a sender nobody joins) and shows nothing new renders nothing
// new: it still looks at its session a few times a second (the frames go on), but a look
// that draws the picture already on screen is not rendered again.
TEST(RealWindow, AWaitingSessionRendersNothingWhileNothingChanges) {
  auto sig = SignalServerProcess::start(KAVRI_SIGNAL_SERVER, fs::temp_directory_path());
  ASSERT_TRUE(sig) << sig.error().message;
  KavriOptions o;
  o.exe = KAVRI_EXE;
  o.name = "waiting";
  o.signal_url = (*sig)->url();
  const fs::path file = fs::temp_directory_path() / ("kavri_waiting_" + std::to_string(::getpid()) + ".bin");
  std::ofstream(file) << "some bytes";
  o.args = {file.string()};
  auto w = KavriWindow::start(o);
  ASSERT_TRUE(w) << w.error().message;
  KavriWindow& win = **w;
  ASSERT_TRUE(win.wait_until([](const WindowItems& i) { return i.has("1 file(s)"); }, "the send list"));
  ASSERT_TRUE(win.click("Send", "##central")) << win.log();
  ASSERT_TRUE(win.wait_until([](const WindowItems& i) { return i.has("Stop hosting"); }, "the hosting session"));
  // Settled: a look that rendered nothing (30 s hang guard of the harness's waits).
  std::optional<WindowItems> quiet;
  for (int tries = 0; tries < 30 && !quiet; ++tries) {
    const WindowItems a = win.items();
    auto b = win.wait_until([&](const WindowItems& i) { return i.frame > a.frame; }, "a look at the session");
    ASSERT_TRUE(b) << b.error().message;
    if (b->rendered == a.rendered && b->frame > 0) quiet = *b;
  }
  ASSERT_TRUE(quiet) << "the window kept rendering frames that showed nothing new";
  EXPECT_GT(quiet->rendered, 0u) << "the window's record counts its rendered frames";
  const auto looks = win.wait_until([&](const WindowItems& i) { return i.frame >= quiet->frame + 10; },
                                    "ten more looks at the session");
  ASSERT_TRUE(looks) << looks.error().message;
  EXPECT_EQ(looks->rendered, quiet->rendered);
  EXPECT_EQ(win.stop(), 0) << win.log();
  fs::remove(file);
}

}  // namespace
