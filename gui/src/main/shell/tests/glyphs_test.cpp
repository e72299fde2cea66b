// Every character of every translation catalog has a glyph of its own in every text style.
#include <gtest/gtest.h>
#include <imgui.h>

#include <set>

#include "i18n/i18n.hpp"
#include "kavri/window/fonts.hpp"
#include "main/shell/widgets.hpp"

using namespace kavri;

TEST(Glyphs, EveryCatalogCharacterHasAGlyphInEveryTextStyle) {
  ImGuiContext* ctx = ImGui::CreateContext();
  const auto& st = gui::install_text_styles(*ImGui::GetIO().Fonts, 1.0f);
  unsigned char* px = nullptr;
  int w = 0, h = 0;
  ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&px, &w, &h);
  std::set<char32_t> points;
  for (const auto& lang : gui::language_table())
    if (const auto* cat = gui::catalogs().catalog(lang.code))
      for (const auto& [key, text] : *cat)
        for (char32_t c : window::decode_utf8(text))
          if (c != U'\n') points.insert(c);
  ASSERT_GT(points.size(), 150u);  // the nine languages hold Latin and Cyrillic letters
  // Code points above U+FFFF (emoji) cannot enter this ImGui build's atlas (16-bit
  // characters): the catalogs hold none.
  for (char32_t c : points) {
    for (ImFont* f : {st.small, st.body, st.heading, st.title, st.monospace})
      EXPECT_TRUE(window::font_has_glyph(*f, c)) << "U+" << std::hex << static_cast<unsigned>(c);
  }
  ImGui::DestroyContext(ctx);
}
