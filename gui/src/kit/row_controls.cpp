/*
 * A row's menu button and the items drawn in its popup. Whether the menu was open is kept between
 * frames in the window's state storage, under a key made from `id`, so two buttons in one ID scope
 * need different ids. menu_item is meant to run inside the body, where ImGui closes the popup when
 * a selectable is clicked.
 */
#include "kit/row_controls.hpp"

#include <imgui.h>

#include "kavri/window/record.hpp"
#include "kit/rows.hpp"

namespace kavri::gui {

void more_actions_button(std::string_view id, bool enabled, const std::optional<std::string>& hover,
                         const std::function<void()>& body) {
  const std::string popup = "##more_menu_" + std::string(id);
  const std::string label = "\u2022\u2022\u2022##more_" + std::string(id);
  ImGuiStorage* store = ImGui::GetStateStorage();
  const ImGuiID open_key = ImGui::GetID((popup + "_was_open").c_str());
  const bool was_open = store->GetBool(open_key, false);
  if (!enabled) ImGui::BeginDisabled();
  // Only the resting background is made transparent; the hovered and pressed colours still show.
  ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  const bool clicked = ImGui::Button(label.c_str());
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  window::note_last_item(window::ItemKind::Button, label, enabled);
  // Has to run before the popup, while the button is still ImGui's last item.
  if (hover) hover_line(*hover);
  // Ended before the popup begins, so the menu's items do not inherit the disabled state.
  if (!enabled) ImGui::EndDisabled();
  // A click on the button while its menu was open closes it (the press outside the menu
  // already did), so the click does not open it again.
  if (clicked && enabled && !was_open) ImGui::OpenPopup(popup.c_str());
  const bool open = ImGui::BeginPopup(popup.c_str());
  if (open) {
    body();
    ImGui::EndPopup();
  }
  // A frame with a click stores false; if that click opened the menu, the next frame without one
  // stores true.
  if (!clicked) store->SetBool(open_key, open);
  else store->SetBool(open_key, false);
}

bool menu_item(std::string_view label, std::string_view id, bool enabled, std::optional<unsigned> colour,
               std::string_view disabled_hover) {
  const std::string l = std::string(label) + "##" + std::string(id);
  if (!enabled) ImGui::BeginDisabled();
  if (colour) ImGui::PushStyleColor(ImGuiCol_Text, *colour);
  const bool c = ImGui::Selectable(l.c_str());
  if (colour) ImGui::PopStyleColor();
  if (!enabled) ImGui::EndDisabled();
  window::note_last_item(window::ItemKind::Button, l, enabled);
  // Comes after the note, because the tooltip submits an item of its own.
  if (!enabled && !disabled_hover.empty()) hover_line(std::string(disabled_hover));
  return c && enabled;
}

}  // namespace kavri::gui
