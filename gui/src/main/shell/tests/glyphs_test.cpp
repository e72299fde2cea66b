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
  // Emoji above U+FFFF cannot enter this ImGui build's atlas (16-bit characters); the
  // catalogs' few are listed so that a new one shows up here.
  const std::set<char32_t> outside = {U'\n', U'\U0001F4C1', U'\U0001F4CB', U'\U0001F517'};
  std::set<char32_t> unexpected_outside;
  for (char32_t c : gui::catalog_code_points()) {
    if (outside.contains(c)) continue;
    if (c > 0xFFFF) {
      unexpected_outside.insert(c);
      continue;
    }
    for (ImFont* f : {st.small, st.body, st.heading, st.title, st.monospace})
      EXPECT_TRUE(window::font_has_glyph(*f, c)) << "U+" << std::hex << static_cast<unsigned>(c);
  }
  EXPECT_TRUE(unexpected_outside.empty()) << unexpected_outside.size() << " new code points above U+FFFF";
  ImGui::DestroyContext(ctx);
}
