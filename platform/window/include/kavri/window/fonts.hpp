// Fonts: system families found through fontconfig, with DejaVu Sans (built into the
// program) merged in as the last fallback, over one set of code-point ranges that covers
// Latin with its extensions (Polish, Swedish, the Western languages), Cyrillic (Ukrainian,
// Russian) and the punctuation and symbols the interface texts use. The atlas is built
// once, when the renderer first uploads it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace kavri::window {

// Zero-terminated pairs of first and last code point, as ImGui takes them: the alphabets
// and punctuation every text may hold (user names, file names, chat).
std::span<const ImWchar> glyph_ranges();
bool in_glyph_ranges(char32_t c);
// Those ranges plus the given code points (the characters of the interface texts);
// code points above U+FFFF are left out. Keep the result alive as long as the atlas.
std::vector<ImWchar> glyph_ranges_with(std::span<const char32_t> extra);

// The file fontconfig chooses for a family name ("sans-serif", "monospace"); none when
// fontconfig has nothing.
std::optional<std::string> find_font_file(std::string_view family);

// The built-in DejaVu Sans TrueType data.
std::span<const unsigned char> builtin_dejavu_sans();

// Adds a font of `pixels` height to `atlas`: the family's file when fontconfig finds one
// other than DejaVu Sans, with the built-in DejaVu Sans merged in for every glyph the
// family lacks (the built-in font alone otherwise), and Symbola, when installed, for the
// symbols DejaVu Sans lacks. `ranges` defaults to glyph_ranges(). Never fails. Code points above U+FFFF (emoji) are outside
// the atlas: this ImGui build keeps 16-bit characters.
ImFont* add_font(ImFontAtlas& atlas, std::string_view family, float pixels, const ImWchar* ranges = nullptr);

// True when `font` has a glyph of its own for `c` (not the fallback box).
bool font_has_glyph(const ImFont& font, char32_t c);

// Decodes UTF-8 into code points; invalid bytes become U+FFFD.
std::u32string decode_utf8(std::string_view text);

}  // namespace kavri::window
