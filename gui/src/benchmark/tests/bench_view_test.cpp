// The hardware tab: its rows, bars, ceilings, order and droop warning from a report; the
// pick-up of a run's outcome; the tab drawn from its view alone, each control asking for its
// step; and the tab in headless frames of the App, where the speed-test page's host carries its
// Start out and the real benchmark task runs (into a folder that cannot take its file).
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <kavri/agent/diagnostics.hpp>
#include <kavri/auth/session.hpp>
#include <kavri/core/token_store.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/test/scoped_env.hpp>
#include <kavri/test/temp_dir.hpp>
#include <kavri/test_gui/headless.hpp>
#include <kavri/test_gui/headless_app.hpp>
#include <kavri/transport/cipher.hpp>

#include "i18n/i18n.hpp"
#include "benchmark/bench_view.hpp"
#include "kavri/window/repaint.hpp"
#include "offthread/off_thread.hpp"
#include "format/format.hpp"
#include "settings/settings_units.hpp"
#include "shell/app.hpp"
#include "sample_report.hpp"

namespace kavri::gui {
namespace {

namespace fs = std::filesystem;
using test_gui::HeadlessGui;
using window::ItemKind;

using test_bench::sample_report;

class BenchRows : public ::testing::Test {
 protected:
  void SetUp() override {
    resolve_ui_language("en");
    set_process_units(SpeedUnits::Mbps, StorageUnits::MB);
  }
};

TEST_F(BenchRows, EightRowsWithCeilingsFromTheSlowestStage) {
  auto rows = bench_result_rows(sample_report(), 0);
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0].name, "Disk (sequential) · write");
  EXPECT_EQ(rows[3].name, "Disk (random 64K) · write");
  EXPECT_EQ(rows[4].name, "BLAKE3");
  EXPECT_EQ(rows[5].name, "Wire crypto (AEAD)");
  EXPECT_EQ(rows[2].value, format_rate(8.0e8) + " (12207 IOPS)");
  EXPECT_EQ(rows[6].name, "Send ceiling");
  EXPECT_EQ(rows[6].bar, 2.0e9);  // min(read 3.0e9, hash 2.0e9, crypto 2.5e9)
  EXPECT_EQ(rows[6].value, "≈ " + format_rate(2.0e9));
  EXPECT_EQ(rows[7].bar, 1.5e9);  // min(write 1.5e9, hash, crypto)
  EXPECT_TRUE(rows[6].ceiling && rows[7].ceiling);
  EXPECT_EQ(std::string(rows[7].tip_key), "bench.tip.recv_ceiling");
  EXPECT_EQ(bench_bar_scale(rows), 3.0e9);

  auto r = sample_report();
  r.hash_bps = std::nan("");
  rows = bench_result_rows(r, 0);
  EXPECT_EQ(rows[6].bar, 2.5e9);  // a value that is not a number is passed over
  r = agent::BenchReport{};
  r.disk = {0.5, 0.25, 0, 0, 0.1, 0, 0.2, 0};
  EXPECT_EQ(bench_bar_scale(bench_result_rows(r, 0)), 1.0);
}

TEST_F(BenchRows, OrdersBySpeedAndByName) {
  auto r = sample_report();
  r.hash_bps = 3.0e9;  // equal to the sequential read: table order kept between the two
  auto by_speed = bench_result_rows(r, 1);
  std::vector<std::string> names;
  for (const auto& row : by_speed) names.push_back(row.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Disk (sequential) · read", "BLAKE3", "Wire crypto (AEAD)",
                                             "Send ceiling", "Disk (sequential) · write", "Receive ceiling",
                                             "Disk (random 64K) · read", "Disk (random 64K) · write"}));
  r.disk.rand_read_bps = std::nan("");  // stays in its place; the others order around it
  by_speed = bench_result_rows(r, 1);
  EXPECT_EQ(by_speed[2].name, "Disk (random 64K) · read");
  EXPECT_EQ(by_speed[0].name, "Disk (sequential) · read");

  auto by_name = bench_result_rows(sample_report(), 2);
  for (std::size_t i = 1; i < by_name.size(); ++i) EXPECT_LE(by_name[i - 1].name, by_name[i].name);
  EXPECT_EQ(by_name[0].name, "BLAKE3");
  EXPECT_EQ(bench_result_rows(sample_report(), 7)[0].name, "Disk (sequential) · write");  // unknown: table order
  EXPECT_EQ(std::string(bench_sort_key(9)), "bench.sort.default");
}

