/*
 * Turns arbitrary text into text ImGui can draw, and measures, shortens, wraps and draws it.
 * settle does the cleaning: it repairs bad UTF-8, composes accents, drops what has no visible form
 * and limits the length. The wrapping code describes lines as byte offsets, so draw_lines must get
 * the same text, font and size that wrap_lines measured. wrapped_text joins wrapping, layout and
 * drawing for the current ImGui window, but takes its text as it stands, without settling it.
 */
#include "kavri/window/peer_text.hpp"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>

#include <kavri/runtime/text.hpp>

#include "kavri/window/fonts.hpp"

namespace kavri::window {

namespace {

// Combining marks kept in one run, which bounds how tall a stack over one letter can grow.
constexpr int kMaxMarks = 3;
// Bytes handed to the renderer in one call: at most four vertices each, far below 65,536.
constexpr std::size_t kPieceBytes = 2048;
constexpr std::string_view kEllipsis = "…";

// `text` in UTF-16, each ill-formed UTF-8 sequence as U+FFFD, then composed (NFC).
std::u16string composed_utf16(std::string_view text) {
  std::u16string raw;
  // ICU takes lengths as int32_t; with this cap even the output buffer below, half as large again,
  // still fits one.
  if (text.size() > static_cast<std::size_t>(INT32_MAX / 2)) text = text.substr(0, INT32_MAX / 2);
  // UTF-16 never needs more units than the UTF-8 has bytes, so the conversion cannot run out of
  // room.
  raw.resize(text.size() + 1);
  UErrorCode st = U_ZERO_ERROR;
  int32_t n = 0;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(raw.data()), static_cast<int32_t>(raw.size()), &n, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &st);
  if (U_FAILURE(st)) return {};
  raw.resize(static_cast<std::size_t>(n));
  st = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&st);
  if (U_FAILURE(st) || !nfc) return raw;
  std::u16string out(raw.size() + raw.size() / 2 + 16, u'\0');
  // The first size is a guess. On overflow ICU returns the length it needs, and the second pass
  // uses that; if composing still fails, the uncomposed text is returned rather than nothing.
  for (int attempt = 0; attempt < 2; ++attempt) {
    st = U_ZERO_ERROR;
    int32_t m = unorm2_normalize(nfc, reinterpret_cast<const UChar*>(raw.data()), static_cast<int32_t>(raw.size()),
                                 reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &st);
    if (st == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(m) + 1, u'\0');
      continue;
    }
    if (U_FAILURE(st)) return raw;
    out.resize(static_cast<std::size_t>(m));
    return out;
  }
  return raw;
}

// Without a font, the glyph ranges the fonts are loaded with stand in for its real glyphs.
bool has_glyph(const ImFont* font, char32_t c) { return font ? font_has_glyph(*font, c) : in_glyph_ranges(c); }

// Printable ASCII (and, on several lines, line feeds and tabs) needs no settling.
bool plain_ascii(std::string_view text, bool one_line) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F) continue;
    if (!one_line && (c == '\n' || c == '\t')) continue;
    return false;
  }
  return true;
}

