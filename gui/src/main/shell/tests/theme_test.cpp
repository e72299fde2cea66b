/*
 * Pins the colours of both palettes, the choice between dark and light, and the conversion of a
 * palette into ImGui's style and the window's clear colour. Expected values sit in tables that
 * pair a palette member with its dark and its light value, and one template walks any such table
 * for either palette. A field that both palettes set therefore needs one new row and no new test
 * code.
 */
#include "main/shell/theme.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include "main/shell/app.hpp"

using namespace kavri::gui;

namespace {

// What both palettes set, field by field: the dark palette's value, then the light one's.
template <class T>
struct Field {
  // Printed when a comparison fails, since all rows share one EXPECT line.
  const char* name;
  // A pointer to member, read as `p.*member`, lets the same row be checked against either palette.
  T Palette::*member;
  T dark, light;
};

const Field<Rgba> kColours[] = {
    {"text", &Palette::text, rgb(0xf1f1f1), rgb(0x1b2028)},
    {"selection_fill", &Palette::selection_fill, rgb(0x0078d4), rgb(0x005fb8)},
    {"hyperlink", &Palette::hyperlink, rgb(0x63a2ff), rgb(0x0067c0)},
    {"faint_bg", &Palette::faint_bg, rgb(0x323232), rgb(0xf4f6fa)},
    {"extreme_bg", &Palette::extreme_bg, rgb(0x1f1f1f), rgb(0xffffff)},
    {"code_bg", &Palette::code_bg, rgb(0x1f1f1f), rgb(0xeef2f7)},
    {"window_fill", &Palette::window_fill, rgb(0x2b2b2b), rgb(0xffffff)},
    {"panel_fill", &Palette::panel_fill, rgb(0x202020), rgb(0xf3f6fb)},
};
// Each stroke is a width followed by a colour.
const Field<Stroke> kStrokes[] = {
    {"window_stroke", &Palette::window_stroke, {1, rgb(0x3c3c3c)}, {1, rgb(0xbebebe)}},
    {"text_cursor", &Palette::text_cursor, {2, rgb(0xc0deff)}, {2, rgb(0x00537d)}},
};
// Each state: border, foreground stroke, fill, weak fill, expansion, rounding.
const Field<WidgetVisuals> kWidgets[] = {
    {"noninteractive", &Palette::noninteractive,
     {{1, rgb(0x3a3a3a)}, {1, rgb(0x8c8c8c)}, rgb(0x2b2b2b), rgb(0x1b1b1b), 0, 8},
     {{1, rgb(0xe0e4ea)}, {1, rgb(0x505050)}, rgb(0xffffff), rgb(0xf8f8f8), 0, 8}},
    {"inactive", &Palette::inactive,
     {{1, rgb(0x454545)}, {1, rgb(0xb4b4b4)}, rgb(0x3c3c3c), rgb(0x373737), 0, 5},
     {{1, rgb(0xcad1da)}, {1, rgb(0x3c3c3c)}, rgb(0xe6e6e6), rgb(0xfbfcfe), 0, 5}},
    {"hovered", &Palette::hovered,
     {{1, rgb(0x60a5fa)}, {1.5f, rgb(0xf0f0f0)}, rgb(0x464646), rgb(0x404040), 1, 5},
     {{1, rgb(0x005fb8)}, {1.5f, rgb(0x000000)}, rgb(0xdcdcdc), rgb(0xeaf0f8), 1, 5}},
    {"active", &Palette::active,
     {{1, rgb(0xffffff)}, {2, rgb(0xffffff)}, rgb(0x373737), rgb(0x373737), 1, 5},
     {{1, rgb(0x000000)}, {2, rgb(0x000000)}, rgb(0xa5a5a5), rgb(0xa5a5a5), 1, 5}},
    {"open", &Palette::open,
     {{1, rgb(0x3c3c3c)}, {1, rgb(0xd2d2d2)}, rgb(0x1b1b1b), rgb(0x2d2d2d), 0, 5},
     {{1, rgb(0xa0a0a0)}, {1, rgb(0x000000)}, rgb(0xdcdcdc), rgb(0xdcdcdc), 0, 5}},
};

// Taking the array by reference lets `N` be deduced, so added rows are covered without a count to
// update.
template <class T, std::size_t N>
void expect_fields(const Palette& p, bool dark, const Field<T> (&fields)[N]) {
  for (const auto& f : fields) EXPECT_EQ(p.*f.member, dark ? f.dark : f.light) << f.name;
}

// `dark` does two jobs: it is the expected value of the palette's own flag, and it picks the
// column of the tables.
void expect_shared_fields(const Palette& p, bool dark) {
  EXPECT_EQ(p.dark, dark);
  expect_fields(p, dark, kColours);
  expect_fields(p, dark, kStrokes);
  expect_fields(p, dark, kWidgets);
}

}  // namespace