TEST_F(BenchRows, DroopWarningAboveThirtyPercent) {
  struct Case {
    double head, tail;
    std::optional<std::string> pct;
  };
  const Case cases[] = {
      {2.0e9, 1.3e9, "35"}, {2.0e9, 1.5e9, std::nullopt}, {2.0e9, 1.4e9, "30"},  // 1 - 0.7 is a hair above 0.3
      {2.0e9, 2.5e9, std::nullopt}, {0, 1.0e9, std::nullopt}, {-1, 1.0e9, std::nullopt},
      {2.0e9, 0, "100"},
  };
  for (const auto& c : cases) {
    agent::DiskBench d;
    d.write_head_bps = c.head;
    d.write_tail_bps = c.tail;
    auto text = bench_droop_text(d);
    ASSERT_EQ(text.has_value(), c.pct.has_value()) << c.head << " " << c.tail;
    if (text) {
      EXPECT_EQ(*text, "Write rate sank " + *c.pct + "% during the run — SLC cache exhaustion or thermal throttling");
    }
  }
}

TEST_F(BenchRows, PickupTakesEachOutcomeOnceAndPublishesCipherRates) {
  agent::BenchResultSlot slot;
  std::optional<agent::BenchReport> held = sample_report();
  std::optional<std::string> error;
  transport::set_cipher_bench(5, 6);

  slot.value = std::string("write: No space left on device");
  bench_pickup(slot, held, error);
  EXPECT_EQ(error, "write: No space left on device");
  EXPECT_EQ(held, sample_report());  // a failure keeps the old report
  EXPECT_FALSE(slot.value.has_value());

  auto fresh = sample_report();
  fresh.crypto_bps = 1.0e9;
  fresh.crypto_chacha_bps = 1.2e9;
  slot.value = fresh;
  bench_pickup(slot, held, error);
  EXPECT_EQ(held, fresh);
  EXPECT_FALSE(error.has_value());
  EXPECT_EQ(transport::cipher_bench().aes_gcm_bps, 1.0e9);
  EXPECT_EQ(transport::cipher_bench().chacha_bps, 1.2e9);
  ASSERT_TRUE(agent::diag::hw_ceilings().has_value());  // transfer records carry the new figures
  EXPECT_EQ(agent::diag::hw_ceilings()->disk_read_bps, fresh.disk.read_bps);
  EXPECT_EQ(agent::diag::hw_ceilings()->crypto_bps, 1.0e9);
  bench_pickup(slot, held, error);  // the slot is empty now: nothing changes
  EXPECT_EQ(held, fresh);

  auto zero = fresh;
  zero.crypto_chacha_bps = 0;
  slot.value = zero;
  bench_pickup(slot, held, error);
  EXPECT_EQ(transport::cipher_bench().aes_gcm_bps, 0);
  EXPECT_EQ(transport::cipher_bench().chacha_bps, 0);

  transport::set_cipher_bench(5, 6);
  auto old = fresh;
  old.crypto_chacha_bps.reset();
  slot.value = old;
  bench_pickup(slot, held, error);
  EXPECT_EQ(held, old);
  EXPECT_EQ(transport::cipher_bench().aes_gcm_bps, 5);
  EXPECT_EQ(transport::cipher_bench().chacha_bps, 6);
}

