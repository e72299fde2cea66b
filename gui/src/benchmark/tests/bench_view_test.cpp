// The hardware tab: its rows, bars, ceilings, order and droop warning from a report; the
// pick-up of a run's outcome in the frame; and the tab in headless frames of the App, where the
// start button runs the real benchmark task (into a folder that cannot take its file).
#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <thread>
#include <filesystem>

#include <kavri/agent/diagnostics.hpp>
#include <kavri/auth/session.hpp>
#include <kavri/core/token_store.hpp>
#include <kavri/test/scoped_env.hpp>
#include <kavri/test_gui/headless.hpp>
#include <kavri/test_gui/headless_app.hpp>
#include <kavri/transport/cipher.hpp>

#include "i18n/i18n.hpp"
#include "benchmark/bench_view.hpp"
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

class HardwareTab : public test_gui::HeadlessAppTest {
 protected:
  void SetUp() override {
    set_up_profile("hwtab");
    make_app();
    gui_->settle(draw(), 3);
  }
  // The tab in a host window `width` wide; its content's right edge is kept in host_right_.
  HeadlessGui::Draw draw(float width = 900) {
    return [this, width] {
      window::Frame f(queue_.handle());
      app_->update(f);
      ImGui::SetNextWindowPos(ImVec2(260, 60));
      ImGui::SetNextWindowSize(ImVec2(width, 600));
      ImGui::Begin("hardware_tab_host");
      host_right_ = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
      hardware_tab(*app_);
      ImGui::End();
    };
  }
  float host_right_ = 0;
  void wait_for_run() {
    for (int i = 0; i < 2000 && bench_running(*app_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(bench_running(*app_));
  }
};

TEST_F(HardwareTab, WithoutAReportOnlyTitleButtonAndHint) {
  app_->settings.bench_report.reset();
  gui_->settle(draw());
  EXPECT_TRUE(gui_->find(ItemKind::Heading, "Hardware test"));
  EXPECT_TRUE(gui_->find(ItemKind::Button, "Start test"));
  EXPECT_TRUE(gui_->has_text(tr("bench.hint")));
  EXPECT_FALSE(gui_->has_text("BLAKE3"));
  EXPECT_FALSE(gui_->find(ItemKind::Other, "Default order"));
}

TEST_F(HardwareTab, ReportRowsOrderPickerAndDroop) {
  app_->settings.bench_report = sample_report();
  gui_->settle(draw());
  EXPECT_TRUE(gui_->has_text("BLAKE3"));
  EXPECT_TRUE(gui_->has_text("Receive ceiling"));
  EXPECT_TRUE(gui_->has_text(format_short_local_time(1'700'000'000'000)));
  EXPECT_TRUE(gui_->has_text(*bench_droop_text(sample_report().disk)));
  const auto* combo = gui_->find(ItemKind::Other, "Default order");
  ASSERT_TRUE(combo);
  gui_->click_at(combo->rect.center(), draw());
  gui_->settle(draw());
  const auto* by_speed = gui_->find(ItemKind::Selectable, "By speed");
  ASSERT_TRUE(by_speed);
  gui_->click_at(by_speed->rect.center(), draw());
  gui_->settle(draw());
  EXPECT_EQ(app_->bench.sort, 1);
  EXPECT_TRUE(gui_->find(ItemKind::Other, "By speed"));
}

TEST_F(HardwareTab, StartClearsTheErrorAndAFailedRunKeepsTheReport) {
  app_->settings.bench_report = sample_report();
  app_->bench.error = "cancelled";
  app_->settings.out_dir = (root_ / "missing-folder").string();
  gui_->settle(draw());
  EXPECT_TRUE(gui_->has_text("cancelled"));
  ASSERT_TRUE(gui_->click_button("Start test", draw()));
  EXPECT_FALSE(app_->bench.error.has_value());
  wait_for_run();
  gui_->settle(draw());
  ASSERT_TRUE(app_->bench.error.has_value());
  EXPECT_EQ(app_->bench.error->rfind("create " + (root_ / "missing-folder").string(), 0), 0u) << *app_->bench.error;
  EXPECT_TRUE(gui_->has_text(*app_->bench.error));
  EXPECT_EQ(app_->settings.bench_report, sample_report());
  EXPECT_TRUE(gui_->has_text("BLAKE3"));
}

TEST_F(HardwareTab, WhileARunIsAliveTheButtonIsOffAndTheStageShows) {
  {
    std::lock_guard lk(app_->bench.handles.stage->m);
    app_->bench.handles.stage->stage = "hash";
  }
  // A task that stays alive until the test ends it stands for a run.
  app_->bench.task = runtime::spawn(app_->rt.handle(), []() -> runtime::Task<void> {
    co_await runtime::sleep(std::chrono::hours(1));
  }());
  gui_->settle(draw());
  const auto* start = gui_->find(ItemKind::Button, "Start test");
  ASSERT_TRUE(start);
  EXPECT_FALSE(start->enabled);
  EXPECT_TRUE(gui_->has_text("hashing…"));
  app_->bench.error = "earlier failure";
  gui_->click_button("Start test", draw());  // disabled: no second run, the text stays
  EXPECT_EQ(app_->bench.error, "earlier failure");
  app_->bench.task->abort();
  for (int i = 0; i < 2000 && !app_->bench.task->is_finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  gui_->settle(draw());
  EXPECT_FALSE(app_->bench.task.has_value());  // a finished task's handle is released
  EXPECT_TRUE(gui_->find(ItemKind::Button, "Start test")->enabled);
  EXPECT_FALSE(gui_->has_text("hashing…"));
}

// The order box stays inside the panel in every language, after a run and while one runs (the
// stage text beside the button), down to a panel narrower than the title line: it goes to a
// line of its own when the title line has no room for it.
TEST_F(HardwareTab, TheOrderBoxStaysInsideThePanelInEveryLanguage) {
  app_->settings.bench_report = sample_report();
  {
    std::lock_guard lk(app_->bench.handles.stage->m);
    app_->bench.handles.stage->stage = "crypto";
  }
  for (bool running : {false, true}) {
    if (running)
      app_->bench.task = runtime::spawn(app_->rt.handle(), []() -> runtime::Task<void> {
        co_await runtime::sleep(std::chrono::hours(1));
      }());
    for (const auto& lang : language_table()) {
      for (float width : {900.0f, 640.0f, 420.0f}) {
        resolve_ui_language(lang.code);
        gui_->settle(draw(width), 3);
        const auto* combo = gui_->find(ItemKind::Other, tr(bench_sort_key(app_->bench.sort)));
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
  app_->bench.task->abort();
  for (int i = 0; i < 2000 && !app_->bench.task->is_finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  resolve_ui_language("en");
}

TEST_F(HardwareTab, ExitSetsTheCancelFlag) {
  app_->bench.handles.cancel->store(false);
  app_->on_exit();
  EXPECT_TRUE(app_->bench.handles.cancel->load());
}

}  // namespace
}  // namespace kavri::gui
