/*
 * Runs a cloud speed test in the background, shows its progress and result in a modal window, and
 * words the line for a stored measurement. The run action starts a coroutine that awaits the test
 * and posts its outcome to the page as a message. Until then the window learns about progress
 * through the phase cell, a string guarded by a mutex that both sides share. The close button,
 * Escape and the window's own control all end in close_speedtest_panel.
 */
#include "cloud_tab/speedtest_panel.hpp"

#include <imgui.h>

#include <algorithm>
#include <chrono>

#include "cloud_tab/share_rows.hpp"
#include "i18n/i18n.hpp"
#include "kit/common_widgets.hpp"
#include "kit/compact_widgets.hpp"
#include "kit/modal.hpp"
#include "kit/rows.hpp"
#include "kit/widget_rules.hpp"
#include "kit/widgets.hpp"

namespace kavri::gui {

namespace {

// Replaces the first "{key}" in `text` by `value`.
void fill(std::string& text, std::string_view key, std::string_view value) {
  const std::string k = "{" + std::string(key) + "}";
  // A translation without the placeholder is left as it is.
  const auto at = text.find(k);
  if (at != std::string::npos) text.replace(at, k.size(), value);
}

void centred(const std::string& t, float col_w, std::optional<ImU32> colour, ImFont* font = nullptr,
             float points = 0) {
  // CalcTextSize measures with the current font, so the font has to be pushed for the measurement
  // as well.
  if (font) ImGui::PushFont(font);
  float w = ImGui::CalcTextSize(t.c_str()).x;
  if (font) ImGui::PopFont();
  // Scales the width from the font's own size to the size drawn: 100 pixels at size 16 count as
  // 125 at size 20. In a column of 176 that text then starts 25.5 pixels in.
  if (points > 0 && font) w *= points / font->FontSize;
  const float x0 = ImGui::GetCursorPosX();
  ImGui::SetCursorPosX(x0 + std::max(0.0f, (col_w - w) / 2));
  text_line(t, colour, font, -1, points);
}

void gauge_column(const std::string& title, const std::string& small_line, double bps, double scale,
                  const std::string& caption, float col_w) {
  // The group makes the whole column one item, which lets SameLine place the next gauge beside it.
  ImGui::BeginGroup();
  const float x0 = ImGui::GetCursorPosX();
  centred(title, col_w, std::nullopt);
  // centred() adds its offset to the cursor's x, so each line first goes back to the column's left
  // edge.
  ImGui::SetCursorPosX(x0);
  // A space stands in for a missing protocol so that the line keeps its height and the three
  // gauges stay level.
  centred(small_line.empty() ? std::string(" ") : small_line, col_w, weak_text_colour(), small_font());
  ImGui::SetCursorPosX(x0 + std::max(0.0f, (col_w - 168) / 2));
  speed_gauge(true, false, bps, 168, scale);
  ImGui::SetCursorPosX(x0);
  centred(format_rate(bps), col_w, std::nullopt, text_styles().heading, 20);
  ImGui::SetCursorPosX(x0);
  centred(caption, col_w, weak_text_colour(), small_font());
  ImGui::EndGroup();
}

std::string streams_caption(const cloud::CloudSpeedResult& r, double single_bps) {
  const std::string n = std::to_string(r.parallel);
  return tr_fill("cloud.st_streams", "{n} streams", {{"n", n}}) + " \xC2\xB7 " +
         tr_fill("cloud.st_single", "1 stream: {speed}", {{"speed", format_rate(single_bps)}});
}

void result_view(const cloud::CloudSpeedResult& r) {
  heading(tr_fill("cloud.speedtest_head", "Speedtest · {mb} MiB × {n} parallel",
                  {{"mb", std::to_string(r.mb)}, {"n", std::to_string(r.parallel)}}));
  ImGui::Dummy(ImVec2(0, 6));
  // One scale for all three gauges, so their needles can be compared directly.
  const double scale = speedtest_scale_top(r, speed_unit());
  // Three columns of 176 and two gaps of 6 make 540, the width the window reserves and the wrap
  // width of the note below.
  const float col_w = 176;
  const std::string proto = r.protocol.value_or("");
  gauge_column(tr("cloud.st_upload"), proto, r.parallel_up_bps, scale, streams_caption(r, r.single_up_bps), col_w);
  ImGui::SameLine(0, 6);
  gauge_column(tr("cloud.st_quic"), "QUIC \xC2\xB7 UDP", r.quic_up_bps.value_or(0), scale, tr("cloud.st_one_conn"),
               col_w);
  ImGui::SameLine(0, 6);
  gauge_column(tr("cloud.st_download"), proto, r.parallel_down_bps, scale, streams_caption(r, r.single_down_bps),
               col_w);
  ImGui::Dummy(ImVec2(0, 6));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 540);
  label(tr("cloud.st_stored"));
  ImGui::PopTextWrapPos();
}

std::string phase_of(const CloudTab& tab) {
  // The text is copied while the lock is held, because the running test shares this cell and may
  // change it afterwards.
  std::lock_guard lk(tab.speedtest_phase->first);
  return tab.speedtest_phase->second;
}

}  // namespace

