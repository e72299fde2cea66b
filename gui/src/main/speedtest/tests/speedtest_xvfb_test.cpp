// The speed-test page in the real window under Xvfb, captured to PNG artefacts: the live view
// of a run against the server doubles, and the finished run with its history.
#include <gtest/gtest.h>
#include <imgui.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include <kavri/auth/session.hpp>
#include <kavri/core/token_store.hpp>
#include <kavri/test/fake_http.hpp>
#include <kavri/test/speedtest_server.hpp>

#include "i18n/i18n.hpp"
#include "kavri/test_gui/xvfb.hpp"
#include "kavri/window/capture.hpp"
#include "main/shell/app.hpp"
#include "main/speedtest/speedtest_page.hpp"

using namespace kavri;
using namespace kavri::gui;

namespace {

namespace fs = std::filesystem;

// Reads find no token and writes and removals are dropped, so the test neither sees nor changes a
// session saved on the machine.
class EmptyStore final : public core::TokenStore {
 public:
  core::KeychainRead read(std::string_view) override { return std::optional<std::string>(); }
  core::KeychainDone write(std::string_view, std::string_view) override { return {}; }
  core::KeychainDone remove(std::string_view) override { return {}; }
};

// Starts a run, captures the live view once the download shows a rate, then the finished page.
class Shots final : public window::Application {
 public:
  Shots(std::unique_ptr<App> app, fs::path dir, std::string base)
      : app_(std::move(app)), dir_(std::move(dir)), base_(std::move(base)) {}
  // A script driven by counters: frame 1 sets up the App, frame 5 starts the run, and the later
  // steps wait for the state of the run, not for a frame number, because its speed varies. The App
  // is updated before the snapshot is read, so a capture is asked for in a frame that has already
  // drawn its page.
  void update(window::Frame& frame) override {
    frame.viewport.focused = true;
    ++frames_;
    if (frames_ == 1) {
      app_->nav.modals = {};
      app_->nav.overlays.open_only(Overlay::SpeedTest);
      app_->settings.speedtest.server = base_;
      // `base_` ends in a slash, so the path is appended without one.
      app_->speedtest.address_echo_url = base_ + "echo";
      app_->settings.speedtest.transport = SpeedtestTransport::Https;
      app_->settings.speedtest.secs = 3;
      app_->settings.speedtest.streams = 2;
    }
    if (frames_ == 5) start_speedtest(*app_);
    app_->update(frame);
    // One snapshot is used for all the tests below, so phase and rate are read together.
    auto v = app_->speedtest.live->snapshot();
    if (!live_shot_ && v.phase == agent::SpeedtestPhase::Download && v.live_rate > 0) {
      // Waits for the third frame with a rate, and `live_shot_` then stops further captures from
      // overwriting the picture.
      if (++live_frames_ == 3) {
        frame.capture_to_png((dir_ / "speedtest_live.png").string());
        live_shot_ = true;
      }
    }
    // The phase alone is not enough: the task must be gone too before the page counts as finished.
    if (frames_ > 5 && v.phase == agent::SpeedtestPhase::Done && !app_->speedtest.task) {
      if (++done_frames_ == 4) frame.capture_to_png((dir_ / "speedtest_done.png").string());
      // Opened after the finished page was captured in step 4, so the peer window does not cover
      // that picture. Six more frames let it be laid out before its own capture.
      if (done_frames_ == 6) open_peer_window();
      if (done_frames_ == 12) frame.capture_to_png((dir_ / "peer_speedtest_window.png").string());
      if (done_frames_ == 14) frame.close();
    }
    // Ends a run that never finishes: at one frame every 20 ms this is about 400 s. The check of
    // the pictures then fails, as one is missing.
    if (frames_ > 20000) frame.close();
    // The run makes progress without any input to the window, so timed repaints are what keep the
    // counters moving.
    frame.request_repaint_after(std::chrono::milliseconds(20));
  }
  std::array<float, 4> clear_color(const ImGuiStyle& s) const override { return app_->clear_color(s); }

