/*
 * Keeps the list of toasts and draws it as a stack of boxes. The list functions change the list
 * and draw nothing, while drawing takes it as const and only reports which toast was clicked. The
 * caller acts on that report afterwards, so no toast is removed while the stack is being walked.
 * The id given at push links the two halves, since positions shift as older toasts go.
 */
#include "shell/toasts.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>

#include "kavri/window/peer_text.hpp"
#include "kavri/window/record.hpp"
#include "kit/framed_box.hpp"
#include "kit/widgets.hpp"

namespace kavri::gui {

void push_toast(ToastList& list, std::string title, std::string body, NotifyTarget target,
                ToastClock::time_point now) {
  // Leaves at most three so that the new one makes four: with 4 held, end() - 3 is the second item
  // and just the oldest goes. The size check also keeps end() - 3 from reaching before the start
  // of a short list.
  if (list.items.size() >= kToastCap) list.items.erase(list.items.begin(), list.items.end() - (kToastCap - 1));
  // A contact's text in a toast stays one short paragraph: line breaks as spaces, and cut.
  list.items.push_back(Toast{window::one_line_text(title, nullptr, kToastTitleChars),
                             window::one_line_text(body, nullptr, kToastBodyChars), std::move(target), now,
                             list.next_id++});
}

void age_toasts(ToastList& list, ToastClock::time_point now) {
  // A toast created later than the given instant has a negative age and is kept; one exactly 8 s
  // old goes.
  std::erase_if(list.items, [&](const Toast& t) { return now >= t.created && now - t.created >= kToastLife; });
}

std::optional<NotifyTarget> take_toast(ToastList& list, std::uint64_t id) {
  auto it = std::find_if(list.items.begin(), list.items.end(), [&](const Toast& t) { return t.id == id; });
  if (it == list.items.end()) return std::nullopt;
  // The target is moved out first because the erase destroys the toast that holds it.
  NotifyTarget target = std::move(it->target);
  list.items.erase(it);
  return target;
}

void close_toast(ToastList& list, std::uint64_t id) { (void)take_toast(list, id); }

bool toast_box_content(const Toast& toast) {
  const ImGuiStyle& st = ImGui::GetStyle();
  // The group turns title and body into one item, so the SameLine below puts the close control
  // beside the whole column and not beside its last line.
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 256);
  // Strong: the title in the strong text colour, wrapped at the column.
  ImGui::PushStyleColor(ImGuiCol_Text, st.Colors[ImGuiCol_Text]);
  // The text goes in as an argument, never as the format, so a percent sign in it is printed as it
  // stands.
  ImGui::TextWrapped("%s", toast.title.c_str());
  ImGui::PopStyleColor();
  window::note_last_item(window::ItemKind::Heading, toast.title);
  if (!toast.body.empty()) {
    ImGui::PushStyleColor(ImGuiCol_Text, st.Colors[ImGuiCol_TextDisabled]);
    ImGui::TextWrapped("%s", toast.body.c_str());
    ImGui::PopStyleColor();
    window::note_last_item(window::ItemKind::Text, toast.body);
  }
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(256, 0));  // the column is exactly 256 wide
  ImGui::EndGroup();
  // The close control in the rest of the box's inner width (306 less two margins of 8 less
  // the 256 of the text): a narrow button, so it stays inside the box.
  ImGui::SameLine(0, 6);
  ImGui::BeginGroup();
  // ImGui hides what follows the ## but counts it in the control's identity, which keeps the
  // crosses of several toasts apart.
  std::string close = "\xE2\x9C\x95##toast_close_" + std::to_string(toast.id);  // ✕
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(6, st.FramePadding.y));
  bool clicked = ImGui::SmallButton(close.c_str());
  ImGui::PopStyleVar();
  window::note_last_item(window::ItemKind::Button, close);
  ImGui::EndGroup();
  return clicked;
}

ToastClick draw_toasts(const ToastList& list) {
  ToastClick click;
  if (list.items.empty()) return click;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  constexpr ImGuiWindowFlags area = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings |
                                    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_AlwaysAutoResize |
                                    ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                                    ImGuiWindowFlags_NoMove;
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(6, 6));  // room for the shadows
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 6));
  // The window starts 6 further left and up to make up for its padding. On a viewport 1280 wide at
  // x 0 it begins at 952 and its content at 958, which is 322 from the right edge.
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x - 322 - 6, vp->Pos.y + 46 - 6));
  ImGui::Begin("##toasts", nullptr, area);
  // A foreground area: above the pages and any modal window's backdrop.
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  const ImGuiStyle& st = ImGui::GetStyle();
  BoxStyle box;
  box.width = 306;
  box.margin = 8;
  // The mask forces full alpha, so the page does not show through a translucent popup colour.
  box.fill = ImGui::GetColorU32(st.Colors[ImGuiCol_PopupBg]) | IM_COL32_A_MASK;
  box.stroke = ImGui::GetColorU32(ImGuiCol_Border);
  bool window_hovered = ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
  for (const auto& t : list.items) {
    ImGui::PushID(static_cast<int>(t.id));
    bool closed = false;
    window::Rect r = framed_box(box, [&] { closed = toast_box_content(t); });
    ImGui::PopID();
    // The close control lies inside the box, so its click must be tested first or it would also
    // activate the toast.
    if (closed) {
      click.closed = t.id;
    } else if (window_hovered && ImGui::IsMouseReleased(ImGuiMouseButton_Left) &&
               ImGui::IsMouseHoveringRect(ImVec2(r.min.x, r.min.y), ImVec2(r.max.x, r.max.y), false)) {
      click.activated = t.id;
    }
  }
  ImGui::End();
  ImGui::PopStyleVar(2);
  if (click.closed) click.activated.reset();
  return click;
}

}  // namespace kavri::gui