std::string speedtest_phase_text(std::string_view phase) {
  if (phase == "up1") return tr("cloud.st_phase_up1");
  if (phase == "upn") return tr_fill("cloud.st_phase_upn", "Measuring upload — {n} parallel streams…", {{"n", "4"}});
  if (phase == "dn1") return tr("cloud.st_phase_dn1");
  if (phase == "dnn")
    return tr_fill("cloud.st_phase_dnn", "Measuring download — {n} parallel streams…", {{"n", "4"}});
  if (phase == "quic") return tr("cloud.st_phase_quic");
  return tr("cloud.speedtesting");
}

double speedtest_scale_top(const cloud::CloudSpeedResult& r, SpeedUnit unit) {
  // The fastest of the parallel and QUIC rates sets the scale; the single-stream rates appear only
  // in the captions. The top rises once that rate passes 98% of it: 950 gives 1000, while 990
  // gives 10000. Above 98000 the top stays at 1000000.
  double c = std::max(gauge_value(std::max(0.0, r.parallel_up_bps), unit), gauge_value(r.parallel_down_bps, unit));
  if (r.quic_up_bps) c = std::max(c, gauge_value(*r.quic_up_bps, unit));
  if (c <= 980) return 1000;
  if (c <= 9800) return 10000;
  if (c <= 98000) return 100000;
  return 1000000;
}

std::string speed_record_ago(std::int64_t at, std::int64_t now) {
  if (at <= 0) return tr("cloud.ago_earlier");
  const std::int64_t d = now - at;  // both within the Unix range: no overflow
  // A record dated after now gives a negative difference and also lands here.
  if (d < 3600) return tr("cloud.ago_now");
  // The division rounds down: 7199 seconds read as 1 hour, and 172799 seconds as 1 day in the line
  // below.
  if (d < 86400) return tr_fill("cloud.ago_hours", "{n} h ago", {{"n", std::to_string(d / 3600)}});
  return tr_fill("cloud.ago_days", "{n} days ago", {{"n", std::to_string(d / 86400)}});
}

std::string speed_record_line(const std::optional<cloud::SpeedtestRecord>& record, std::int64_t now) {
  if (!record) return tr("cloud.st_record_none");
  const cloud::SpeedtestRecord& r = *record;
  std::string t = tr("cloud.st_record");
  fill(t, "ago", speed_record_ago(r.at, now));
  fill(t, "proto", r.protocol.value_or("HTTPS"));
  fill(t, "one", format_rate(r.single_up_bps));
  // A stored count of 0 is shown as 1.
  fill(t, "n", std::to_string(r.parallel == 0 ? 1 : r.parallel));
  fill(t, "many", format_rate(r.parallel_up_bps));
  fill(t, "quic", r.quic_up_bps ? format_rate(*r.quic_up_bps) : tr("cloud.st_not_measured"));
  return t;
}

