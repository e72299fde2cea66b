#include "sas/security_level.hpp"

#include <imgui.h>

#include "kavri/window/record.hpp"
#include "kit/common_widgets.hpp"
#include "kit/text.hpp"
#include "kit/widgets.hpp"

namespace kavri::gui {

namespace {

constexpr float kChooserWidth = 460;

void wrapped(std::string_view text, float left, bool weak) {
  if (weak) ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetColorU32(ImGuiCol_TextDisabled));
  ImGui::PushTextWrapPos(left + kChooserWidth);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  if (weak) ImGui::PopStyleColor();
  window::note_last_item(window::ItemKind::Text, text);
}

}  // namespace

std::array<SecurityLevelOption, 3> security_level_options() {
  return {{
      {tr("security.simple"), 0, tr("security.simple_hint")},
      {tr("security.standard"), 1, tr("security.standard_hint")},
      {tr("security.paranoid"), 2, tr("security.paranoid_hint")},
  }};
}

agent::SecurityLevel security_level_of(std::int32_t level) {
  if (level <= 0) return agent::SecurityLevel::Simple;
  if (level == 1) return agent::SecurityLevel::Standard;
  return agent::SecurityLevel::Paranoid;
}

void security_chooser_body(agent::SecurityLevel& active, bool& continue_clicked) {
  const float left = ImGui::GetCursorPosX();
  ImGui::Dummy(ImVec2(kChooserWidth, 0));
  wrapped(tr("security.intro"), left, false);
  ImGui::Dummy(ImVec2(0, 12));
  for (const auto& o : security_level_options()) {
    const bool selected = static_cast<std::int32_t>(active) == o.level;
    std::string id = o.label + "##security_level_" + std::to_string(o.level);
    // The chosen level's dot in the accent colour: the style's check mark is the text colour
    // on a selection fill, which vanishes on the light theme's white frame.
    ImGui::PushStyleColor(ImGuiCol_CheckMark, accent_colour());
    if (ImGui::RadioButton(id.c_str(), selected)) active = security_level_of(o.level);
    ImGui::PopStyleColor();
    window::note_last_item(window::ItemKind::Selectable, id);
    wrapped(o.hint, left, true);
    ImGui::Dummy(ImVec2(0, 8));
  }
  wrapped(tr("security.sas_always"), left, false);
  ImGui::Dummy(ImVec2(0, 12));
  if (button(tr("security.continue"), "security_continue")) continue_clicked = true;
  // The window's one button takes Enter, keypad Enter and Space, as a focused button would.
  for (ImGuiKey_ k : {ImGuiKey_Enter, ImGuiKey_KeyPadEnter, ImGuiKey_Space})
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(k), false)) continue_clicked = true;
}

}  // namespace kavri::gui
