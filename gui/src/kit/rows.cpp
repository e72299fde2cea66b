/*
 * Places list and form widgets, partly through ImGui's own layout and partly at computed screen
 * positions. The positioned helpers work from the rectangle of the last item, so an item must be
 * submitted before its edge is read. A RowCursor is built at the row's top left, places items from
 * left to right, and is closed with end, which sets the cursor for the next row.
 */
#include "kit/rows.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "kavri/window/peer_text.hpp"
#include "kavri/window/record.hpp"
#include "kit/common_widgets.hpp"
#include "kit/framed_box.hpp"
#include "kit/setting_widgets.hpp"
#include "kit/theme.hpp"
#include "kit/widgets.hpp"

namespace kavri::gui {

namespace {
ImVec4 vec4(Rgb c, float a = 1) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, a); }
}  // namespace

void row_label(std::string_view text) {
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  window::note_last_item(window::ItemKind::Text, text);
}
void row_weak(std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  row_label(text);
  ImGui::PopStyleColor();
}
void row_coloured(Rgb c, std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(c));
  row_label(text);
  ImGui::PopStyleColor();
}

void coloured_label(Rgb c, std::string_view text) { coloured_line(text, c.r, c.g, c.b); }

void text_at(std::string_view text, ImU32 colour, float top) {
  ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, top));
  // The Dummy reserves the space and becomes the item that is noted; the text is painted over it
  // through the draw list, which applies no baseline shift and no wrapping.
  ImGui::Dummy(size);
  ImGui::GetWindowDrawList()->AddText(ImGui::GetItemRectMin(), colour, text.data(), text.data() + text.size());
  window::note_last_item(window::ItemKind::Text, text);
}
void text_beside(std::string_view text, ImU32 colour) {
  // Read before text_at replaces the last item. An item at y 100 and 30 high, with a 14 high text
  // line, puts the text at 108.
  float top = ImGui::GetItemRectMin().y, h = ImGui::GetItemRectSize().y;
  ImGui::SameLine();
  text_at(text, colour, top + (h - ImGui::GetTextLineHeight()) / 2);
}

// `x` is initialised from `start`, so `start` must stay declared before it in the struct.
RowCursor::RowCursor(float height) : start(ImGui::GetCursorScreenPos()), x(start.x), h(height) {}
// Call only after the item is submitted: the next one starts at its right edge plus the style's
// spacing.
void RowCursor::advance() { x = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x; }
void RowCursor::text(std::string_view t, ImU32 colour, float gap) {
  ImGui::SetCursorScreenPos(ImVec2(x + gap, start.y));
  text_at(t, colour, start.y + (h - ImGui::GetTextLineHeight()) / 2);
  advance();
}
void RowCursor::spin() {
  // Centres by the taller of the 14 point spinner and a text line: in a row 30 high with an 18
  // high line it starts 6 down.
  ImGui::SetCursorScreenPos(ImVec2(x, start.y + (h - std::max(14.0f, ImGui::GetTextLineHeight())) / 2));
  spinner(14);
  advance();
}
bool RowCursor::btn(const std::string& label, std::string_view id, bool enabled) {
  ImGui::SetCursorScreenPos(ImVec2(x, start.y));
  bool c = button(label, id, enabled);
  advance();
  return c;
}
// Counted from the row's top, whatever the items' heights: start.y 200 and row_h 34 put the next
// row at 234.
void RowCursor::end(float row_h) { ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + row_h)); }

std::string row_name(std::string_view name, float x, float keep, float share) {
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  // With right 500, x 100, keep 80 and share 0.5 the name gets 160. The floor of 40 wins on a
  // crowded row, and the name may then run into the `keep` space.
  const float room = std::max((right - x - keep) * share, 40.0f);
  return window::elide_to_width(window::one_line_text(name, ImGui::GetFont(), 300), *ImGui::GetFont(),
                                ImGui::GetFontSize(), room);
}

void hover_line(const std::string& text) {
  if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
  ImGui::BeginTooltip();
  ImGui::TextUnformatted(text.c_str());
  window::note_last_item(window::ItemKind::Text, text);
  ImGui::EndTooltip();
}

bool sized_button(const std::string& text, std::string_view id, ImVec2 min, bool enabled) {
  std::string l = text + "##" + std::string(id);
  ImVec2 t = ImGui::CalcTextSize(text.c_str());
  const ImGuiStyle& st = ImGui::GetStyle();
  // `min` is only a floor: text 90 wide with padding 4 makes a button 98 wide even when min.x is
  // 80.
  ImVec2 size(std::max(min.x, t.x + st.FramePadding.x * 2), std::max(min.y, t.y + st.FramePadding.y * 2));
  if (!enabled) ImGui::BeginDisabled();
  bool clicked = ImGui::Button(l.c_str(), size);
  if (!enabled) ImGui::EndDisabled();
  window::note_last_item(window::ItemKind::Button, l, enabled);
  return clicked && enabled;
}

void card(float margin, const std::function<void()>& body) { framed_box(card_box_style(margin), body); }

void same_line_right(float width) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  // Inside a framed_box the wrap position is the box's inner right edge; with none set, the
  // window's content edge is used.
  float right = w->DC.TextWrapPos > 0 ? w->DC.TextWrapPos : ImGui::GetWindowContentRegionMax().x;
  ImGui::SameLine();
  // The cursor is read after SameLine, so on a full row the item follows the previous one instead
  // of covering it.
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - width));
}
float button_width(const std::string& t) {
  return std::max(ImGui::CalcTextSize(t.c_str()).x + ImGui::GetStyle().FramePadding.x * 2, kMinWidgetWidth);
}

void text_at_size(ImDrawList* dl, float size, ImVec2 centre, ImU32 col, const std::string& t) {
  ImFont* f = text_styles().body ? text_styles().body : ImGui::GetFont();
  // Measured with the same font and size it is drawn with, or it would not be centred. This paints
  // only: no item, no cursor move, no note.
  ImVec2 ts = f->CalcTextSizeA(size, FLT_MAX, 0, t.c_str());
  dl->AddText(f, size, ImVec2(centre.x - ts.x / 2, centre.y - ts.y / 2), col, t.c_str());
}

void dashed_rect(ImDrawList* dl, ImVec2 a, ImVec2 b, ImU32 col) {
  auto dash_line = [&](ImVec2 p, ImVec2 q) {
    float len = std::hypot(q.x - p.x, q.y - p.y);
    ImVec2 d((q.x - p.x) / len, (q.y - p.y) / len);
    // Dashes of 6 with gaps of 5: a side of 25 gets 0 to 6, 11 to 17 and a cut one from 22 to 25.
    // A side of length 0 draws nothing, as the loop never starts.
    for (float s = 0; s < len; s += 11) {
      float e = std::min(s + 6, len);
      dl->AddLine(ImVec2(p.x + d.x * s, p.y + d.y * s), ImVec2(p.x + d.x * e, p.y + d.y * e), col, 1.4f);
    }
  };
  // The sides run end to end around the rectangle, so each corner starts a fresh dash.
  dash_line(a, ImVec2(b.x, a.y));
  dash_line(ImVec2(b.x, a.y), b);
  dash_line(b, ImVec2(a.x, b.y));
  dash_line(ImVec2(a.x, b.y), a);
}

}  // namespace kavri::gui
