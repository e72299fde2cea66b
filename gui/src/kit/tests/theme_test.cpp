#include "kit/theme.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "shell/app.hpp"

using namespace kavri::gui;

namespace {

// WCAG 2 relative luminance and contrast ratio of two opaque colours.
double channel(float c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double luminance(const ImVec4& c) { return 0.2126 * channel(c.x) + 0.7152 * channel(c.y) + 0.0722 * channel(c.z); }
double contrast(const ImVec4& a, const ImVec4& b) {
  double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}
// `over` with its alpha laid on the opaque `under`, as the renderer blends it.
ImVec4 over(const ImVec4& top, const ImVec4& under) {
  auto mix = [&](float t, float u) { return t * top.w + u * (1 - top.w); };
  return ImVec4(mix(top.x, under.x), mix(top.y, under.y), mix(top.z, under.z), 1);
}

ImGuiStyle styled(bool dark) {
  ImGuiStyle s;
  apply_palette(palette_for(dark), s);
  return s;
}

struct Pair {
  const char* what;
  ImGuiCol text, fill;
  double min;  // 4.5: body text; 3: large text, a control's outline or a state change
};

}  // namespace

// What a person reads: every text colour on the fills it is drawn on is readable in both
// themes (the contrast WCAG asks of body text, of large text and of controls).
TEST(Theme, TextIsReadableOnEveryFillInBothThemes) {
  const Pair pairs[] = {
      {"text on a page", ImGuiCol_Text, ImGuiCol_WindowBg, 4.5},
      {"text in a modal window or menu", ImGuiCol_Text, ImGuiCol_PopupBg, 4.5},
      {"text on a button", ImGuiCol_Text, ImGuiCol_Button, 4.5},
      {"text on a hovered button", ImGuiCol_Text, ImGuiCol_ButtonHovered, 4.5},
      {"text in a text field", ImGuiCol_Text, ImGuiCol_FrameBg, 4.5},
      {"weak text on a page", ImGuiCol_TextDisabled, ImGuiCol_WindowBg, 3},
      {"weak text in a modal window", ImGuiCol_TextDisabled, ImGuiCol_PopupBg, 3},
  };
  for (bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const ImGuiStyle s = styled(dark);
    for (const auto& p : pairs)
      EXPECT_GE(contrast(s.Colors[p.text], s.Colors[p.fill]), p.min) << p.what;
    // Links and the white label of the filled Start button, on the page.
    const Rgba link = palette_for(dark).hyperlink;
    const ImVec4 link_colour(link.r / 255.0f, link.g / 255.0f, link.b / 255.0f, 1);
    EXPECT_GE(contrast(link_colour, s.Colors[ImGuiCol_WindowBg]), 4.5) << "a link";
    const ImVec4 start_fill(s.Colors[ImGuiCol_TextSelectedBg].x, s.Colors[ImGuiCol_TextSelectedBg].y,
                            s.Colors[ImGuiCol_TextSelectedBg].z, 1);
    EXPECT_GE(contrast(ImVec4(1, 1, 1, 1), start_fill), 4.5) << "the Start button's label";
    // Error lines and destructive text buttons (the palette's error colour) on the page and in
    // menus and modal windows; a label on the fill of a selected item (the selection stroke).
    const Rgba e = palette_for(dark).error;
    const ImVec4 error(e.r / 255.0f, e.g / 255.0f, e.b / 255.0f, 1);
    EXPECT_GE(contrast(error, s.Colors[ImGuiCol_WindowBg]), 4.5) << "an error on a page";
    EXPECT_GE(contrast(error, s.Colors[ImGuiCol_PopupBg]), 4.5) << "a destructive entry in a menu";
    const Rgba st = palette_for(dark).selection_stroke.color;
    EXPECT_GE(contrast(ImVec4(st.r / 255.0f, st.g / 255.0f, st.b / 255.0f, 1), s.Colors[ImGuiCol_Header]), 4.5)
        << "a selected item's label";
    // Selected text stays readable under its selection.
    EXPECT_GE(contrast(s.Colors[ImGuiCol_Text], over(s.Colors[ImGuiCol_TextSelectedBg], s.Colors[ImGuiCol_FrameBg])), 3)
        << "selected text in a field";
  }
}

// What a person sees change: a button under the pointer looks different from one at rest, and
// a pressed one from both; a text field stands out from the page it is on; the dark theme is
// dark and the light one light.
TEST(Theme, StatesAndThemesAreTellableApart) {
  for (bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const ImGuiStyle s = styled(dark);
    const ImVec4 page = s.Colors[ImGuiCol_WindowBg];
    EXPECT_GT(contrast(s.Colors[ImGuiCol_ButtonHovered], s.Colors[ImGuiCol_Button]), 1.05);
    EXPECT_GT(contrast(s.Colors[ImGuiCol_ButtonActive], s.Colors[ImGuiCol_ButtonHovered]), 1.05);
    EXPECT_GT(std::max(contrast(s.Colors[ImGuiCol_FrameBg], page), contrast(s.Colors[ImGuiCol_Border], page)), 1.3)
        << "a text field on a page, by its fill or its border";
    EXPECT_GT(contrast(s.Colors[ImGuiCol_Border], s.Colors[ImGuiCol_PopupBg]), 1.2) << "a modal window's edge";
    EXPECT_EQ(luminance(page) < luminance(s.Colors[ImGuiCol_Text]), dark) << "light text on a dark page, or dark on light";
  }
}

TEST(Theme, DarkModeResolution) {
  EXPECT_TRUE(resolve_dark_mode("dark", SystemTheme::Light, false));
  EXPECT_FALSE(resolve_dark_mode("light", SystemTheme::Dark, true));
  EXPECT_TRUE(resolve_dark_mode("auto", SystemTheme::Dark, false));
  EXPECT_FALSE(resolve_dark_mode("auto", SystemTheme::Light, true));
  // No report from the window system: the last flag stays.
  EXPECT_TRUE(resolve_dark_mode("auto", std::nullopt, true));
  EXPECT_FALSE(resolve_dark_mode("auto", std::nullopt, false));
  EXPECT_FALSE(resolve_dark_mode("Dark", std::nullopt, false));
}

// Where no panel is drawn (while the window is resized, or in its first frame) the window shows
// the clear colour: it is the panel fill the pages are drawn on, in both themes, so nothing
// flashes.
TEST(Theme, TheClearColourIsThePanelFill) {
  App app;
  for (bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const ImGuiStyle s = styled(dark);
    const Rgba fill = palette_for(dark).panel_fill;
    auto c = app.clear_color(s);
    auto want = linear_clear_color(fill.r, fill.g, fill.b, 255);
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(c[i], want[i]) << i;
  }
}
