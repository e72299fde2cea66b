#include "kavri/window/fonts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kavri::window;

namespace {
// One atlas as the application builds it, without a renderer.
const std::u32string kSymbols = U"αβΩ─│┌";  // Greek and box drawing: outside the default ranges

struct Atlas {
  ImFontAtlas atlas;
  std::vector<ImWchar> ranges = glyph_ranges_with(kSymbols);
  ImFont* body = nullptr;
  ImFont* mono = nullptr;
  Atlas() {
    body = add_font(atlas, "sans-serif", 15, ranges.data());
    mono = add_font(atlas, "monospace", 15, ranges.data());
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    atlas.GetTexDataAsAlpha8(&px, &w, &h);
  }
};
}  // namespace

TEST(Fonts, BuiltInDejaVuIsTheTrueTypeFile) {
  auto data = builtin_dejavu_sans();
  ASSERT_GT(data.size(), 500000u);
  EXPECT_EQ(data[0], 0x00);
  EXPECT_EQ(data[1], 0x01);  // TrueType outlines: version 1.0
}

TEST(Fonts, EveryLetterOfTheNineLanguagesHasAGlyph) {
  Atlas a;
  ASSERT_NE(a.body, nullptr);
  ASSERT_NE(a.mono, nullptr);
  // Letters beyond ASCII that German, Spanish, French, Italian, Polish, Swedish, Ukrainian
  // and Russian texts use, with the punctuation of the interface texts.
  std::string sample =
      "äöüÄÖÜß ñÑáéíóúü¿¡ àâçéèêëîïôûùÿœæ«» àèéìòù ąćęłńóśźżĄĆĘŁŃÓŚŹŻ åäöÅÄÖ "
      "абвгґдеєжзиіїйклмнопрстуфхцчшщьюяАБВГҐДЕЄЖЗИІЇЙ ёъыэЁЪЫЭ "
      "—–…“”„‘’•·×€→✓⚠№⬆⬇";
  for (char32_t c : decode_utf8(sample)) {
    if (c == U' ') continue;
    EXPECT_TRUE(in_glyph_ranges(c)) << "U+" << std::hex << static_cast<unsigned>(c);
    EXPECT_TRUE(font_has_glyph(*a.body, c)) << "body U+" << std::hex << static_cast<unsigned>(c);
    EXPECT_TRUE(font_has_glyph(*a.mono, c)) << "mono U+" << std::hex << static_cast<unsigned>(c);
  }
}

TEST(Fonts, ExtraSymbolsJoinTheRangesAndGetGlyphs) {
  Atlas a;
  for (char32_t c : kSymbols) {
    EXPECT_FALSE(in_glyph_ranges(c)) << "U+" << std::hex << static_cast<unsigned>(c);
    EXPECT_TRUE(font_has_glyph(*a.body, c)) << "body U+" << std::hex << static_cast<unsigned>(c);
    EXPECT_TRUE(font_has_glyph(*a.mono, c)) << "mono U+" << std::hex << static_cast<unsigned>(c);
  }
}

TEST(Fonts, CodePointsOutsideTheRangesHaveNoGlyph) {
  Atlas a;
  EXPECT_FALSE(in_glyph_ranges(U'中'));
  EXPECT_FALSE(font_has_glyph(*a.body, U'Ա'));  // a letter not asked for (Armenian)
  EXPECT_FALSE(font_has_glyph(*a.body, U'中'));
  EXPECT_FALSE(font_has_glyph(*a.body, U'\U0001F600'));
}

TEST(Fonts, Utf8DecodingReplacesBrokenBytes) {
  EXPECT_EQ(decode_utf8("aé€"), U"aé€");
  EXPECT_EQ(decode_utf8("a\xC3"), U"a\uFFFD");
  EXPECT_EQ(decode_utf8("\xFF" "b"), U"\uFFFD" "b");
}
