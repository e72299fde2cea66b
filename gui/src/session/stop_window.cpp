// The stop window: confirms stopping the running transfer and any queued jobs.
#include <imgui.h>

#include <memory>
#include <mutex>
#include <vector>

#include <kavri/agent/receive_session.hpp>
#include <kavri/runtime/fatal.hpp>
#include <kavri/window/record.hpp>

#include "session/session_control.hpp"
#include "session/stop_texts.hpp"
#include "shell/app.hpp"
#include "kit/modal.hpp"
#include "kit/text.hpp"
#include "kit/widgets.hpp"

namespace kavri::gui {

namespace {

constexpr float kBodyWidth = 420;
constexpr ImU32 kStopFill = IM_COL32(185, 45, 55, 255);

}  // namespace

std::string stop_body_text(std::size_t queued) {
  if (queued == 0) return tr("activity.stop_body");
  const std::string count = std::to_string(queued);
  Fill n{"n", count};
  return tr_fill("activity.stop_queue_body", "", std::span<const Fill>(&n, 1));
}

bool stop_leaves_nothing_partial(bool sending, std::uint64_t deliveries, std::uint64_t total_bytes,
                                 std::uint64_t done_bytes, const std::vector<std::uint8_t>& row_states) {
  if (sending) return deliveries > 0 && (total_bytes == 0 || done_bytes >= total_bytes);
  constexpr std::uint8_t kRequested = 1, kPaused = 2, kSaved = 3;
  bool saved = false;
  for (auto st : row_states) {
    if (st == kRequested || st == kPaused) return false;
    saved = saved || st == kSaved;
  }
  return saved;
}

StopWindowTexts stop_window_texts(std::size_t queued, bool sending, bool nothing_partial, bool never_connected) {
  if (queued == 0 && never_connected)
    return {"activity.stop_wait_title", tr("activity.stop_wait_body"), tr("activity.stop_wait_confirm")};
  if (queued > 0 || !nothing_partial) return {"activity.stop_title", stop_body_text(queued), tr("activity.stop_confirm")};
  return {"activity.end_title", tr("activity.end_body"), tr(sending ? "host.stop" : "client.disconnect")};
}

namespace {

StopWindowTexts current_stop_texts(const SessionHost& host) {
  const bool sending = host.nav.session_page ? *host.nav.session_page == Page::Send : host.nav.page == Page::Send;
  std::uint64_t deliveries = 0, total = 0, done = 0;
  if (const auto& p = host.transfer.progress) {
    deliveries = p->complete_deliveries.load();
    total = p->total_bytes.load();
    done = p->done_bytes.load();
  }
  std::vector<std::uint8_t> states;
  if (const auto& page = host.transfer.control.finished_page) {
    std::shared_ptr<agent::FileRows> rows;
    {
      std::lock_guard lk(page->mu);
      rows = page->rows;
    }
    if (rows) {
      std::lock_guard lk(rows->mu);
      for (const auto& r : rows->rows) states.push_back(r.state);
    }
  }
  const bool whole = host.transfer.session != nullptr &&
                     stop_leaves_nothing_partial(sending, deliveries, total, done, states);
  // A session that is still connecting and has never been connected this run.
  bool never_connected = false;
  if (host.transfer.session) {
    const auto status = runtime::locked(host.transfer.session->m, [&] { return host.transfer.session->status; });
    never_connected = status == agent::SessionStatus::Connecting && !host.transfer.control.path.was_connected;
  }
  return stop_window_texts(host.transfer.control.job_queue.size(), sending, whole, never_connected);
}

}  // namespace

void apply_stop_answer(SessionHost& host, StopAnswer answer) {
  if (answer.cancel) host.nav.modals.stop_confirm = false;
  if (answer.confirm) {
    clear_job_queue(host.transfer.control);
    disconnect_session(host);
    host.nav.modals.stop_confirm = false;
  }
}

void stop_window_step(SessionHost& host, bool escape) {
  if (!host.nav.modals.stop_confirm) return;
  StopAnswer answer;
  answer.cancel = escape;
  const StopWindowTexts texts = current_stop_texts(host);
  ModalForm form;
  form.backdrop_id = "##stop_backdrop";
  form.backdrop_alpha = kWindowBackdropAlpha;
  form.title_key = texts.title_key;
  bool appearing = false;
  modal_window(form, [&] {
    appearing = ImGui::IsWindowAppearing();
    // The body is 420 wide: the text wraps there, and the strut holds the width.
    const std::string& body = texts.body;
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kBodyWidth);
    ImGui::TextUnformatted(body.c_str());
    ImGui::PopTextWrapPos();
    window::note_last_item(window::ItemKind::Text, body);
    ImGui::Dummy(ImVec2(kBodyWidth, 12));
    // A click with the primary button or activation from the keyboard both count: ImGui
    // reports either as the button's click.
    if (button(tr("common.cancel"), "stop_cancel")) answer.cancel = true;
    ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_Button, kStopFill);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, IM_COL32(205, 60, 70, 255));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, IM_COL32(165, 35, 45, 255));
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(255, 255, 255, 255));
    if (button(texts.confirm, "stop_confirm")) answer.confirm = true;
    ImGui::PopStyleColor(4);
  });
  // A window sized to its contents is laid out, unseen, in the frame it appears: draw the next
  // one too, or an idle window would show only the backdrop.
  if (appearing) host.repaint.request_repaint();
  apply_stop_answer(host, answer);
}

}  // namespace kavri::gui
