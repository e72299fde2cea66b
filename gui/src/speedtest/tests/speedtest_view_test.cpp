// The speed-test page and the peer speed-test window drawn from their views alone, with no
// App and no service: each control asks for its own step, drawing starts nothing (no run, no
// export, no stop request), and a disabled control asks for nothing.
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <kavri/test_gui/headless.hpp>

#include "i18n/i18n.hpp"
#include "settings/settings_units.hpp"
#include "speedtest/peer_window.hpp"
#include "speedtest/speedtest_page.hpp"

namespace kavri::gui {
namespace {

using window::ItemKind;
using namespace std::chrono_literals;

// One finished run for the history. The export cases need it, as the page offers no export while
// the history is empty.
agent::SpeedtestResult a_run() {
  agent::SpeedtestResult r;
  r.server = "srv";
  r.download = 12.5e6;
  r.upload = 6e6;
  r.time_ms = 1000;
  return r;
}

// Writes the phase under the mutex of the live state. The page is then drawn as if a run were in
// that phase, though no task exists.
void set_phase(SpeedtestPage& page, agent::SpeedtestPhase phase) {
  std::lock_guard lk(page.live->m);
  page.live->v.phase = phase;
}

// One row of the table: set_up alters a fresh page, click names the button, and asked is the whole
// intent expected after the click. An empty asked also means that the button must be drawn
// disabled.
struct PageCase {
  const char* name;
  std::function<void(SpeedtestPage&)> set_up;
  const char* click;  // the button's text key
  SpeedtestIntent asked;
};

// Builds an intent from pointers to its bool members. Flags that are not listed keep their
// defaults, so comparing against the result also checks that nothing else was asked for.
SpeedtestIntent asks(std::initializer_list<bool SpeedtestIntent::*> flags) {
  SpeedtestIntent i;
  for (auto f : flags) i.*f = true;
  return i;
}

// The Hardware tab's Start, which the page hands on as its tab's intent.
SpeedtestIntent hardware_start() {
  SpeedtestIntent i;
  i.hardware.start = true;
  return i;
}

// export_html has three states: empty asks for no export, false asks for CSV and true for HTML. A
// CSV request is therefore a value that is present but false.
SpeedtestIntent export_of(bool html) {
  SpeedtestIntent i;
  i.export_html = html;
  return i;
}

PeerWindowIntent peer_asks(bool close, bool stop_test, bool repaint_soon) {
  PeerWindowIntent i;
  i.close = close;
  i.stop_test = stop_test;
  i.repaint_soon = repaint_soon;
  return i;
}

class SpeedtestView_ : public ::testing::Test {
 protected:
  // The buttons are found by their translated text and the units are set for the whole process, so
  // both are fixed before each test, whatever ran earlier.
  void SetUp() override {
    resolve_ui_language("en");
    set_process_units(SpeedUnits::Mbps, StorageUnits::MB);
  }
};

TEST_F(SpeedtestView_, EachControlAsksForItsStep) {
  auto with_run = [](SpeedtestPage& p) { p.history->runs.push_back(a_run()); };
  const PageCase cases[] = {
      {"start", [](SpeedtestPage&) {}, "speedtest.start", asks({&SpeedtestIntent::start})},
      {"stop", [](SpeedtestPage& p) { set_phase(p, agent::SpeedtestPhase::Download); }, "speedtest.stop",
       asks({&SpeedtestIntent::stop, &SpeedtestIntent::repaint_soon})},
      {"export csv", with_run, "speedtest.export", export_of(false)},
      {"export html", with_run, "speedtest.export_html", export_of(true)},
      {"an export under way", [with_run](SpeedtestPage& p) { with_run(p), p.export_running = true; },
       "speedtest.export", {}},
      {"no runs to export", [](SpeedtestPage&) {}, "speedtest.export_html", {}},
      {"the hardware tab's start", [](SpeedtestPage& p) { p.tab = 1; }, "bench.run", hardware_start()},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own GUI, page and settings, so a click or a phase from one case cannot
    // leak into the next.
    test_gui::HeadlessGui gui;
    SpeedtestPage page;
    SpeedtestSettings settings;
    const std::vector<nat::NetInterface> interfaces;
    c.set_up(page);
    // Remembered before drawing because one case begins with an export under way. The last check
    // compares with this value rather than with false.
    const bool exporting = page.export_running;
    const std::optional<agent::BenchReport> report;
    const std::optional<std::string> bench_error;
    const BenchView hardware{report, bench_error, 0, false, {}};
    const SpeedtestView view{page, settings, interfaces, &hardware};
    // Gathers the intents of every frame drawn. A click shows up in the intent of a single frame,
    // and settling and clicking may draw several, so keeping just the last intent could lose it.
    SpeedtestIntent asked;
    auto draw = [&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(1100, 900));
      ImGui::Begin("speedtest");
      const SpeedtestIntent i = speedtest_page(view);
      asked.start |= i.start, asked.stop |= i.stop, asked.repaint_soon |= i.repaint_soon;
      asked.hardware.start |= i.hardware.start;
      // Copied only when present, so that a later frame without an export request does not wipe
      // out an earlier one. OR-ing the values would not do, since CSV is false.
      if (i.export_html) asked.export_html = i.export_html;
      ImGui::End();
    };
    gui.settle(draw);
    // A page in the Download phase asks for its next frame by itself, so the stop case may already
    // hold repaint_soon here. Any other flag set before the click fails the test.
    EXPECT_EQ(asked, c.asked.repaint_soon ? asks({&SpeedtestIntent::repaint_soon}) : SpeedtestIntent{})
        << "asked before any click";
    const auto* b = gui.find(ItemKind::Button, tr(c.click));
    ASSERT_TRUE(b);
    // The expected state follows from the expected intent: a button that asks for something is
    // enabled. repaint_soon is left out because it comes from the phase, not the button.
    // export_html is tested for presence, so CSV counts although its value is false.
    EXPECT_EQ(b->enabled, c.asked.start || c.asked.stop || c.asked.export_html || c.asked.hardware.start);
    // Clicks at the button's position even when it is disabled, which is how the two cases with an
    // empty intent show that nothing is asked. The frame after it gathers an intent that arrives
    // one frame late.
    gui.click_at(b->rect.center(), draw);
    gui.frame(draw);
    EXPECT_EQ(asked, c.asked);
    // Drawing started nothing: no run, no stop request, no export.
    EXPECT_FALSE(page.task);
    EXPECT_FALSE(page.cancel->load());
    EXPECT_EQ(page.export_running, exporting);
  }
}

// The peer window: its buttons and Escape close it; a close stops a test only while it runs
// unfinished; an open window asks for its next frame.
TEST_F(SpeedtestView_, PeerWindowClosesAndStopsOnlyARunningTest) {
  // finished goes into the drawn values, while running is passed to the intent function only. The
  // window itself therefore draws the same for the two unfinished Cancel cases.
  struct Case {
    const char* name;
    bool finished;
    bool running;
    const char* click;  // the button's text key; none: Escape
    PeerWindowIntent asked;
  };
  const Case cases[] = {
      {"cancel while running", false, true, "common.cancel", peer_asks(true, true, false)},
      {"escape while running", false, true, nullptr, peer_asks(true, true, false)},
      {"ok after the result", true, false, "common.ok", peer_asks(true, false, false)},
      {"cancel before the test ran", false, false, "common.cancel", peer_asks(true, false, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_gui::HeadlessGui gui;
    PeerWindowView view;
    view.values.finished = c.finished;
    view.values.value = c.finished ? 40e6 : 12e6;
    view.own_ip = "198.51.100.1";
    view.peer_ip = "203.0.113.2";
    view.host = true;
    bool closed = false;
    PeerWindowIntent last;
    auto draw = [&] {
      const bool now = peer_speedtest_window(view);
      // last is overwritten on each frame, whereas closed stays set once any frame has reported a
      // close.
      last = peer_window_intent(now, view.values, c.running);
      closed |= now;
      // Escape lasts for one frame, like a single key press. Left set, it would close the window
      // again on each later frame.
      view.escape = false;
    };
    gui.settle(draw);
    EXPECT_FALSE(closed);
    // Before any input, each case asks for a repaint and nothing else, the finished one included.
    EXPECT_EQ(last, peer_asks(false, false, true));
    EXPECT_TRUE(gui.has_text("198.51.100.1  "));
    if (c.click) {
      ASSERT_TRUE(gui.click_button(tr(c.click), draw));
    } else {
      view.escape = true;
      gui.frame(draw);
    }
    EXPECT_TRUE(closed);
    // Worked out anew with close set to true instead of read from last, because frames drawn after
    // the closing click would have replaced last with the intent of a window that stays open.
    EXPECT_EQ(peer_window_intent(true, view.values, c.running), c.asked);
  }
}

}  // namespace
}  // namespace kavri::gui
