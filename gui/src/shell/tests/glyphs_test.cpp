// Every character of every translation catalog has a glyph of its own in every text style.
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <set>
#include <string>

#include "i18n/i18n.hpp"
#include "kavri/window/fonts.hpp"
#include "kit/widgets.hpp"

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

// Texts drawn into boxes of a fixed width (table column headers, the hint inside a narrow
// text field) fit their box in every language, with a few points to spare before the next
// column; a box whose English text is itself wider than the box allows no more than that.
TEST(TextFit, FixedWidthHeadersAndHintsFitInEveryLanguage) {
  ImGuiContext* ctx = ImGui::CreateContext();
  const auto& st = gui::install_text_styles(*ImGui::GetIO().Fonts, 1.0f);
  struct Box {
    const char* key;
    float width;  // what the text may take
  } boxes[] = {
      // Request page: the portal table and the package table.
      {"request.col_enabled", 44 - 4},
      {"request.col_created", 100 - 4},
      {"request.col_expires", 100 - 4},
      {"request.col_dest", 150 - 4},
      {"request.col_recipients", 140 - 4},
      {"request.col_packages", 80 - 4},
      {"request.pkg_col_package", 150 - 4},
      {"request.pkg_col_tag", 80 - 4},
      {"request.pkg_col_status", 90 - 4},
      {"request.pkg_col_received", 110 - 4},
      {"request.pkg_col_files", 50 - 4},
      {"request.pkg_col_size", 80 - 4},
      {"cloud.column_actions", 60 - 4},
      // Cloud files and shares, and the storage browser.
      {"cloud.column_size", 90 - 4},
      {"cloud.column_modified", 150 - 4},
      {"cloud.column_access", 120 - 4},
      {"cloud.column_downloads", 120 - 4},
      {"cloud.column_expiry", 130 - 4},
      {"s3.column_size", 90 - 4},
      {"s3.column_modified", 150 - 4},
      {"s3.column_actions", 100 - 4},
      // The hint inside the 100-point package-size and daily-cap fields (frame padding 12).
      {"request.default_hint", 100 - 2 * 12},
      // The closed face of the Send page's 120-point code-style drop-down: less the arrow
      // button (one frame height, 15 + 2 x 7) and the left frame padding.
      {"form.code_random", 120 - 29 - 12},
      {"form.code_words", 120 - 29 - 12},
  };
  unsigned char* px = nullptr;
  int w = 0, h = 0;
  ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&px, &w, &h);  // builds the glyphs the sizes come from
  ImFont* f = st.body;
  ASSERT_GT(f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, "Files").x, 20);
  auto width = [&](const std::string& t) { return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, t.c_str()).x; };
  for (const auto& b : boxes) {
    const auto* en = gui::catalogs().catalog("en");
    ASSERT_TRUE(en->contains(b.key)) << b.key;
    float limit = std::max(b.width, width(en->find(b.key)->second));
    for (const auto& lang : gui::language_table()) {
      const auto* cat = gui::catalogs().catalog(lang.code);
      auto it = cat->find(b.key);
      ASSERT_NE(it, cat->end()) << lang.code << " " << b.key;
      EXPECT_LE(width(it->second), limit) << lang.code << " " << b.key << " \"" << it->second << "\" is " << width(it->second) << " wide, in " << limit;
    }
  }
  ImGui::DestroyContext(ctx);
}
