// The row widgets the pages lay out lists, headers and forms with: one-line texts (that never
// wrap inside a horizontal row), texts placed beside taller widgets, rows of fixed height for
// the list clipper, sized buttons, cards, one-piece links and the painted drop-zone frame.
// Each notes its item in the draw record, as every kit widget does.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "kit/widget_rules.hpp"

namespace kavri::gui {

// A label that stays on one line (inside a horizontal row); in the weak text colour; in `c`.
void row_label(std::string_view text);
void row_weak(std::string_view text);
void row_coloured(Rgb c, std::string_view text);

// A label wrapped at the window's edge, in `c`.
void coloured_label(Rgb c, std::string_view text);

// A one-line text whose top is at screen y `top`, beside taller widgets of the same row (ImGui
// would otherwise move it by the row's text baseline).
void text_at(std::string_view text, ImU32 colour, float top);
// The same, centred on the height of the item drawn just before it on this row.
void text_beside(std::string_view text, ImU32 colour);

// One row of a list of fixed height: items laid out left to right, texts centred on the
// row's height, so the list clipper can skip rows by their known height.
struct RowCursor {
  ImVec2 start;
  float x;
  float h;
  explicit RowCursor(float height);
  void advance();
  void text(std::string_view t, ImU32 colour, float gap = 0);
  void spin();
  bool btn(const std::string& label, std::string_view id, bool enabled = true);
  void end(float row_h);
};

// A file name of a list row, on one line and cut with … so that `keep` points of the row stay
// free after it (what follows it on the row); at most `share` of the room left. `x` is where it
// starts on the screen.
std::string row_name(std::string_view name, float x, float keep, float share = 1.0f);

// A tooltip of one line on the last item (shown also while it is disabled).
void hover_line(const std::string& text);

// A push-button at least `min` in size; `id` keeps two with the same text apart. True on the
// frame it was clicked while enabled.
bool sized_button(const std::string& text, std::string_view id, ImVec2 min, bool enabled);
// The framed card of `margin` around what `body` draws.
void card(float margin, const std::function<void()>& body);

// Puts the next item of this row at the right edge of the enclosing card (its text wrap
// position) or of the window.
void same_line_right(float width);
// The width of a button showing `t`.
float button_width(const std::string& t);

// Text of `size` pixels centred on `centre`, in the body face; a dashed rectangle.
void text_at_size(ImDrawList* dl, float size, ImVec2 centre, ImU32 col, const std::string& t);
void dashed_rect(ImDrawList* dl, ImVec2 a, ImVec2 b, ImU32 col);

}  // namespace kavri::gui
