// The speed-test page: gauge scale, transport text, the history's filter and order, golden
// HTML and CSV exports with hostile labels, the peer window's finish and too-old rules; and the
// page in headless frames of the App, where Start runs a real test against the server doubles.
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <atomic>
#include <future>
#include <imgui.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <kavri/auth/session.hpp>
#include <kavri/core/token_store.hpp>
#include <kavri/test/fake_http.hpp>
#include <kavri/test/scoped_env.hpp>
#include <kavri/test/speedtest_server.hpp>
#include <kavri/test/temp_dir.hpp>
#include <kavri/test_gui/headless.hpp>
#include <kavri/test_gui/headless_app.hpp>

#include "i18n/i18n.hpp"
#include "format/format.hpp"
#include "settings/settings_units.hpp"
#include "shell/app.hpp"
#include "speedtest/peer_window.hpp"
#include "speedtest/speedtest_page.hpp"
#include "speedtest/speedtest_rules.hpp"
#include "session/address_lookup.hpp"
#include "speedtest/tests/peer_test.hpp"

namespace kavri::gui {
namespace {

namespace fs = std::filesystem;
using agent::LinkResult;
using agent::SpeedtestResult;
using test_gui::HeadlessGui;
using window::ItemKind;
using namespace std::chrono_literals;

SpeedtestResult run(bool https, std::uint64_t time_ms, double down, std::optional<double> ping = std::nullopt) {
  SpeedtestResult r;
  r.https = https;
  r.time_ms = time_ms;
  r.download = down;
  r.upload = down / 2;
  r.ping = ping;
  r.server = "srv";
  r.streams = https ? 8 : 1;
  r.seconds = 10;
  return r;
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class SpeedRules : public ::testing::Test {
 protected:
  void SetUp() override {
    resolve_ui_language("en");
    set_process_units(SpeedUnits::Mbps, StorageUnits::MB);
    tz_.emplace("TZ", "UTC");
    ::tzset();
  }
  void TearDown() override {
    tz_.reset();
    ::tzset();
  }
  std::optional<test::ScopedEnv> tz_;
};

TEST_F(SpeedRules, GaugeScaleThresholdsInDisplayUnits) {
  struct Case {
    double mbit;
    double scale;
  };
  for (auto c : {Case{0, 1000}, Case{980, 1000}, Case{980.001, 10000}, Case{9800, 10000}, Case{9800.01, 100000},
                 Case{98000, 100000}, Case{98000.1, 1000000}, Case{5e6, 1000000}}) {
    EXPECT_EQ(gauge_scale(c.mbit * 1e6 / 8, SpeedUnit::BitsPerSecond), c.scale) << c.mbit;
  }
  // Megabytes per second: 980 MB/s is 7840 Mbit/s, still the lowest scale in MB/s.
  EXPECT_EQ(gauge_scale(980e6, SpeedUnit::BytesPerSecond), 1000);
  EXPECT_EQ(gauge_scale(981e6, SpeedUnit::BytesPerSecond), 10000);
}

TEST_F(SpeedRules, TransportText) {
  auto q = run(false, 0, 0);
  q.streams = 8;
  EXPECT_EQ(transport_text(q), "QUIC \u00d78");
  auto h = run(true, 0, 0);
  h.multiconnect = true;
  h.streams = 8;
  h.links = {{"eth0", 1, 1}, {"wlan0", 1, 1}};
  EXPECT_EQ(transport_text(h), "HTTPS \u00b7 2\u00d74");
  h.links.clear();
  h.streams = 0;
  EXPECT_EQ(transport_text(h), "HTTPS \u00b7 1\u00d71");
}

TEST_F(SpeedRules, FilterAndOrderOfTheHistory) {
  std::vector<SpeedtestResult> runs{run(true, 3000, 5e6, 20), run(false, 2000, 9e6), run(false, 1000, 1e6, 5)};
  runs[2].my_address = "198.51.100.9";
  SpeedtestPage pg;
  EXPECT_EQ(listed_runs(runs, pg), (std::vector<std::size_t>{0, 1, 2}));  // date, newest first
  pg.filter = "  QUIC ";
  EXPECT_EQ(listed_runs(runs, pg), (std::vector<std::size_t>{1, 2}));
  pg.filter = "srv";  // the server label is not searched
  EXPECT_TRUE(listed_runs(runs, pg).empty());
  pg.filter = "100.9";
  EXPECT_EQ(listed_runs(runs, pg), (std::vector<std::size_t>{2}));
  pg.filter.clear();
  pg.transport_filter = 2;
  EXPECT_EQ(listed_runs(runs, pg), (std::vector<std::size_t>{0}));
  pg.transport_filter = 0;
  sort_click(pg, 0);  // the date title of a fresh page: ascending
  EXPECT_FALSE(pg.sort_descending);
  EXPECT_EQ(sortable_title("Date", 0, pg), "Date \u25b2");
  EXPECT_EQ(listed_runs(runs, pg), (std::vector<std::size_t>{2, 1, 0}));
  sort_click(pg, 2);  // download: fastest first
  EXPECT_TRUE(pg.sort_descending);
  EXPECT_EQ(sortable_title("Date", 0, pg), "Date");
  EXPECT_EQ(listed_runs(runs, pg), (std::vector<std::size_t>{1, 0, 2}));
  pg.sort_column = 4;  // ping: runs without one count as the largest
  pg.sort_descending = false;
  EXPECT_EQ(listed_runs(runs, pg), (std::vector<std::size_t>{2, 0, 1}));
  pg.sort_descending = true;
  EXPECT_EQ(listed_runs(runs, pg), (std::vector<std::size_t>{1, 0, 2}));
  runs[0].download = std::nan("");
  pg.sort_column = 2;
  auto order = listed_runs(runs, pg);
  EXPECT_EQ(order.size(), 3u);
}

std::vector<SpeedtestResult> hostile_history() {
  SpeedtestResult mc = run(true, 1'700'000'000'000, 12'500'000, 12.34);
  mc.server = "<b>&\"quoted\" server";
  mc.multiconnect = true;
  mc.streams = 4;
  mc.links = {{"eth<0>", 6'250'000, 1'000'000}, {"=cmd|' /C calc'!A0", 6'250'000, 250'000}};
  mc.my_address = "203.0.113.5";
  SpeedtestResult plain = run(false, 1'699'990'000'000, 1'000'000);
  plain.server = "-2+3,\"x\"\n@y";
  SpeedtestResult empty_mc = run(true, 1'699'980'000'000, 0);
  empty_mc.multiconnect = true;
  empty_mc.server = "ok";
  return {mc, plain, empty_mc};
}

void check_golden(const std::string& name, const std::string& got) {
  fs::path p = fs::path(KAVRI_GOLDEN_DIR) / name;
  if (std::getenv("KAVRI_UPDATE_GOLDEN")) {
    std::ofstream(p, std::ios::binary) << got;
  }
  EXPECT_EQ(got, read_file(p)) << name;
}

TEST_F(SpeedRules, GoldenExportsWithHostileLabels) {
  auto runs = hostile_history();
  check_golden("history.html", history_html(runs, 1'700'000'100'000));
  check_golden("history.csv", history_csv(runs));
  auto csv = history_csv(runs);
  // No cell starts a formula, and every line has its twelve fields.
  EXPECT_EQ(csv.find(",=") , std::string::npos);
  EXPECT_EQ(csv.find(",\"=") , std::string::npos);
  EXPECT_EQ(csv.find(",\"-"), std::string::npos);
  EXPECT_EQ(csv_text("=1+1"), "\"'=1+1\"");
  EXPECT_EQ(csv_text("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(csv_text(""), "\"\"");
  auto html = history_html(runs, 0);
  EXPECT_EQ(html.find("<b>&"), std::string::npos);
  EXPECT_NE(html.find("&lt;b&gt;&amp;"), std::string::npos);
}

TEST_F(SpeedRules, ExportWritesAndReportsFailures) {
  test::TempDir tmp("st-export");
  const fs::path dir = tmp.path;
  auto runs = hostile_history();
  EXPECT_EQ(export_history_to(runs, false, (dir / "a.csv").string()), "History exported");
  EXPECT_EQ(export_history_to(runs, false, (dir / "a.csv").string()), "History exported");  // replaced
  EXPECT_EQ(read_file(dir / "a.csv"), history_csv(runs));
  auto bad = export_history_to(runs, true, (dir / "missing" / "a.html").string());
  EXPECT_EQ(bad, "No such file or directory");
}

TEST(PeerWindow, FinishesOnTheTestsEndAndNotesAnOldPeer) {
  PeerSpeedTest rec;
  SessionClock::time_point t0{};
  rec.started = t0;
  rec.start_mark = 5000;
  // Not started: 0, no finish; exactly 6 s is not yet too old, just after is.
  auto v = peer_window_values(rec, false, 5000, 0, t0 + 6s);
  EXPECT_FALSE(v.finished);
  EXPECT_FALSE(v.too_old);
  EXPECT_EQ(v.value, 0);
  EXPECT_TRUE(peer_window_values(rec, false, 5000, 0, t0 + 6s + 1ns).too_old);
  // Running: the live rate.
  v = peer_window_values(rec, true, 5000, 123, t0 + 7s);
  EXPECT_EQ(v.value, 123);
  EXPECT_FALSE(v.too_old);
  // Ended with the same final rate as before (0 after a failure, or an equal figure): finished.
  v = peer_window_values(rec, false, 5000, 0, t0 + 8s);
  EXPECT_TRUE(v.finished);
  EXPECT_EQ(v.value, 5000);
  // Frozen afterwards.
  v = peer_window_values(rec, true, 9999, 77, t0 + 9s);
  EXPECT_TRUE(v.finished);
  EXPECT_EQ(v.value, 5000);
}

class SpeedPage : public test_gui::HeadlessAppTest {
 protected:
  void SetUp() override {
    set_up_profile("stpage");
    make_app();
    app_->nav.overlays.open_only(Overlay::SpeedTest);
    gui_->settle(draw(), 3);
  }
  HeadlessGui::Draw draw() { return app_draw(); }
  void wait_idle() {
    for (int i = 0; i < 6000; ++i) {
      gui_->frame(draw());
      if (!agent::phase_running(app_->speedtest.live->snapshot().phase) && !app_->speedtest.task) return;
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "the run did not end";
  }
  // Frames until the condition holds; the limit only guards a hang.
  template <class F>
  bool frames_until(F f) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!f()) {
      if (std::chrono::steady_clock::now() > until) return false;
      gui_->frame(draw());
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

// The export's save dialog stays open as long as the user leaves it (here until the test
// answers it): the window keeps drawing meanwhile, a second export waits, and the answer comes
// back to write the file and say so.
TEST_F(SpeedPage, TheWindowDrawsWhileTheExportDialogIsOpen) {
  app_->speedtest.history->runs.push_back(run(false, 1000, 12.5e6, 9.0));
  gui_->settle(draw());
  std::promise<void> opened;
  std::promise<std::optional<std::string>> answer;
  auto answered = answer.get_future().share();
  std::atomic<int> dialogs{0};
  app_->speedtest.export_dialog = [&opened, answered, &dialogs](bool html) -> Result<std::optional<std::string>> {
    EXPECT_FALSE(html);
    if (dialogs++ == 0) opened.set_value();
    return answered.get();
  };
  ASSERT_TRUE(gui_->click_button("Export CSV\u2026", draw()));
  opened.get_future().wait();
  // The dialog is open: frames come and draw the page; its export buttons wait for it.
  for (int i = 0; i < 5; ++i) {
    gui_->frame(draw());
    EXPECT_TRUE(gui_->has_text(tr("speedtest.history")));
  }
  const auto* again = gui_->find(window::ItemKind::Button, "Export CSV\u2026");
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(again->enabled);
  EXPECT_FALSE(app_->messages.flash_message);
  answer.set_value((root_ / "chosen.csv").string());
  ASSERT_TRUE(frames_until([&] { return app_->messages.flash_message.has_value(); }));
  EXPECT_EQ(app_->messages.flash_message->text, "History exported");
  EXPECT_EQ(read_file(root_ / "chosen.csv"), history_csv(app_->speedtest.history->runs));
  EXPECT_EQ(dialogs.load(), 1);
  gui_->settle(draw());
  EXPECT_TRUE(gui_->find(window::ItemKind::Button, "Export CSV\u2026")->enabled);
}

TEST_F(SpeedPage, ServerChoiceAndTransport) {
  app_->settings.speedtest.server = builtin_speedtest_servers()[0].url;
  gui_->settle(draw());
  EXPECT_TRUE(gui_->find(ItemKind::Other, builtin_speedtest_servers()[0].label));
  EXPECT_FALSE(gui_->find(ItemKind::TextField, "st-url"));
  EXPECT_FALSE(gui_->has_text("Parallel streams"));  // QUIC: no stream count
  app_->settings.speedtest.server += "/";
  gui_->settle(draw());
  EXPECT_TRUE(gui_->find(ItemKind::TextField, "st-url"));
  EXPECT_FALSE(app_->speedtest.custom_server);
  const auto* https = gui_->find(ItemKind::Selectable, "HTTPS");
  ASSERT_TRUE(https);
  gui_->click_at(https->rect.center(), draw());
  gui_->settle(draw());
  EXPECT_EQ(app_->settings.speedtest.transport, SpeedtestTransport::Https);
  EXPECT_TRUE(gui_->has_text("Parallel streams"));
  EXPECT_TRUE(gui_->has_text("No runs yet \u2014 start a speed test above."));
  const auto* exp = gui_->find(ItemKind::Button, "Export CSV\u2026");
  ASSERT_TRUE(exp);
  EXPECT_FALSE(exp->enabled);
  // Disabled, each export button says why when the pointer rests on it.
  for (const char* label : {"Export CSV\u2026", "Export HTML\u2026"}) {
    const auto* b = gui_->find(ItemKind::Button, label);
    ASSERT_TRUE(b) << label;
    gui_->move_to(b->rect.center());
    gui_->settle(draw(), 3);
    EXPECT_TRUE(gui_->has_text("Nothing to export yet: the history holds no runs.")) << label;
  }
}

// The server box holds the built-in server's whole label beside its arrow (it was cut at
// "speedtest.kavri.app —").
TEST_F(SpeedPage, TheServerBoxHoldsTheWholeServerName) {
  app_->settings.speedtest.server = builtin_speedtest_servers()[0].url;
  gui_->settle(draw());
  const char* name = builtin_speedtest_servers()[0].label;
  const auto* box = gui_->find(ItemKind::Other, name);
  ASSERT_TRUE(box);
  const float room = box->rect.size().x - ImGui::GetFrameHeight() - 2 * ImGui::GetStyle().FramePadding.x;
  EXPECT_GE(room, ImGui::CalcTextSize(name).x);
}

// In Russian the page writes its units in Russian, the same unit for every bit rate: the run's
// length and its rates in the history, the settings' speed limit beside them.
TEST_F(SpeedPage, RussianUnitsAreWrittenInRussian) {
  app_->settings.language = "ru";
  resolve_ui_language("ru");
  app_->speedtest.history->runs.push_back(run(false, 1000, 12.5e6, 9.0));
  gui_->settle(draw(), 3);
  const auto texts = gui_->texts();
  auto any = [&](std::string_view part) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != t.npos; });
  };
  EXPECT_TRUE(any("\u00b7 10 \u0441")) << "the run's length in seconds, in Russian";
  EXPECT_TRUE(any("100 \u041c\u0431\u0438\u0442/\u0441")) << "the download rate, in Russian";
  EXPECT_FALSE(any("Mbps"));
  EXPECT_FALSE(any("Mbit/s"));
  EXPECT_FALSE(any(" 10 s"));
  resolve_ui_language("en");
}

TEST_F(SpeedPage, StartRunsAgainstTheDoublesAndShowsTheResult) {
  runtime::Runtime rt(2, 2);
  testing::SpeedtestServer srv(rt);
  nlohmann::json info = {{"enabled", true},     {"tcp", srv.tcp_endpoint()}, {"certSha256", srv.pin()},
                         {"name", "Loopback"},  {"clientIp", "192.0.2.44"}, {"serverLocation", "Here"}};
  testing::TestServer http(rt, [&](const testing::SeenRequest& r) -> std::optional<std::string> {
    if (r.target == "/storage/speedtest-info") return testing::reply(200, info.dump());
    return testing::reply(404, "");
  });
  auto base = http.url("/");
  app_->settings.speedtest.server = base;
  app_->speedtest.address_echo_url = http.url("/echo");
  app_->settings.speedtest.transport = SpeedtestTransport::Https;
  app_->settings.speedtest.secs = 1;
  app_->settings.speedtest.streams = 2;
  gui_->settle(draw());
  ASSERT_TRUE(gui_->click_button("Start test", draw()));
  ASSERT_TRUE(app_->speedtest.task);
  // The live view shows while the run goes on; Start turned into Stop.
  bool saw_live = false;
  for (int i = 0; i < 4000 && !saw_live; ++i) {
    gui_->frame(draw());
    saw_live = gui_->find(ItemKind::Button, "Stop") != nullptr;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(saw_live);
  wait_idle();
  gui_->settle(draw());
  ASSERT_EQ(app_->speedtest.history->runs.size(), 1u);
  EXPECT_TRUE(gui_->has_text("Download"));
  EXPECT_TRUE(gui_->find(ItemKind::Button, "Start test"));
  const auto& r = app_->speedtest.history->runs[0];
  EXPECT_TRUE(gui_->has_text(format_rate(r.download)));
  EXPECT_TRUE(gui_->has_text("192.0.2.44"));  // the history row's address
  EXPECT_TRUE(gui_->has_text("\u2014 \u2192 Here"));
  // Export through the page's button into a chosen path.
  app_->speedtest.export_path_override = (root_ / "out.csv").string();
  ASSERT_TRUE(gui_->click_button("Export CSV\u2026", draw()));
  ASSERT_TRUE(frames_until([&] { return app_->messages.flash_message.has_value(); }));
  EXPECT_EQ(read_file(root_ / "out.csv"), history_csv(app_->speedtest.history->runs));
  ASSERT_TRUE(app_->messages.flash_message);
  EXPECT_EQ(app_->messages.flash_message->text, "History exported");
  // A failing run: the failure line in its colour's card, the result card gone.
  info["enabled"] = false;
  ASSERT_TRUE(gui_->click_button("Start test", draw()));
  wait_idle();
  gui_->settle(draw());
  EXPECT_TRUE(gui_->has_text("Speed test failed: this server has no speedtest service"));
  EXPECT_FALSE(gui_->has_text("Download"));
  // A click on the history row shows it again (the failure line has the card while phase 6 holds).
  app_->speedtest.selected_run = 0;
  EXPECT_FALSE(shown_run(app_->speedtest, agent::SpeedtestPhase::Error, 1) == std::nullopt);
}

TEST_F(SpeedPage, StopDuringARunReturnsToIdleWithoutAnError) {
  runtime::Runtime rt(2, 2);
  testing::SpeedServerOptions o;
  o.mode = testing::SpeedServerOptions::Mode::Slow;
  testing::SpeedtestServer srv(rt, o);
  nlohmann::json info = {{"enabled", true}, {"tcp", srv.tcp_endpoint()}, {"certSha256", srv.pin()}};
  testing::TestServer http(rt, [&](const testing::SeenRequest&) -> std::optional<std::string> {
    return testing::reply(200, info.dump());
  });
  app_->settings.speedtest.server = http.url("/");
  app_->speedtest.address_echo_url = http.url("/echo");
  app_->settings.speedtest.transport = SpeedtestTransport::Https;
  app_->settings.speedtest.secs = 20;
  gui_->settle(draw());
  ASSERT_TRUE(gui_->click_button("Start test", draw()));
  for (int i = 0; i < 4000 && app_->speedtest.live->snapshot().phase != agent::SpeedtestPhase::Download; ++i) {
    gui_->frame(draw());
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(gui_->click_button("Stop", draw()));
  wait_idle();
  auto v = app_->speedtest.live->snapshot();
  EXPECT_EQ(v.phase, agent::SpeedtestPhase::Idle);
  EXPECT_FALSE(v.error);
  EXPECT_TRUE(app_->speedtest.history->runs.empty());
  EXPECT_FALSE(gui_->has_text("Download"));
}

TEST_F(SpeedPage, PeerWindowClosingStopsARunningTest) {
  app_->transfer.progress = std::make_shared<agent::TransferProgress>();
  auto& p = *app_->transfer.progress;
  for (bool finished_first : {false, true}) {
    p.speedtest_stop.store(false);
    p.speedtest_running.store(true);
    app_->transfer.control.peer_speed_test = started_peer_test("198.51.100.1", "203.0.113.2");
    gui_->settle(draw());
    EXPECT_TRUE(gui_->has_text("Measuring\u2026"));
    EXPECT_TRUE(gui_->has_text("203.0.113.2  "));
    if (finished_first) {
      p.speedtest_running.store(false);
      p.speedtest_rate.store(0);  // a failed test: its final rate is 0, as at the start
      gui_->settle(draw());
      EXPECT_TRUE(gui_->has_text("average"));
      ASSERT_TRUE(gui_->click_button("OK", draw()));
    } else {
      gui_->press_key(window::Key::Escape, {}, draw());
    }
    gui_->settle(draw());
    EXPECT_FALSE(app_->transfer.control.peer_speed_test);
    EXPECT_EQ(p.speedtest_stop.load(), !finished_first);
  }
}

namespace {

// A connection that reports nothing but its path, as TLS lanes on a direct path do (their
// own reporting is tested with real sessions in the engine's tests).
class PathOnlyConn final : public transport::PeerConn {
 public:
  explicit PathOnlyConn(transport::PathInfo p) : path_(std::move(p)) {}
  runtime::Task<Result<transport::StreamPair>> open_bi() override { co_return fail("none"); }
  runtime::Task<Result<transport::StreamPair>> accept_bi() override { co_return fail("none"); }
  runtime::Task<Result<transport::SendHalfPtr>> open_uni() override { co_return fail("none"); }
  runtime::Task<Result<transport::RecvHalfPtr>> accept_uni() override { co_return fail("none"); }
  runtime::Task<void> closed() override { co_return; }
  void close(std::uint32_t, std::span<const std::uint8_t>) override {}
  std::optional<std::string> peer_fingerprint() override { return std::nullopt; }
  Result<core::Bytes32> export_sas_secret() override { return fail("none"); }
  std::vector<transport::LinkBytes> link_bytes() override { return {}; }
  std::size_t subflow_count() override { return 1; }
  void prepare_lanes(std::size_t) override {}
  std::optional<quic::Connection> quic_connection() override { return std::nullopt; }
  runtime::Task<Result<transport::IndexedStream>> open_bi_indexed() override { co_return fail("none"); }
  runtime::Task<Result<transport::IndexedStream>> open_bi_on(std::size_t) override { co_return fail("none"); }
  transport::PathInfo path_info() override { return path_; }

 private:
  transport::PathInfo path_;
};

}  // namespace

// The window opened on a session without a QUIC connection (TLS lanes) shows the peer's
// address on the path and the path's round-trip time; without a connection, dashes.
TEST_F(SpeedPage, PeerWindowShowsThePathOfTheSessionsConnection) {
  app_->transfer.progress = std::make_shared<agent::TransferProgress>();
  // This machine's address is known already: no lookup leaves the test.
  agent::progress_set_public_ip(*app_->transfer.progress, std::string("198.51.100.1"));
  app_->settings.signal.clear();  // and no location lookup either
  transport::PathInfo path;
  path.peer = boost::asio::ip::make_address("192.0.2.7");
  path.rtt = std::chrono::microseconds(2400);
  auto conn = std::make_shared<PathOnlyConn>(path);
  {
    std::lock_guard lk(app_->transfer.session->m);
    app_->transfer.session->status = agent::SessionStatus::Connected;
    app_->transfer.session->path_conn = conn;
  }
  start_ip_lookup(app_->session_host);
  gui_->settle(draw());
  EXPECT_TRUE(gui_->has_text("192.0.2.7  "));
  EXPECT_TRUE(gui_->has_text("198.51.100.1  "));
  EXPECT_TRUE(gui_->has_text("2 ms"));
  gui_->press_key(window::Key::Escape, {}, draw());
  gui_->settle(draw());
  // The connection gone: no round-trip time, and a new window knows no peer address.
  conn.reset();
  start_ip_lookup(app_->session_host);
  gui_->settle(draw());
  EXPECT_FALSE(gui_->has_text("192.0.2.7  "));
  EXPECT_FALSE(gui_->has_text("2 ms"));
  EXPECT_TRUE(gui_->has_text("\u2014  "));
  gui_->press_key(window::Key::Escape, {}, draw());
  gui_->settle(draw());
}

TEST_F(SpeedPage, ExitAndProfileChangeStopTheRun) {
  auto old_cancel = app_->speedtest.cancel;
  app_->speedtest.history->runs.push_back(run(true, 1, 1));
  reset_speedtest_page(app_->speedtest);
  EXPECT_TRUE(old_cancel->load());
  EXPECT_TRUE(app_->speedtest.history->runs.empty());
  app_->on_exit();
  EXPECT_TRUE(app_->speedtest.cancel->load());
}

}  // namespace
}  // namespace kavri::gui
