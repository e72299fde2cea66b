// The peer speed-test window and its host in the frame.
#include "speedtest/peer_window.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include "i18n/i18n.hpp"
#include "kavri/window/record.hpp"
#include "format/format.hpp"
#include "shell/app.hpp"
#include "kit/common_widgets.hpp"
#include "kit/modal.hpp"
#include "speedtest/speedtest_rules.hpp"

namespace kavri::gui {

using window::ItemKind;
using window::note_last_item;

// Called each frame with the same record, which carries the state between calls. A run must be
// seen before its end can be: before the start, running is false as well, and the final rate would
// be taken too early. Once stored, the result stays, whatever the rates do later.
PeerWindowValues peer_window_values(PeerSpeedTest& rec, bool running, double final_rate, double live_rate,
                                    SessionClock::time_point now) {
  PeerWindowValues v;
  if (running) rec.seen_running = true;
  if (!rec.result && !running && rec.seen_running) rec.result = final_rate;
  if (rec.result) {
    v.value = *rec.result;
    v.finished = true;
  } else {
    v.value = running ? live_rate : 0;
  }
  // Gives up on the peer when no run has been seen more than 6 s after the start. A run that
  // begins later still clears this, because it sets seen_running.
  v.too_old = !rec.result && !rec.seen_running && now - rec.started > std::chrono::seconds(6);
  return v;
}

namespace {

void centred(const std::string& s) {
  float w = ImGui::CalcTextSize(s.c_str()).x;
  // Text wider than the region would give a negative offset; the clamp starts it at the left edge
  // instead.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (ImGui::GetContentRegionAvail().x - w) / 2));
  ImGui::TextUnformatted(s.c_str());
  note_last_item(ItemKind::Text, s);
}

// An unknown address shows as a dash, and an unknown place adds nothing after the two spaces.
std::string end_text(const std::optional<std::string>& ip, const std::optional<std::string>& place) {
  return fmt::format("{}  {}", ip.value_or("\u2014"), place ? "\u00b7 " + *place : std::string());
}

}  // namespace

// One step per frame: reads the session's state, draws the window from it, then handles closing.
// The filled slot is what keeps the window open, so emptying it ends the test's display.
void peer_speedtest_window_step(App& app, bool escape) {
  auto& slot = app.transfer.control.peer_speed_test;
  if (!slot) return;
  // Refers into the slot, so it must not be used after the reset at the end.
  PeerSpeedTest& rec = *slot;
  auto progress = app.transfer.progress;
  // The flag is read before the final rate, so a rate kept as the result was read after the run
  // was seen to have stopped.
  bool running = progress && progress->speedtest_running.load();
  double final_rate = progress ? static_cast<double>(progress->speedtest_rate.load()) : 0.0;
  PeerWindowValues v =
      peer_window_values(rec, running, final_rate, app.transfer.control.rate_meter.smoothed_bps, SessionClock::now());
  auto own_ip = read_cell(rec.own_ip), own_place = read_cell(rec.own_place), peer_place = read_cell(rec.peer_place);
  std::optional<std::string> peer_ip = rec.peer_ip;
  std::optional<float> rtt_ms;
  if (app.transfer.session) {
    if (auto path = agent::session_path_info(*app.transfer.session); path && path->rtt)
      rtt_ms = static_cast<float>(std::chrono::duration<double, std::milli>(*path->rtt).count());
  }
  // The Send side is the host. The owning page is asked first, so moving to another page during a
  // session does not swap the two address rows.
  bool host = app.nav.session_page.value_or(app.nav.page) == Page::Send;
  bool open = true;
  // The button only sets this flag; the slot is emptied after the whole window has been drawn.
  bool close = false;
  ModalShown shown = modal_window({"##peer-st-backdrop", kWindowBackdropAlpha, "speedtest.title", &open, false}, [&] {
    ImGui::Dummy(ImVec2(380, 0));
    float gw = 300;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (ImGui::GetContentRegionAvail().x - gw) / 2));
    speed_gauge(v.finished, true, v.value, gw, gauge_scale(v.value, speed_unit()));
    if (v.finished) {
      centred(tr("speedtest.avg"));
    } else if (!v.too_old) {
      // Starts the spinner row 60 left of the middle, as an approximate centring. The same amount
      // is taken back below, so the rows that follow keep their margin.
      const float indent = std::max(0.0f, ImGui::GetContentRegionAvail().x / 2 - 60);
      ImGui::Indent(indent);
      spinner(14);
      ImGui::SameLine();
      std::string t = tr("speedtest.running");
      ImGui::TextUnformatted(t.c_str());
      note_last_item(ItemKind::Text, t);
      ImGui::Unindent(indent);
    } else {
      std::string t = tr("speedtest.peer_old");
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 380);
      ImGui::TextUnformatted(t.c_str());
      note_last_item(ItemKind::Text, t);
      ImGui::PopTextWrapPos();
    }
    ImGui::Dummy(ImVec2(0, 8));
    ImGui::Separator();
    if (ImGui::BeginTable("##peer-st-grid", 2)) {
      auto row = [](const std::string& k, const std::string& val) {
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(k.c_str());
        note_last_item(ItemKind::Text, k);
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(val.c_str());
        note_last_item(ItemKind::Text, val);
      };
      std::string own = end_text(own_ip, own_place), peer = end_text(peer_ip, peer_place);
      row(tr("speedtest.host"), host ? own : peer);
      row(tr("speedtest.client"), host ? peer : own);
      row(tr("speedtest.rtt"), rtt_ms ? fmt::format("{:.0f} ms", *rtt_ms) : std::string("\u2014"));
      ImGui::EndTable();
    }
    ImGui::Dummy(ImVec2(0, 10));
    std::string b = tr(v.finished ? "common.ok" : "common.cancel");
    // Grows with a longer translation: text 150 wide gives a button of 174, while short text keeps
    // 140.
    float bw = std::max(140.0f, ImGui::CalcTextSize(b.c_str()).x + 24);
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (ImGui::GetContentRegionAvail().x - bw) / 2));
    ImGui::PushStyleColor(ImGuiCol_Button, accent_colour());
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, accent_colour());
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32_WHITE);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6);
    if (ImGui::Button(b.c_str(), ImVec2(bw, 32))) close = true;
    note_last_item(ItemKind::Button, b);
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(3);
  });
  if (escape || shown.closed || !open || close) {
    // The stop request is sent only for a run still in progress; closing a finished window just
    // drops the record.
    if (!v.finished && running && progress) progress->speedtest_stop.store(true);
    slot.reset();
    return;
  }
  // Asks for another frame without waiting for input, so the live rate, the spinner and the 6 s
  // limit keep moving.
  app.shell.repaint.request_repaint_after(std::chrono::milliseconds(100));
}

}  // namespace kavri::gui
