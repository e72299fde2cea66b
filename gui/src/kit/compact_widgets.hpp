// The compact widgets of dense pages (the contacts list and chat): a text line in a given colour,
// font and wrap, small buttons, menu entries, a small turning arc, a framed group, and the colour
// and width helpers they are laid out with. Each item is noted in the draw record.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

namespace kavri::gui {

// The text colour halfway to the window background, and a style colour scaled by `k`.
ImU32 weak_text_colour();
ImU32 scaled_colour(ImGuiCol col, float k);
// The small text style's font, else the current one.
ImFont* small_font();

// A line of text, never read as markup, in `colour` and `font` when given, wrapped at window
// x `wrap` when that is not negative, at `points` (the font scaled) when that is positive.
void text_line(std::string_view t, std::optional<ImU32> colour = std::nullopt, ImFont* font = nullptr, float wrap = -1,
               float points = 0);
// A small push-button; true on the frame it was clicked while enabled.
bool small_button(std::string_view label, std::string_view id, bool enabled = true);
// A button of `size` showing the copy mark (two overlapping sheets painted in the text colour:
// the fonts have no clipboard glyph, and a stand-in square reads as a missing one), noted as a
// Button labelled `note`; true on the frame it was clicked.
bool copy_mark_button(std::string_view note, std::string_view id, ImVec2 size);
// A button inside a menu: a full-width selectable that closes the menu (noted as a Button).
bool menu_entry(std::string_view label, std::string_view id, std::optional<ImU32> colour = std::nullopt);
// A turning arc of `radius` in the weak text colour, on the text line; it turns with the frames.
void arc_spinner(float radius = 7);
// The arc and `label` beside it in the weak colour.
void loading_row(const std::string& label);
// `body` inside a rounded frame on the frame background, the width of the region.
void frame_group(const std::function<void()>& body);
// Right-aligns the next widgets of total width `w` on the current line.
void align_right(float w);
// The width of a button showing `label` with 8 points to spare.
float padded_button_width(const std::string& label);

}  // namespace kavri::gui