TEST(Theme, DarkPaletteValues) {
  const Palette& d = dark_palette();
  expect_shared_fields(d, true);
  // The fields from here on are not in the shared tables, so their values are pinned for the dark
  // palette alone.
  EXPECT_EQ(d.selection_stroke, (Stroke{1.5f, rgb(0xffffff)}));
  EXPECT_EQ(d.warning, rgb(0x9d5d00));
  EXPECT_EQ(d.error, rgb(0xc42b1c));
  EXPECT_EQ(d.window_shadow, (Shadow{0, 4, 16, 0, Rgba{0, 0, 0, 40}}));
}

TEST(Theme, LightPaletteValues) { expect_shared_fields(light_palette(), false); }

TEST(Theme, DarkModeResolution) {
  // An explicit setting wins: here and in the next line the system theme and the last flag both
  // say the opposite.
  EXPECT_TRUE(resolve_dark_mode("dark", SystemTheme::Light, false));
  EXPECT_FALSE(resolve_dark_mode("light", SystemTheme::Dark, true));
  EXPECT_TRUE(resolve_dark_mode("auto", SystemTheme::Dark, false));
  EXPECT_FALSE(resolve_dark_mode("auto", SystemTheme::Light, true));
  // No report from the window system: the last flag stays.
  EXPECT_TRUE(resolve_dark_mode("auto", std::nullopt, true));
  EXPECT_FALSE(resolve_dark_mode("auto", std::nullopt, false));
  // The setting is compared with its case: "Dark" is not taken as "dark", otherwise this would be
  // true.
  EXPECT_FALSE(resolve_dark_mode("Dark", std::nullopt, false));
}

TEST(Theme, PanelFillIsImGuisWindowBackgroundAndTheClearColour) {
  ImGuiStyle style;
  apply_palette(dark_palette(), style);
  const ImVec4& bg = style.Colors[ImGuiCol_WindowBg];
  // ImGui keeps channels as floats from 0 to 1, so the value is scaled back to 0..255 and compared
  // with a small tolerance.
  EXPECT_NEAR(bg.x * 255, 0x20, 1e-3);
  EXPECT_NEAR(style.Colors[ImGuiCol_PopupBg].x * 255, 0x2b, 1e-3);
  App app;
  // The clear colour is in linear light, unlike the style. For 0x20: 32 / 255 = 0.1255, then
  // ((0.1255 + 0.055) / 1.055) ^ 2.4 = 0.01444.
  auto c = app.clear_color(style);
  EXPECT_NEAR(c[0], 0.014444f, 1e-5);  // #20 decoded from sRGB
  EXPECT_FLOAT_EQ(c[3], 1.0f);
  auto k = linear_clear_color(27, 27, 27, 255);
  EXPECT_NEAR(k[0], 0.01096f, 1e-5);
  EXPECT_NEAR(k[1], 0.01096f, 1e-5);
  EXPECT_FLOAT_EQ(k[3], 1.0f);
  // 10 / 255 = 0.039 lies below the sRGB curve's 0.04045 limit, where decoding is a plain division
  // by 12.92, and 255 * 12.92 = 3294.6. The colour is not multiplied by the alpha of 128.
  EXPECT_NEAR(linear_clear_color(10, 0, 0, 128)[0], 10.0 / 3294.6, 1e-9);
  // Alpha is only scaled to 0..1, not decoded as the colour channels are.
  EXPECT_NEAR(linear_clear_color(10, 0, 0, 128)[3], 128 / 255.0, 1e-7);
}