std::string settle(std::string_view text, const ImFont* font, std::size_t max_chars, bool one_line) {
  if (plain_ascii(text, one_line)) {
    // Each byte is one character here, so the byte count can be held against max_chars; zero means
    // no limit.
    if (max_chars == 0 || text.size() <= max_chars) return std::string(text);
    return std::string(text.substr(0, max_chars)) + std::string(kEllipsis);
  }
  // Past the characters kept nothing is read (a character takes at most four bytes; marks
  // that composition folds leave some room).
  if (max_chars != 0 && text.size() > 4 * max_chars + 64) {
    // With max_chars 100, a text longer than 464 bytes is cut at 464 or up to a few bytes earlier.
    std::size_t cut = 4 * max_chars + 64;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // on a character
    text = text.substr(0, cut);
  }
  const std::u16string u = composed_utf16(text);
  std::string out;
  out.reserve(text.size());
  const char32_t line_break = one_line ? U' ' : U'\n';
  int marks = 0;
  std::size_t chars = 0;
  const auto length = static_cast<int32_t>(u.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    // This moves i past the character, so every `continue` below still makes progress.
    U16_NEXT(u.data(), i, length, c);
    if (U_IS_SURROGATE(c)) c = 0xFFFD;
    char32_t emit = static_cast<char32_t>(c);
    if (c == '\r') {
      if (i < length && u[static_cast<std::size_t>(i)] == u'\n') continue;  // CR LF: one break
      emit = line_break;
    } else if (c == '\n' || c == 0x85 || c == 0x2028 || c == 0x2029) {
      emit = line_break;
    } else if (c == '\t') {
      emit = one_line ? U' ' : U'\t';
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      continue;  // other control characters: nothing to draw
    } else {
      const auto type = static_cast<UCharCategory>(u_charType(c));
      const bool mark = type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK;
      if (mark) {
        // Marks past the limit or without a glyph vanish, and the base letter stays: a letter with
        // five drawable marks keeps the first three.
        if (marks >= kMaxMarks || !has_glyph(font, emit)) continue;
        ++marks;
      } else if (type == U_FORMAT_CHAR && !has_glyph(font, emit)) {
        // Skipping here leaves `marks` untouched, so marks on both sides of a dropped joiner count
        // as one run.
        continue;  // zero-width joiners, direction marks: drawn as nothing, never as a box
      }
      if (!mark) marks = 0;
    }
    // Breaks and tabs do not pass through the branch that resets the count, so it is reset here.
    if (emit == U'\n' || emit == U' ' || emit == U'\t') marks = 0;
    // Tested only when another character is about to be added, so a text of exactly max_chars gets
    // no ellipsis. With a limit of 3, "äbc" stays whole and "äbcd" becomes "äbc…", one character
    // over the limit.
    if (max_chars != 0 && chars == max_chars) {
      out += kEllipsis;
      break;
    }
    runtime::append_utf8(out, emit);
    ++chars;
  }
  return out;
}

std::size_t char_len(std::string_view s, std::size_t i) {
  char32_t cp = 0;
  // A decode length of 0 counts as one byte, so loops that step by this result always advance.
  std::size_t n = runtime::decode_utf8(s, i, cp);
  return n == 0 ? 1 : n;
}

float text_width(const ImFont& font, float size, const char* b, const char* e) {
  return font.CalcTextSizeA(size, FLT_MAX, 0.0f, b, e).x;
}

}  // namespace

std::string drawable_text(std::string_view text, const ImFont* font, std::size_t max_chars) {
  return settle(text, font, max_chars, false);
}

std::string one_line_text(std::string_view text, const ImFont* font, std::size_t max_chars) {
  return settle(text, font, max_chars, true);
}

// Keeps the longest start that leaves room for the ellipsis. If every character and the ellipsis
// are 10 wide, a width of 45 leaves 35, so "abcdef" becomes "abc…". When not even the ellipsis
// fits, it is returned alone and is wider than asked.
std::string elide_to_width(std::string_view text, const ImFont& font, float size, float width) {
  const char* b = text.data();
  if (text_width(font, size, b, b + text.size()) <= width) return std::string(text);
  const float room = width - text_width(font, size, kEllipsis.data(), kEllipsis.data() + kEllipsis.size());
  float used = 0;
  std::size_t keep = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = char_len(text, i);
    used += text_width(font, size, b + i, b + i + n);
    if (used > room) break;
    i += n;
    keep = i;
  }
  while (keep > 0 && (text[keep - 1] == ' ' || text[keep - 1] == '\t')) --keep;
  return std::string(text.substr(0, keep)) + std::string(kEllipsis);
}

// Takes characters in turn from the start and the end until the next one does not fit. With
// everything 10 wide and a width of 60, "abcdefgh" has room for five and becomes "abc…gh".
std::string elide_middle_to_width(std::string_view text, const ImFont& font, float size, float width) {
  const char* b = text.data();
  if (text_width(font, size, b, b + text.size()) <= width) return std::string(text);
  const float room = width - text_width(font, size, kEllipsis.data(), kEllipsis.data() + kEllipsis.size());
  // Character starts, to walk from either end.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); i += char_len(text, i)) starts.push_back(i);
  // The end of the text as a last entry gives the final character an end offset and lets `tail`
  // begin with nothing kept.
  starts.push_back(text.size());
  std::size_t head = 0;                  // characters kept at the start
  std::size_t tail = starts.size() - 1;  // index of the first character kept at the end
  float used = 0;
  bool from_start = true;
  while (head < tail) {
    const std::size_t at = from_start ? head : tail - 1;
    const float w = text_width(font, size, b + starts[at], b + starts[at + 1]);
    if (used + w > room) break;
    used += w;
    if (from_start) ++head; else --tail;
    from_start = !from_start;
  }
  return std::string(text.substr(0, starts[head])) + std::string(kEllipsis) + std::string(text.substr(starts[tail]));
}