// The parameters are taken by value because the coroutine outlives the call that creates it;
// references to the caller's locals would dangle after a suspension.
runtime::Task<void> cloud_speedtest_page_task(CloudSender tx, CloudClient client,
                                              std::shared_ptr<cloud::SpeedtestPhaseCell> phase,
                                              cloud::SpeedTestOptions options) {
  auto r = co_await cloud::cloud_speed_test_task(std::move(client), std::move(phase), std::move(options));
  cmsg::SpeedTestDone m;
  // Success and failure travel in the same message, so the page gets an answer either way unless
  // the task is aborted.
  if (r)
    m.result = std::move(*r);
  else
    m.result = std::unexpected(std::move(r.error()));
  post_cloud(tx, std::move(m));
}

void spawn_cloud_speedtest(CloudTab& tab, const CloudEnv& env) {
  // One test at a time: a second would share the phase cell with the first and replace its task
  // handle, which closing needs for the abort.
  if (tab.speedtest_running) return;
  CloudClient c = cloud_tab_client(tab, env.url);
  tab.speedtest_running = true;
  tab.speedtest_open = true;
  tab.speedtest_result.reset();
  tab.error.reset();
  tab.notice.reset();
  {
    // Cleared before the spawn, since doing it later could wipe the first label of the new test.
    // The block releases the lock before the task starts.
    std::lock_guard lk(tab.speedtest_phase->first);
    tab.speedtest_phase->second.clear();
  }
  tab.speedtest_task = runtime::spawn(
      env.ex, cloud_speedtest_page_task(tab.results_tx, std::move(c), tab.speedtest_phase, tab.speedtest_options));
}

void close_speedtest_panel(CloudTab& tab) {
  if (tab.speedtest_running) {
    tab.speedtest_task.abort();
    tab.speedtest_running = false;
  }
  tab.speedtest_open = false;
}

bool draw_speedtest_window(CloudTab& tab) {
  if (!tab.speedtest_open) return false;
  bool open = true;
  bool close = false;
  // With "###" the id comes only from the part after it, so the window stays the same one when the
  // language changes its title.
  const std::string title = tr("speedtest.title") + "###cloud_speedtest";
  ModalForm form;
  form.backdrop_id = "cloud_speedtest";
  form.backdrop_alpha = 0xAA;
  form.title_key = title;
  form.open = &open;
  const ModalShown shown = modal_window(form, [&] {
    close = dialog_keys({}, true).escape;
    ImGui::Dummy(ImVec2(540, 0));
    if (!tab.speedtest_result) {
      ImGui::Dummy(ImVec2(0, 18));
      spinner(22);
      ImGui::SameLine(0, 8);
      text_line(speedtest_phase_text(phase_of(tab)));
      ImGui::Dummy(ImVec2(0, 18));
    } else {
      result_view(*tab.speedtest_result);
    }
    ImGui::Dummy(ImVec2(0, 10));
    const std::string b = tab.speedtest_result ? tr("common.ok") : tr("common.cancel");
    if (sized_button(b, "speedtest_close", ImVec2(140, 32), true)) close = true;
    ImGui::Dummy(ImVec2(0, 2));
  });
  // The body only notes the request; the state changes after modal_window returns, so a frame is
  // not drawn half from the old state and half from the new.
  if (close || shown.closed) {
    close_speedtest_panel(tab);
    return false;
  }
  return tab.speedtest_running;
}

bool dispatch_speedtest_action(CloudTab& tab, CloudAction& action, const CloudEnv& env) {
  if (!std::holds_alternative<act::RunSpeedTest>(action)) return false;
  spawn_cloud_speedtest(tab, env);
  return true;
}

}  // namespace kavri::gui