 private:
  // A peer test in progress, as the session reports it.
  void open_peer_window() {
    app_->transfer.progress = std::make_shared<agent::TransferProgress>();
    app_->transfer.progress->speedtest_running.store(true);
    app_->transfer.control.rate_meter.smoothed_bps = 48e6;
    PeerSpeedTest rec;
    rec.started = SessionClock::now();
    // The cells are created before the writes below fill them. `peer_place` gets a cell but no
    // text, the case where the peer's place has not arrived.
    rec.own_ip = std::make_shared<SharedTextCell>();
    rec.own_place = std::make_shared<SharedTextCell>();
    rec.peer_place = std::make_shared<SharedTextCell>();
    write_cell(rec.own_ip, "198.51.100.1");
    write_cell(rec.own_place, "Oslo, Norway");
    rec.peer_ip = "203.0.113.2";
    app_->transfer.control.peer_speed_test = rec;
  }
  std::unique_ptr<App> app_;
  fs::path dir_;
  std::string base_;
  int frames_ = 0, live_frames_ = 0, done_frames_ = 0;
  bool live_shot_ = false;
};

}  // namespace

TEST(SpeedtestXvfb, LiveAndFinished) {
  // The outer process gets a status back and has nothing more to do; without one, this process
  // goes on to run the test itself.
  if (auto status = test_gui::rerun_under_xvfb()) {
    EXPECT_EQ(*status, 0) << "the test under its own Xvfb server";
    return;
  }
  // The process id keeps runs at the same time out of each other's profile.
  auto root = fs::temp_directory_path() / ("kavri_st_xvfb_" + std::to_string(::getpid()));
  fs::create_directories(root);
  ::setenv("KAVRI_CONFIG_ROOT", root.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::unsetenv("KAVRI_GUI_PAGE");
  // Installed before the App is created, so creation already works with the empty store.
  auth::set_session_store(std::make_shared<EmptyStore>());
  // Declared before both servers, which use it, and so destroyed after them.
  runtime::Runtime rt(2, 2);
  kavri::testing::SpeedServerOptions o;
  // The limited rate stretches the download over several frames, which the live capture needs.
  o.mode = kavri::testing::SpeedServerOptions::Mode::Slow;
  o.slow_rate = 6'000'000;
  kavri::testing::SpeedtestServer srv(rt, o);
  nlohmann::json info = {{"enabled", true},         {"tcp", srv.tcp_endpoint()},  {"certSha256", srv.pin()},
                         {"name", "Loopback test"}, {"clientIp", "192.0.2.44"}, {"clientCity", "Oslo"},
                         {"serverLocation", "Helsinki"}};
  // The request is ignored, so the base address and its "echo" path both get the same JSON, which
  // carries the server's details and the client's address.
  kavri::testing::TestServer http(rt, [&](const kavri::testing::SeenRequest&) -> std::optional<std::string> {
    return kavri::testing::reply(200, info.dump());
  });
  fs::path out = fs::path(KAVRI_ARTEFACTS) / "speedtest";
  fs::create_directories(out);
  // Old pictures are removed first, so one found at the end was made by this run.
  for (const char* n : {"speedtest_live.png", "speedtest_done.png", "peer_speedtest_window.png"}) fs::remove(out / n);
  window::WindowOptions opts;
  opts.app_id = "kavri-test";
  opts.inner_size = {1280, 800};
  auto r = window::run_window("Kavri", opts, [&](window::CreationContext& ctx) -> std::unique_ptr<window::Application> {
    auto app = app_new(ctx, Nothing{});
    // With a level already chosen, no security chooser opens over the page; the fixed language
    // keeps the text in the pictures the same on each machine.
    app->settings.security_profile = agent::SecurityLevel::Standard;
    app->settings.language = "en";
    return std::make_unique<Shots>(std::move(app), out, http.url("/"));
  });
  ASSERT_TRUE(r) << r.error().message;
  for (const char* n : {"speedtest_live.png", "speedtest_done.png", "peer_speedtest_window.png"}) {
    auto img = window::read_png((out / n).string());
    ASSERT_TRUE(img) << n;
    // Equal to the width asked for in `inner_size`, so a capture of another size fails here.
    EXPECT_EQ(img->width, 1280) << n;
  }
  fs::remove_all(root);
}
