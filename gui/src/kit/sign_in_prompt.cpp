/*
 * Draws a heading and a button in a child area, measuring each text in its own font first so that
 * it can be centred.
 */
#include "kit/sign_in_prompt.hpp"

#include <imgui.h>

#include <algorithm>
#include <string>

#include "i18n/i18n.hpp"
#include "kit/theme.hpp"
#include "kit/widgets.hpp"

namespace kavri::gui {

bool sign_in_prompt(const char* id, const char* heading_key) {
  ImGui::BeginChild(id, ImVec2(0, 0), false, 0);
  ImGui::Dummy(ImVec2(0, 32));
  // Taken below the 32 px gap, so the minimum height of 150 does not include that gap.
  const float top = ImGui::GetCursorPosY();
  const float avail = ImGui::GetContentRegionAvail().x;
  // With 400 available, a width of 160 moves the cursor by 120; anything wider than the area stays
  // at the left edge.
  auto centre = [&](float w) { ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - w) / 2)); };
  ImGui::Dummy(ImVec2(0, 24));
  const std::string h = tr(heading_key);
  if (text_styles().heading) ImGui::PushFont(text_styles().heading);
  const float hw = ImGui::CalcTextSize(h.c_str()).x;
  if (text_styles().heading) ImGui::PopFont();
  if (hw <= avail) {
    centre(hw);
    heading(h);
  } else {
    if (text_styles().heading) ImGui::PushFont(text_styles().heading);
    label(h);
    if (text_styles().heading) ImGui::PopFont();
  }
  ImGui::Dummy(ImVec2(0, 12));
  const std::string b = tr("cloud.signin_button");
  if (text_styles().button) ImGui::PushFont(text_styles().button);
  // Has to match the width button() draws, or the button sits off centre.
  const float bw = std::max(ImGui::CalcTextSize(b.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x, kMinWidgetWidth);
  if (text_styles().button) ImGui::PopFont();
  centre(bw);
  const bool clicked = button(b, id);
  const float used = ImGui::GetCursorPosY() - top;
  if (used < 150) ImGui::Dummy(ImVec2(0, 150 - used));
  // ImGui wants EndChild whatever BeginChild returned.
  ImGui::EndChild();
  return clicked;
}

}  // namespace kavri::gui
