// The stop window: confirms stopping the running transfer and any queued jobs.
#include <imgui.h>

#include <kavri/window/record.hpp>

#include "main/session/session_control.hpp"
#include "main/shell/app.hpp"
#include "main/shell/modal.hpp"
#include "main/shell/text.hpp"
#include "main/shell/widgets.hpp"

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

void apply_stop_answer(App& app, StopAnswer answer) {
  if (answer.cancel) app.nav.modals.stop_confirm = false;
  if (answer.confirm) {
    clear_job_queue(app);
    disconnect_session(app);
    app.nav.modals.stop_confirm = false;
  }
}

void stop_window_step(App& app, bool escape) {
  if (!app.nav.modals.stop_confirm) return;
  StopAnswer answer;
  answer.cancel = escape;
  ModalForm form;
  form.backdrop_id = "##stop_backdrop";
  form.backdrop_alpha = kWindowBackdropAlpha;
  form.title_key = "activity.stop_title";
  const std::size_t queued = app.transfer.control.job_queue.size();
  bool appearing = false;
  modal_window(form, [&] {
    appearing = ImGui::IsWindowAppearing();
    // The body is 420 wide: the text wraps there, and the strut holds the width.
    const std::string body = stop_body_text(queued);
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
    if (button(tr("activity.stop_confirm"), "stop_confirm")) answer.confirm = true;
    ImGui::PopStyleColor(4);
  });
  // A window sized to its contents is laid out, unseen, in the frame it appears: draw the next
  // one too, or an idle window would show only the backdrop.
  if (appearing) app.shell.repaint.request_repaint();
  apply_stop_answer(app, answer);
}

}  // namespace kavri::gui
