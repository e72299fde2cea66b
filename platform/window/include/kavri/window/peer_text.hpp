// Text that others wrote (a contact's message, an offered file name, a server's error) made
// safe to draw, whatever its length and bytes. The renderer indexes vertices with 16 bits and
// ImGui hands a text to it whole, four vertices a glyph, glyphs above the window included:
// a wrapped text of some 16,000 glyphs aborts the window. Here a wrapped text is broken into
// its lines once and only the lines inside the clip rectangle are drawn, each in pieces of a
// bounded size. Line breaks, control characters and combining marks are settled first, so a
// text meant for one line stays on it and no mark the font lacks is drawn as a box.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace kavri::window {

// The text composed (NFC, so a letter and its accent become one character where Unicode has
// one), each byte that is not UTF-8 shown as U+FFFD, every line break (CR LF, CR, LF, NEL,
// U+2028, U+2029) as one "\n", tabs kept, other control characters left out, and combining
// marks kept only where `font` has their glyph (with no font: where the glyph ranges hold
// them), at most three on one character. At most `max_chars` characters are kept (0: all),
// "…" standing for the rest.
std::string drawable_text(std::string_view text, const ImFont* font, std::size_t max_chars = 0);
// The same on one line: each line break and tab becomes a space.
std::string one_line_text(std::string_view text, const ImFont* font, std::size_t max_chars = 0);

// `text` (one line) as it fits `width` points at `size`: whole when it fits, else cut at a
// character and ended with "…".
std::string elide_to_width(std::string_view text, const ImFont& font, float size, float width);
// The same, cut in the middle: its start and its end kept, "…" between, so both ends of a long
// name stay readable.
std::string elide_middle_to_width(std::string_view text, const ImFont& font, float size, float width);

// One line of a wrapped text: bytes [begin, end) of it and its width.
struct TextLine {
  std::size_t begin = 0;
  std::size_t end = 0;
  float width = 0;
};
// `text` broken into lines at "\n" and, within `wrap_width` (<= 0: no wrapping), between
// words as ImGui wraps; a word wider than the line is cut. An empty text is one empty line.
std::vector<TextLine> wrap_lines(std::string_view text, const ImFont& font, float size, float wrap_width);
// The size the lines take: the widest line, and one line height (`size`) each.
ImVec2 lines_size(const std::vector<TextLine>& lines, float size);
// Draws the lines from `top_left` down, only those that meet the draw list's clip rectangle.
void draw_lines(ImDrawList& dl, const ImFont& font, float size, ImVec2 top_left, ImU32 colour, std::string_view text,
                const std::vector<TextLine>& lines);

// At the cursor, in the current font and text colour: `text` wrapped at `wrap_width` points
// (<= 0: to the window's content edge) as one item of the text's whole size, of which only
// the lines in sight are drawn. `text` should already be drawable_text.
void wrapped_text(std::string_view text, float wrap_width);

}  // namespace kavri::window