// The tab drawn from its view alone, with no App: what it shows for each state, what each of
// its controls asks for (drawing starts nothing), and starting a run from its context.
class BenchTab : public ::testing::Test {
 protected:
  void SetUp() override {
    resolve_ui_language("en");
    set_process_units(SpeedUnits::Mbps, StorageUnits::MB);
  }
  // The tab in a host window `width` wide; what it asked for is gathered in asked_ (an order
  // chosen is kept), its content's right edge in host_right_. The intent is carried out after
  // the frame when `apply` is set.
  HeadlessGui::Draw draw(float width = 900, bool apply = false) {
    return [this, width, apply] {
      ImGui::SetNextWindowPos(ImVec2(260, 60));
      ImGui::SetNextWindowSize(ImVec2(width, 600));
      ImGui::Begin("hardware_tab_host");
      host_right_ = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
      const bool running = bench_running(bench_);
      const BenchView view{report_, bench_.error, bench_.sort, running, running ? bench_stage(bench_) : ""};
      const BenchIntent i = hardware_tab(view);
      ImGui::End();
      asked_.start |= i.start, asked_.repaint_soon |= i.repaint_soon;
      if (i.sort) asked_.sort = i.sort;
      if (apply) {
        BenchContext c = context();
        apply_bench_intent(c, i);
      }
    };
  }
  BenchContext context() { return {bench_, out_dir_, rt_.executor(), work_, repaints_.handle()}; }
  void set_stage(std::string_view stage) {
    std::lock_guard lk(bench_.handles.stage->m);
    bench_.handles.stage->stage = stage;
  }
  // A task that stays alive until the test ends it stands for a run.
  void start_a_held_run() {
    bench_.task = runtime::spawn(rt_.executor(), []() -> runtime::Task<void> {
      co_await runtime::sleep(std::chrono::hours(1));
    }());
  }
  void end_the_held_run() {
    bench_.task->abort();
    for (int i = 0; i < 2000 && !bench_.task->is_finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Frames, carrying the intent out and draining the off-thread work, until the run has ended
  // and its outcome has been taken as the frame takes it.
  void wait_for_run() {
    for (int i = 0; i < 4000 && bench_running(bench_); ++i) {
      work_.drain();
      gui_->frame(draw(900, true));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(bench_running(bench_));
    bench_pickup(*bench_.handles.result, report_, bench_.error);
  }

  runtime::Runtime rt_{2, 2};
  window::RepaintQueue repaints_;
  OffThread work_{rt_.executor(), repaints_.handle()};
  std::optional<HeadlessGui> gui_{std::in_place};
  BenchGroup bench_;
  std::optional<agent::BenchReport> report_;
  std::string out_dir_;
  BenchIntent asked_;
  float host_right_ = 0;
};

TEST_F(BenchTab, WithoutAReportOnlyTitleButtonAndHint) {
  gui_->settle(draw());
  EXPECT_TRUE(gui_->find(ItemKind::Heading, "Hardware test"));
  EXPECT_TRUE(gui_->find(ItemKind::Button, "Start test"));
  EXPECT_TRUE(gui_->has_text(tr("bench.hint")));
  EXPECT_FALSE(gui_->has_text("BLAKE3"));
  EXPECT_FALSE(gui_->find(ItemKind::Other, "Default order"));
}

TEST_F(BenchTab, ReportRowsOrderPickerAndDroop) {
  report_ = sample_report();
  gui_->settle(draw(900, true));
  EXPECT_TRUE(gui_->has_text("BLAKE3"));
  EXPECT_TRUE(gui_->has_text("Receive ceiling"));
  EXPECT_TRUE(gui_->has_text(format_short_local_time(1'700'000'000'000)));
  EXPECT_TRUE(gui_->has_text(*bench_droop_text(sample_report().disk)));
  const auto* combo = gui_->find(ItemKind::Other, "Default order");
  ASSERT_TRUE(combo);
  gui_->click_at(combo->rect.center(), draw(900, true));
  gui_->settle(draw(900, true));
  const auto* by_speed = gui_->find(ItemKind::Selectable, "By speed");
  ASSERT_TRUE(by_speed);
  gui_->click_at(by_speed->rect.center(), draw(900, true));
  gui_->settle(draw(900, true));
  EXPECT_EQ(bench_.sort, 1);
  EXPECT_TRUE(gui_->find(ItemKind::Other, "By speed"));
  // The rows follow the order: the sequential read, the fastest, comes first.
  std::vector<float> tops;
  for (const auto& row : bench_result_rows(sample_report(), 1)) {
    const auto* item = gui_->find(ItemKind::Text, row.name);
    ASSERT_TRUE(item) << row.name;
    tops.push_back(item->rect.min.y);
  }
  EXPECT_TRUE(std::is_sorted(tops.begin(), tops.end()));
}

// Each control asks for its own step, and drawing carries none out: no run is started, the
// order stays, the error stays.
TEST_F(BenchTab, EachControlAsksForItsStep) {
  auto sorted = [](std::uint8_t s) {
    BenchIntent i;
    i.sort = s;
    return i;
  };
  BenchIntent start;
  start.start = true;
  BenchIntent live;
  live.repaint_soon = true;
  struct Case {
    const char* name;
    bool with_report;
    bool running;
    std::uint8_t sort;
    std::vector<const char*> clicks;  // the texts clicked, one after another (the order box, then its entry)
    BenchIntent asked;
  };
  const Case cases[] = {
      {"start", false, false, 0, {"Start test"}, start},
      {"start with a report shown", true, false, 0, {"Start test"}, start},
      {"start while a run is alive", true, true, 0, {"Start test"}, live},
      {"order by speed", true, false, 0, {"Default order", "By speed"}, sorted(1)},
      {"order by name", true, false, 1, {"By speed", "By name"}, sorted(2)},
      {"back to the table's order", true, false, 2, {"By name", "Default order"}, sorted(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gui_.emplace();
    bench_ = BenchGroup{};
    bench_.sort = c.sort;
    bench_.error = "earlier failure";
    report_.reset();
    if (c.with_report) report_ = sample_report();
    set_stage("disk");
    if (c.running) start_a_held_run();
    asked_ = {};
    gui_->settle(draw());
    EXPECT_EQ(asked_, c.running ? live : BenchIntent{}) << "asked before any click";
    for (const char* label : c.clicks) {
      const window::DrawnItem* item = nullptr;
      for (auto kind : {ItemKind::Button, ItemKind::Other, ItemKind::Selectable})
        if (!item) item = gui_->find(kind, label);
      ASSERT_TRUE(item) << label;
      if (std::string_view(label) == "Start test") {
        EXPECT_EQ(item->enabled, !c.running);
      }
      gui_->click_at(item->rect.center(), draw());
      gui_->frame(draw());
    }
    EXPECT_EQ(asked_, c.asked);
    // Drawing carried nothing out.
    EXPECT_EQ(bench_.sort, c.sort);
    EXPECT_EQ(bench_.error, std::optional<std::string>("earlier failure"));
    EXPECT_EQ(bench_.task.has_value(), c.running);
    EXPECT_FALSE(bench_.starting);
    if (c.running) end_the_held_run();
  }
}

// Start clears the failure text in the frame of the click; a run that fails shows its text and
// the earlier report stays (the folder cannot take the run's file).
TEST_F(BenchTab, StartClearsTheErrorAndAFailedRunKeepsTheReport) {
  test::TempDir dir;
  report_ = sample_report();
  bench_.error = "cancelled";
  out_dir_ = (dir.path / "missing-folder").string();
  gui_->settle(draw(900, true));
  EXPECT_TRUE(gui_->has_text("cancelled"));
  ASSERT_TRUE(gui_->click_button("Start test", draw(900, true)));
  EXPECT_FALSE(gui_->has_text("cancelled")) << "cleared in the frame of the click";
  EXPECT_FALSE(bench_.error.has_value());
  EXPECT_TRUE(bench_.task.has_value());
  wait_for_run();
  gui_->settle(draw());
  ASSERT_TRUE(bench_.error.has_value());
  EXPECT_EQ(bench_.error->rfind("create " + (dir.path / "missing-folder").string(), 0), 0u) << *bench_.error;
  EXPECT_TRUE(gui_->has_text(*bench_.error));
  EXPECT_EQ(report_, sample_report());
  EXPECT_TRUE(gui_->has_text("BLAKE3"));
}

// With the download folder setting empty the run measures the default download folder, found
// off the GUI thread: until it is found the run counts as alive (the button is off) and no task
// runs yet. Here the default folder's place is taken by a file, so the run fails at once,
// naming it.
TEST_F(BenchTab, AnEmptyFolderSettingMeasuresTheDefaultDownloadFolder) {
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path.c_str());
  test::ScopedEnv profile_env("USERPROFILE", nullptr);
  test::put(home.path / "Downloads", "not a folder");
  out_dir_.clear();
  gui_->settle(draw(900, true));
  ASSERT_TRUE(gui_->click_button("Start test", draw()));
  ASSERT_TRUE(asked_.start);
  BenchContext c = context();
  apply_bench_intent(c, asked_);
  EXPECT_TRUE(bench_.starting);
  EXPECT_FALSE(bench_.task.has_value()) << "the folder is found first";
  gui_->frame(draw());
  EXPECT_FALSE(gui_->find(ItemKind::Button, "Start test")->enabled);
  wait_for_run();
  EXPECT_FALSE(bench_.starting);
  ASSERT_TRUE(bench_.error.has_value());
  EXPECT_EQ(bench_.error->rfind("create " + fs::weakly_canonical(home.path / "Downloads").string(), 0), 0u)
      << *bench_.error;
}

TEST_F(BenchTab, WhileARunIsAliveTheButtonIsOffAndTheStageShows) {
  set_stage("hash");
  start_a_held_run();
  gui_->settle(draw(900, true));
  const auto* start = gui_->find(ItemKind::Button, "Start test");
  ASSERT_TRUE(start);
  EXPECT_FALSE(start->enabled);
  EXPECT_TRUE(gui_->has_text("hashing…"));
  EXPECT_TRUE(asked_.repaint_soon);
  bench_.error = "earlier failure";
  gui_->click_button("Start test", draw(900, true));  // disabled: no second run, the text stays
  EXPECT_EQ(bench_.error, "earlier failure");
  end_the_held_run();
  asked_ = {};
  gui_->settle(draw(900, true));
  EXPECT_FALSE(bench_.task.has_value());  // a finished task's handle is released
  EXPECT_TRUE(gui_->find(ItemKind::Button, "Start test")->enabled);
  EXPECT_FALSE(gui_->has_text("hashing…"));
  EXPECT_FALSE(asked_.repaint_soon);
}

// The order box stays inside the panel in every language, after a run and while one runs (the
// stage text beside the button), down to a panel narrower than the title line: it goes to a
// line of its own when the title line has no room for it.
TEST_F(BenchTab, TheOrderBoxStaysInsideThePanelInEveryLanguage) {
  report_ = sample_report();
  set_stage("crypto");
  for (bool running : {false, true}) {
    if (running) start_a_held_run();
    for (const auto& lang : language_table()) {
      for (float width : {900.0f, 640.0f, 420.0f}) {
        resolve_ui_language(lang.code);
        gui_->settle(draw(width), 3);
        const auto* combo = gui_->find(ItemKind::Other, tr(bench_sort_key(bench_.sort)));
        ASSERT_TRUE(combo) << lang.code;
        const std::string where =
            std::string(lang.code) + (running ? ", running" : ", after a run") + ", panel " + std::to_string(int(width));
        EXPECT_LE(combo->rect.max.x, host_right_ + 0.5f) << where;
        // Nor over the title line's button and stage text: right of them, or on a line below.
        std::vector<const window::DrawnItem*> line = {gui_->find(ItemKind::Button, tr("bench.run"))};
        if (running) line.push_back(gui_->find(ItemKind::Text, tr("bench.stage.crypto")));
        for (const auto* it : line) {
          ASSERT_TRUE(it) << where;
          EXPECT_TRUE(combo->rect.min.x >= it->rect.max.x || combo->rect.min.y >= it->rect.max.y)
              << where << ": the order box over " << it->label;
        }
      }
    }
  }
  end_the_held_run();
  resolve_ui_language("en");
}

// The tab in the App: the speed-test page's Hardware tab, whose Start the page's host carries
// out after drawing; the frame takes the run's outcome.
class HardwareTab : public test_gui::HeadlessAppTest {
 protected:
  void SetUp() override {
    set_up_profile("hwtab");
    make_app();
    app_->nav.overlays.open_only(Overlay::SpeedTest);
    app_->speedtest.tab = 1;
    gui_->settle(app_draw(), 3);
  }
};

TEST_F(HardwareTab, TheSpeedtestPageStartsARunAndTheFrameTakesItsOutcome) {
  app_->settings.bench_report = sample_report();
  app_->bench.error = "cancelled";
  app_->settings.out_dir = (root_ / "missing-folder").string();
  gui_->settle(app_draw());
  EXPECT_TRUE(gui_->has_text("cancelled"));
  ASSERT_TRUE(gui_->click_button("Start test", app_draw()));
  EXPECT_FALSE(app_->bench.error.has_value());
  EXPECT_TRUE(app_->bench.task.has_value()) << "started by the page's host";
  for (int i = 0; i < 4000 && !app_->bench.error; ++i) {
    gui_->frame(app_draw());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(app_->bench.error.has_value()) << "taken by the frame";
  EXPECT_EQ(app_->bench.error->rfind("create " + (root_ / "missing-folder").string(), 0), 0u) << *app_->bench.error;
  gui_->settle(app_draw());
  EXPECT_TRUE(gui_->has_text(*app_->bench.error));
  EXPECT_EQ(app_->settings.bench_report, sample_report());
  EXPECT_TRUE(gui_->has_text("BLAKE3"));
}

TEST_F(HardwareTab, ExitSetsTheCancelFlag) {
  app_->bench.handles.cancel->store(false);
  app_->on_exit();
  EXPECT_TRUE(app_->bench.handles.cancel->load());
}

}  // namespace
}  // namespace kavri::gui
