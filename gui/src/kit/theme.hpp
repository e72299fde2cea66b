// The light and dark palettes and how they are written into ImGui's style every frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

struct ImGuiStyle;

namespace kavri::gui {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

constexpr Rgba rgb(std::uint32_t hex) {
  return Rgba{static_cast<std::uint8_t>(hex >> 16), static_cast<std::uint8_t>(hex >> 8),
              static_cast<std::uint8_t>(hex), 255};
}

struct Stroke {
  float width = 0;
  Rgba color;
  bool operator==(const Stroke&) const = default;
};

// One interaction state of widgets.
struct WidgetVisuals {
  Stroke border;
  Stroke foreground;
  Rgba fill;
  Rgba weak_fill;
  float expansion = 0;
  float rounding = 0;
  bool operator==(const WidgetVisuals&) const = default;
};

struct Shadow {
  float offset_x = 0, offset_y = 4, blur = 16, spread = 0;
  Rgba color{0, 0, 0, 40};
  bool operator==(const Shadow&) const = default;
};

struct Palette {
  bool dark = false;
  Rgba text;
  Rgba selection_fill;
  Stroke selection_stroke;
  Rgba hyperlink;
  Rgba faint_bg, extreme_bg, code_bg;
  Rgba warning, error;
  Rgba window_fill;
  Stroke window_stroke;
  Rgba panel_fill;
  float window_rounding = 8, menu_rounding = 8;
  Shadow window_shadow, popup_shadow;
  float resize_corner = 12, clip_margin = 3;
  Stroke text_cursor;
  float cursor_on_s = 0.5f, cursor_off_s = 0.5f;
  WidgetVisuals noninteractive, inactive, hovered, active, open;
  bool operator==(const Palette&) const = default;
};

const Palette& light_palette();
const Palette& dark_palette();
inline const Palette& palette_for(bool dark) { return dark ? dark_palette() : light_palette(); }

enum class SystemTheme : std::uint8_t { Dark, Light };

// "dark" and "light" decide; anything else follows the window system when it reports a
// theme, else keeps the current flag.
bool resolve_dark_mode(std::string_view theme, std::optional<SystemTheme> system, bool current);

// Writes the palette into ImGui's colours and shapes: the panel fill is ImGui's window
// background (every docked panel is an undecorated ImGui window), the window fill is the
// background of popups and of the modal windows, the widget states fill frames and buttons,
// the selection colour marks headers, tabs, sliders and the accent of badges.
void apply_palette(const Palette& p, ImGuiStyle& style);

// The selection stroke of the palette apply_palette wrote last (the dark palette's until
// then): the colour of a label drawn on the selection fill, which has no ImGui slot.
Rgba applied_selection_stroke();
// The same as ImGui's packed colour.
std::uint32_t selection_stroke_u32();
// The error colour of that palette (error lines, destructive text buttons), packed.
Rgba applied_error();
std::uint32_t error_u32();

// The text styles, as pixel heights of the fonts in the atlas.
struct TextSizes {
  static constexpr float kSmall = 13, kBody = 15, kButton = 15, kHeading = 20, kMonospace = 15;
  static constexpr float kTitle = 26;  // page titles
};

// Window margin 16, menu margin 10, item spacing 8 x 8, button padding 12 x 7.
void apply_spacing(ImGuiStyle& style);

// The widths the widgets use where ImGui has no style field for them.
inline constexpr float kComboWidth = 280;
inline constexpr float kTextFieldWidth = 320;
inline constexpr float kMinWidgetWidth = 40;
inline constexpr float kMinWidgetHeight = 36;

}  // namespace kavri::gui