// Each line feed ends a line, and an empty stretch still yields one: "a\n" gives two lines and an
// empty text gives one. A wrap_width of zero or less breaks at line feeds only.
std::vector<TextLine> wrap_lines(std::string_view text, const ImFont& font, float size, float wrap_width) {
  std::vector<TextLine> out;
  const char* d = text.data();
  // The word wrap call takes a factor relative to the font's own size, not a size in pixels.
  const float scale = size / font.FontSize;
  auto push = [&](std::size_t b, std::size_t e) {
    // Trailing blanks stay in the line's range but do not count in its width.
    std::size_t t = e;
    while (t > b && (d[t - 1] == ' ' || d[t - 1] == '\t')) --t;
    out.push_back(TextLine{b, e, text_width(font, size, d + b, d + t)});
  };
  std::size_t pos = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t para_end = nl == std::string_view::npos ? text.size() : nl;
    std::size_t s = pos;
    if (s == para_end) push(s, s);
    while (s < para_end) {
      std::size_t e = para_end;
      if (wrap_width > 0) e = static_cast<std::size_t>(font.CalcWordWrapPositionA(scale, d + s, d + para_end, wrap_width) - d);
      // At least one character is taken even when none fits the width, or the loop would never
      // end.
      if (e <= s) e = std::min(para_end, s + char_len(text, s));
      push(s, e);
      s = e;
      // A wrap swallows the blanks where it falls.
      while (s < para_end && (d[s] == ' ' || d[s] == '\t')) ++s;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

ImVec2 lines_size(const std::vector<TextLine>& lines, float size) {
  float w = 0;
  for (const auto& l : lines) w = std::max(w, l.width);
  // Every line is exactly `size` high; draw_lines spaces them the same way, so the two must change
  // together.
  return ImVec2(w, size * static_cast<float>(lines.size()));
}

void draw_lines(ImDrawList& dl, const ImFont& font, float size, ImVec2 top_left, ImU32 colour, std::string_view text,
                const std::vector<TextLine>& lines) {
  if (lines.empty() || size <= 0) return;
  const ImVec2 cmin = dl.GetClipRectMin(), cmax = dl.GetClipRectMax();
  const float n = static_cast<float>(lines.size());
  const float first = std::clamp(std::floor((cmin.y - top_left.y) / size), 0.0f, n);
  const float last = std::clamp(std::ceil((cmax.y - top_left.y) / size), 0.0f, n);
  const char* d = text.data();
  for (auto i = static_cast<std::size_t>(first); i < static_cast<std::size_t>(last); ++i) {
    const TextLine& l = lines[i];
    float x = top_left.x;
    const float y = top_left.y + size * static_cast<float>(i);
    // Pieces that would start beyond the right edge of the clip are not submitted, so a very long
    // line costs little.
    for (std::size_t s = l.begin; s < l.end && x <= cmax.x;) {
      std::size_t e = std::min(l.end, s + kPieceBytes);
      // Pieces end on a character: back up over continuation bytes.
      while (e < l.end && e > s + 1 && (static_cast<unsigned char>(d[e]) & 0xC0) == 0x80) --e;
      dl.AddText(&font, size, ImVec2(x, y), colour, d + s, d + e);
      // The next piece starts where this one's measured width ends.
      x += text_width(font, size, d + s, d + e);
      s = e;
    }
  }
}

void wrapped_text(std::string_view text, float wrap_width) {
  ImFont* font = ImGui::GetFont();
  const float size = ImGui::GetFontSize();
  // At least 1, because zero would turn wrapping off in wrap_lines.
  if (wrap_width <= 0) wrap_width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  // Read before Dummy, which reserves the space and moves the cursor on; the visibility test then
  // refers to that reserved item.
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const auto lines = wrap_lines(text, *font, size, wrap_width);
  ImGui::Dummy(lines_size(lines, size));
  if (ImGui::IsItemVisible())
    draw_lines(*ImGui::GetWindowDrawList(), *font, size, pos, ImGui::GetColorU32(ImGuiCol_Text), text, lines);
}

}  // namespace kavri::window
