/*
 * Draws a box whose height comes from its contents: they are laid out first, then the shadow, fill
 * and stroke are painted behind them. `contents` must not open another box in the same window,
 * since ImGui cannot nest channel splits.
 */
#include "kit/framed_box.hpp"

#include <imgui.h>

namespace kavri::gui {

BoxStyle card_box_style(float margin) {
  BoxStyle b;
  b.margin = margin;
  b.radius = 8;
  // Forces alpha to 255, or the shadow layers painted underneath would show through.
  b.fill = ImGui::GetColorU32(ImGuiCol_PopupBg) | IM_COL32_A_MASK;
  b.stroke = ImGui::GetColorU32(ImGuiCol_Border);
  b.shadow = true;
  return b;
}

window::Rect framed_box(const BoxStyle& style, const std::function<void()>& contents) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 top = ImGui::GetCursorScreenPos();
  float width = style.width > 0 ? style.width : ImGui::GetContentRegionAvail().x;
  float m = style.margin;

  // Contents on the upper channel; the frame, drawn once their height is known, below them.
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(top.x + m, top.y + m));
  ImGui::BeginGroup();
  // The wrap position is relative to the window: top.x 120 in a window at 100, width 300 and
  // margin 6 give 314. same_line_right reads it back.
  ImGui::PushTextWrapPos(top.x - ImGui::GetWindowPos().x + width - m);
  contents();
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  ImVec2 bottom(top.x + width, ImGui::GetItemRectMax().y + m);

  dl->ChannelsSetCurrent(0);
  if (style.shadow) {
    for (int i = 5; i >= 1; --i) {
      float g = static_cast<float>(i);
      dl->AddRectFilled(ImVec2(top.x - g + 1, top.y - g + 2), ImVec2(bottom.x + g - 1, bottom.y + g),
                        IM_COL32(0, 0, 0, 14 * (6 - i) / 15), style.radius + g);
    }
  }
  dl->AddRectFilled(top, bottom, style.fill, style.radius);
  dl->AddRect(top, bottom, style.stroke, style.radius);
  dl->ChannelsMerge();

  ImGui::SetCursorScreenPos(ImVec2(top.x, bottom.y));
  ImGui::Dummy(ImVec2(width, 0));
  return {{top.x, top.y}, {bottom.x, bottom.y}};
}

}  // namespace kavri::gui
