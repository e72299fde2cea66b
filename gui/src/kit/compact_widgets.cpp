/*
 * Small ImGui widgets that push any style they need, submit one item, pop in reverse and then note
 * that item in the draw record. The note has to come straight after the item, because it applies
 * to whatever ImGui submitted last. Marks and frames are painted straight onto the window's draw
 * list around items already placed, so they take no input of their own.
 */
#include "kit/compact_widgets.hpp"

#include <algorithm>

#include <imgui_internal.h>

#include "kavri/window/record.hpp"
#include "kit/widgets.hpp"

namespace kavri::gui {

ImU32 weak_text_colour() {
  ImVec4 t = ImGui::GetStyleColorVec4(ImGuiCol_Text), b = ImGui::GetStyleColorVec4(ImGuiCol_WindowBg);
  // Averages each colour channel but keeps the text's alpha: text at 1.0 on a background at 0.2
  // gives 0.6.
  return ImGui::ColorConvertFloat4ToU32(ImVec4((t.x + b.x) / 2, (t.y + b.y) / 2, (t.z + b.z) / 2, t.w));
}

// `k` scales alpha along with the colour, so 0.5 makes an opaque colour both darker and half
// transparent.
ImU32 scaled_colour(ImGuiCol col, float k) {
  ImVec4 c = ImGui::GetStyleColorVec4(col);
  return ImGui::ColorConvertFloat4ToU32(ImVec4(c.x * k, c.y * k, c.z * k, c.w * k));
}

ImFont* small_font() { return text_styles().small ? text_styles().small : ImGui::GetFont(); }

void text_line(std::string_view t, std::optional<ImU32> colour, ImFont* font, float wrap, float points) {
  if (font) ImGui::PushFont(font);
  float scale = 1;
  // Read after the font push, so the ratio is to the font that draws the text: 12 points on a 16
  // point font gives 0.75.
  if (points > 0 && ImGui::GetFontSize() > 0) scale = points / ImGui::GetFontSize();
  if (scale != 1) ImGui::SetWindowFontScale(scale);
  if (colour) ImGui::PushStyleColor(ImGuiCol_Text, *colour);
  // Zero counts as a wrap position and makes ImGui wrap at the window's content edge; a negative
  // value leaves the caller's wrap setting in force.
  if (wrap >= 0) ImGui::PushTextWrapPos(wrap);
  ImGui::TextUnformatted(t.data(), t.data() + t.size());
  if (wrap >= 0) ImGui::PopTextWrapPos();
  if (colour) ImGui::PopStyleColor();
  if (scale != 1) ImGui::SetWindowFontScale(1);
  if (font) ImGui::PopFont();
  window::note_last_item(window::ItemKind::Text, t);
}

bool small_button(std::string_view label, std::string_view id, bool enabled) {
  std::string l = std::string(label) + "##" + std::string(id);
  if (!enabled) ImGui::BeginDisabled();
  bool c = ImGui::SmallButton(l.c_str());
  if (!enabled) ImGui::EndDisabled();
  window::note_last_item(window::ItemKind::Button, l, enabled);
  return c && enabled;
}

bool copy_mark_button(std::string_view note, std::string_view id, ImVec2 size) {
  const std::string l = "##" + std::string(id);
  const bool clicked = ImGui::Button(l.c_str(), size);
  // There is no enabled parameter here, so a surrounding BeginDisabled is read back from the
  // item's flags.
  window::note_last_item(window::ItemKind::Button, note, !(ImGui::GetItemFlags() & ImGuiItemFlags_Disabled));
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImU32 col = ImGui::GetColorU32(ImGuiCol_Text);
  const ImVec2 c((a.x + b.x) / 2, (a.y + b.y) / 2);
  dl->AddRect(ImVec2(c.x - 6, c.y - 7), ImVec2(c.x + 3, c.y + 4), col, 1.5f, 0, 1.3f);
  // Painted between the two outlines to hide the part of the back sheet that lies under the front
  // one. The offsets are fixed, so the mark needs 12 by 14 whatever `size` is.
  dl->AddRectFilled(ImVec2(c.x - 3, c.y - 4), ImVec2(c.x + 6, c.y + 7), ImGui::GetColorU32(ImGuiCol_Button), 1.5f);
  dl->AddRect(ImVec2(c.x - 3, c.y - 4), ImVec2(c.x + 6, c.y + 7), col, 1.5f, 0, 1.3f);
  return clicked;
}

bool menu_entry(std::string_view label, std::string_view id, std::optional<ImU32> colour) {
  std::string l = std::string(label) + "##" + std::string(id);
  if (colour) ImGui::PushStyleColor(ImGuiCol_Text, *colour);
  bool c = ImGui::Selectable(l.c_str());
  if (colour) ImGui::PopStyleColor();
  window::note_last_item(window::ItemKind::Button, l);
  return c;
}

void arc_spinner(float radius) {
  ImVec2 p = ImGui::GetCursorScreenPos();
  float h = ImGui::GetTextLineHeight();
  ImGui::Dummy(ImVec2(radius * 2 + 2, h));
  ImVec2 c(p.x + radius + 1, p.y + h / 2);
  // Six radians a second is about one turn a second; the arc spans 4.4 radians, roughly 250
  // degrees, which leaves the gap that makes the turning visible.
  float a = static_cast<float>(ImGui::GetTime()) * 6.0f;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PathArcTo(c, radius, a, a + 4.4f, 16);
  dl->PathStroke(weak_text_colour(), 0, 2.0f);
}

void loading_row(const std::string& label) {
  arc_spinner();
  ImGui::SameLine();
  text_line(label, weak_text_colour());
}


void frame_group(const std::function<void()>& body) {
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(6, 6));
  ImGui::BeginGroup();
  ImVec2 p0 = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // ImGui does not support nested splits of one draw list, so `body` must not call frame_group or
  // framed_box in this same window.
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(p0.x + 6, p0.y + 6));
  ImGui::BeginGroup();
  body();
  ImGui::EndGroup();
  ImVec2 p1 = ImGui::GetItemRectMax();
  // Ending the inner group put the cursor back at p0.x, so adding the available width gives the
  // region's right edge.
  float right = p0.x + ImGui::GetContentRegionAvail().x;
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(p0, ImVec2(right, p1.y + 6), ImGui::GetColorU32(ImGuiCol_FrameBg), ImGui::GetStyle().ChildRounding + 4);
  dl->AddRect(p0, ImVec2(right, p1.y + 6), ImGui::GetColorU32(ImGuiCol_Border), ImGui::GetStyle().ChildRounding + 4);
  dl->ChannelsMerge();
  ImGui::SetCursorScreenPos(ImVec2(p0.x, p1.y + 6));
  // An empty item as wide as the frame makes the outer group cover the whole frame, not just the
  // contents.
  ImGui::Dummy(ImVec2(right - p0.x, 0));
  ImGui::EndGroup();
  ImGui::PopStyleVar();
}


void align_right(float w) {
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - w));
}

// The whole string is measured, including any "##id" part, so pass only the visible text.
float padded_button_width(const std::string& label) {
  return ImGui::CalcTextSize(label.c_str()).x + ImGui::GetStyle().FramePadding.x * 2 + 8;
}

}  // namespace kavri::gui
