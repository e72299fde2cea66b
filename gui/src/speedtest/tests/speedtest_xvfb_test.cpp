// The speed-test page in the real window under Xvfb, captured to PNG artefacts: the live view
// of a run against the server doubles, and the finished run with its history.
#include <gtest/gtest.h>
#include <imgui.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include <kavri/test/fake_http.hpp>
#include <kavri/test/speedtest_server.hpp>

#include "i18n/i18n.hpp"
#include "kavri/test_gui/shots.hpp"
#include "kavri/test_gui/xvfb.hpp"
#include "kavri/window/capture.hpp"
#include "shell/app.hpp"
#include "shell/hosts.hpp"
#include "speedtest/tests/peer_test.hpp"

using namespace kavri;
using namespace kavri::gui;

namespace {

namespace fs = std::filesystem;

// Starts a run, captures the live view once the download shows a rate, then the finished page.
class Shots final : public test_gui::AppShot {
 public:
  // base must end with a slash, since the echo address is made by appending to it: "/" becomes
  // "/echo".
  Shots(std::unique_ptr<App> app, fs::path dir, std::string base)
      : AppShot(std::move(app)), dir_(std::move(dir)), base_(std::move(base)) {}
  // A script driven by frame counts. Frame 1 sets up the page, frame 5 starts the run, and the
  // later steps wait for the run's own state, so they do not depend on how fast frames are drawn.
  void update(window::Frame& frame) override {
    ++frames_;
    if (frames_ == 1) {
      // Clears the open modals so that none covers the page in the captures.
      app_->nav.modals = {};
      app_->nav.overlays.open_only(Overlay::SpeedTest);
      app_->settings.speedtest.server = base_;
      app_->speedtest.address_echo_url = base_ + "echo";
      app_->settings.speedtest.transport = SpeedtestTransport::Https;
      app_->settings.speedtest.secs = 3;
      app_->settings.speedtest.streams = 2;
    }
    if (frames_ == 5) {
      // The equality makes this happen once, after four frames have been drawn with the new
      // settings.
      SpeedtestContext c = app_->hosts->speedtest.context();
      start_speedtest(c);
    }
    app_frame(frame);
    // Taken after the page is drawn. The conditions below work on this one copy, so phase and rate
    // belong together even while the run goes on.
    auto v = app_->speedtest.live->snapshot();
    if (!live_shot_ && v.phase == agent::SpeedtestPhase::Download && v.live_rate > 0) {
      // Captures on the third frame that shows a download rate, then live_shot_ stops any further
      // live capture. The frames need not follow one another directly.
      if (++live_frames_ == 3) {
        frame.capture_to_png((dir_ / "speedtest_live.png").string());
        live_shot_ = true;
      }
    }
    // Waits for the task to be gone as well as for the Done phase, so the finished page is
    // captured once the run has been wound up.
    if (frames_ > 5 && v.phase == agent::SpeedtestPhase::Done && !app_->speedtest.task) {
      // The gaps between the steps leave frames for drawing: the page is captured on done frame 4,
      // the peer window opens on 6, is captured on 12, and the application closes on 14.
      if (++done_frames_ == 4) frame.capture_to_png((dir_ / "speedtest_done.png").string());
      if (done_frames_ == 6) open_peer_window();
      if (done_frames_ == 12) frame.capture_to_png((dir_ / "peer_speedtest_window.png").string());
      if (done_frames_ == 14) frame.close();
    }
    // Ends the loop when a run never finishes, so the test comes to its checks instead of hanging.
    if (frames_ > 20000) frame.close();
  }

 private:
  // A peer test in progress, as the session reports it.
  void open_peer_window() {
    app_->transfer.progress = std::make_shared<agent::TransferProgress>();
    app_->transfer.progress->speedtest_running.store(true);
    app_->transfer.control.rate_meter.smoothed_bps = 48e6;
    PeerSpeedTest rec = started_peer_test("198.51.100.1", "203.0.113.2");
    write_cell(rec.own_place, "Oslo, Norway");
    app_->transfer.control.peer_speed_test = rec;
  }
  fs::path dir_;
  std::string base_;
  int frames_ = 0, live_frames_ = 0, done_frames_ = 0;
  bool live_shot_ = false;
};

KAVRI_TESTS_UNDER_XVFB()

}  // namespace

TEST(SpeedtestXvfb, LiveAndFinished) {
  test_gui::ShotProfile profile("st_xvfb");
  runtime::Runtime rt(2, 2);
  kavri::testing::SpeedServerOptions o;
  o.mode = kavri::testing::SpeedServerOptions::Mode::Slow;
  o.slow_rate = 6'000'000;
  kavri::testing::SpeedtestServer srv(rt, o);
  // Names the TCP endpoint and certificate pin of the server double above, so a client that reads
  // this reply is led to that server.
  nlohmann::json info = {{"enabled", true},         {"tcp", srv.tcp_endpoint()},  {"certSha256", srv.pin()},
                         {"name", "Loopback test"}, {"clientIp", "192.0.2.44"}, {"clientCity", "Oslo"},
                         {"serverLocation", "Helsinki"}};
  // Answers any request with the same JSON, whatever its path, so it serves both the server
  // address and the echo address.
  kavri::testing::TestServer http(rt, [&](const kavri::testing::SeenRequest&) -> std::optional<std::string> {
    return kavri::testing::reply(200, info.dump());
  });
  const fs::path out = fs::path(KAVRI_ARTEFACTS) / "speedtest";
  // Used twice: as the size of the window and as the size each capture must have.
  const window::Vec2 size{1280, 800};
  const char* const names[] = {"speedtest_live", "speedtest_done", "peer_speedtest_window"};
  for (const char* n : names) test_gui::fresh_capture(out, n);
  // Blocks until Shots closes the window. The callbacks hold references to locals of this test,
  // which therefore have to outlive the call.
  auto r = test_gui::run_app(size, [](App& app) { app.settings.language = "en"; },
                             [&](std::unique_ptr<App> app) -> std::unique_ptr<window::Application> {
                               return std::make_unique<Shots>(std::move(app), out, http.url("/"));
                             });
  ASSERT_TRUE(r) << r.error().message;
  for (const char* n : names) EXPECT_TRUE(test_gui::read_capture(out / (std::string(n) + ".png"), size)) << n;
}
