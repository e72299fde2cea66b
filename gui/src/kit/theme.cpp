/*
 * Builds the light and dark palettes from one table, decides which of them applies, and copies the
 * chosen one into an ImGuiStyle. The desktop's scheme and two colours of the palette last applied
 * are kept in process-wide atomics, so they can be read without the palette at hand. A caller
 * normally resolves the mode, passes that palette to apply_palette(), and afterwards reads the
 * stroke and error colours through the accessors. Until the first apply_palette(), those accessors
 * answer from the dark palette.
 */
#include "kit/theme.hpp"
#include "kit/system_theme.hpp"

#include <atomic>

#include <imgui.h>

namespace kavri::gui {

namespace {

// A colour of both palettes: the light one's, then the dark one's.
struct Shade {
  // Filled by position, so swapping the two numbers of a pair swaps the themes for that colour
  // without any compile error.
  std::uint32_t light, dark;
};

// Both palettes from one list: each colour given for the light and the dark palette, the
// widths, expansions and roundings that both share given once.
Palette make_palette(bool dark) {
  // For example, the text pair {0x1b2028, 0xf1f1f1} gives 0xf1f1f1 when `dark` is set.
  const auto pick = [dark](Shade c) { return rgb(dark ? c.dark : c.light); };
  // One widget state: border, foreground stroke, fill, weak fill, expansion, rounding.
  const auto widget = [&](float border_w, Shade border, float fg_w, Shade fg, Shade fill, Shade weak_fill,
                          float expansion, float rounding) {
    // Positional as well: the order here has to follow the member order of WidgetVisuals.
    return WidgetVisuals{{border_w, pick(border)}, {fg_w, pick(fg)}, pick(fill), pick(weak_fill), expansion,
                         rounding};
  };
  Palette p;
  p.dark = dark;
  p.text = pick({0x1b2028, 0xf1f1f1});
  p.selection_fill = pick({0x005fb8, 0x0078d4});
  // White in both themes, as it is the label colour on selection_fill; the theme tests ask 4.5:1
  // of that pair.
  p.selection_stroke = {1.5f, rgb(0xffffff)};
  p.hyperlink = pick({0x0067c0, 0x63a2ff});
  p.faint_bg = pick({0xf4f6fa, 0x323232});
  p.extreme_bg = pick({0xffffff, 0x1f1f1f});
  p.code_bg = pick({0xeef2f7, 0x1f1f1f});
  p.warning = rgb(0x9d5d00);
  // The error red, also of destructive text buttons: 4.5:1 at least on the panel and on menus
  // and modal windows in both themes (the light theme's red on the dark fills is near 2.5:1).
  p.error = pick({0xc42b1c, 0xff8a80});
  p.window_fill = pick({0xffffff, 0x2b2b2b});
  p.window_stroke = {1, pick({0xbebebe, 0x3c3c3c})};
  p.panel_fill = pick({0xf3f6fb, 0x202020});
  p.text_cursor = {2, pick({0x00537d, 0xc0deff})};
  // Reaches beyond plain labels: apply_palette() takes the weak text colour, the separators, the
  // table borders and the child rounding from this state.
  p.noninteractive =
      widget(1, {0xe0e4ea, 0x3a3a3a}, 1, {0x505050, 0x8c8c8c}, {0xffffff, 0x2b2b2b}, {0xf8f8f8, 0x1b1b1b}, 0, 8);
  // ImGuiStyle has one rounding and one border width for all states of a frame, and
  // apply_palette() takes both from this one. The roundings given for hovered, active and open do
  // not reach the style.
  p.inactive =
      widget(1, {0xcad1da, 0x454545}, 1, {0x3c3c3c, 0xb4b4b4}, {0xe6e6e6, 0x3c3c3c}, {0xfbfcfe, 0x373737}, 0, 5);
  p.hovered =
      widget(1, {0x005fb8, 0x60a5fa}, 1.5f, {0x000000, 0xf0f0f0}, {0xdcdcdc, 0x464646}, {0xeaf0f8, 0x404040}, 1, 5);
  p.active =
      widget(1, {0x000000, 0xffffff}, 2, {0x000000, 0xffffff}, {0xa5a5a5, 0x373737}, {0xa5a5a5, 0x373737}, 1, 5);
  p.open =
      widget(1, {0xa0a0a0, 0x3c3c3c}, 1, {0x000000, 0xd2d2d2}, {0xdcdcdc, 0x1b1b1b}, {0xdcdcdc, 0x2d2d2d}, 0, 5);
  return p;
}

ImVec4 col(Rgba c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f); }
// Replaces the colour's own alpha instead of multiplying it.
ImVec4 col(Rgba c, float alpha) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, alpha); }

}  // namespace

// Built on the first call, which C++ makes thread-safe for a local static; the reference stays
// valid until the program exits.
const Palette& light_palette() {
  static const Palette p = make_palette(false);
  return p;
}

const Palette& dark_palette() {
  static const Palette p = make_palette(true);
  return p;
}

// An explicit choice wins over the system's, and the system's over the current flag. Names match
// exactly, so "Dark" is handled like "auto": with no system report and `current` false it gives
// false.
bool resolve_dark_mode(std::string_view theme, std::optional<SystemTheme> system, bool current) {
  if (theme == "dark") return true;
  if (theme == "light") return false;
  if (system) return *system == SystemTheme::Dark;
  return current;
}

namespace {
// 0 unknown, 1 dark, 2 light.
std::atomic<int> g_system_theme{0};
}  // namespace

void set_system_theme(std::optional<SystemTheme> theme) {
  // The optional is folded into one int, so a reader on another thread gets either the old state
  // or the new one, never a mix.
  g_system_theme.store(!theme ? 0 : *theme == SystemTheme::Dark ? 1 : 2);
}

std::optional<SystemTheme> system_theme() {
  // Loaded once, so the unknown check and the result rest on the same value even if a store comes
  // between.
  const int t = g_system_theme.load();
  if (t == 0) return std::nullopt;
  return t == 1 ? SystemTheme::Dark : SystemTheme::Light;
}

namespace {

// Red goes in the top byte: {1, 2, 3, 4} becomes 0x01020304. Widening before the shift keeps a red
// of 128 or more out of int's sign bit.
std::uint32_t pack(Rgba c) {
  return std::uint32_t{c.r} << 24 | std::uint32_t{c.g} << 16 | std::uint32_t{c.b} << 8 | c.a;
}

std::atomic<std::uint32_t> g_selection_stroke{0};
std::atomic<std::uint32_t> g_error{0};
// Guards the two colours above, whose initial 0 would otherwise be read as transparent black.
std::atomic<bool> g_applied{false};

}  // namespace

Rgba applied_selection_stroke() {
  if (!g_applied.load(std::memory_order_acquire)) return dark_palette().selection_stroke.color;
  std::uint32_t v = g_selection_stroke.load(std::memory_order_relaxed);
  // Undoes pack(): each cast keeps the low byte, so 0x01020304 >> 16 is 0x0102 and green comes out
  // as 2.
  return Rgba{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
              static_cast<std::uint8_t>(v)};
}

Rgba applied_error() {
  // The acquire pairs with the release store in apply_palette(): whoever sees true also sees a
  // packed colour.
  if (!g_applied.load(std::memory_order_acquire)) return dark_palette().error;
  std::uint32_t v = g_error.load(std::memory_order_relaxed);
  return Rgba{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
              static_cast<std::uint8_t>(v)};
}

std::uint32_t error_u32() {
  Rgba c = applied_error();
  // pack()'s layout is not ImGui's, which by default has red in the lowest byte, so the colour is
  // unpacked and built again.
  return IM_COL32(c.r, c.g, c.b, c.a);
}

std::uint32_t selection_stroke_u32() {
  Rgba c = applied_selection_stroke();
  return IM_COL32(c.r, c.g, c.b, c.a);
}

// Writes to the given style but also sets the process-wide colours, so applying a palette to a
// temporary style changes what applied_error() and applied_selection_stroke() return.
void apply_palette(const Palette& p, ImGuiStyle& s) {
  g_selection_stroke.store(pack(p.selection_stroke.color), std::memory_order_relaxed);
  g_error.store(pack(p.error), std::memory_order_relaxed);
  // Stored last, so that the flag is not seen before the first colours. On later calls a reader
  // may get the old or the new colour, each one whole.
  g_applied.store(true, std::memory_order_release);
  ImVec4* c = s.Colors;
  c[ImGuiCol_Text] = col(p.text);
  c[ImGuiCol_TextDisabled] = col(p.noninteractive.foreground.color);
  // Pages lie on the panel fill, while popups and title bars take window_fill. The window's clear
  // colour is tested against this same fill, so changing one alone would flash.
  c[ImGuiCol_WindowBg] = col(p.panel_fill);
  // Transparent, so the page shows through child areas.
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = col(p.window_fill);
  c[ImGuiCol_Border] = col(p.window_stroke.color);
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_FrameBg] = col(p.extreme_bg);
  c[ImGuiCol_FrameBgHovered] = col(p.hovered.weak_fill);
  c[ImGuiCol_FrameBgActive] = col(p.active.weak_fill);
  c[ImGuiCol_TitleBg] = col(p.window_fill);
  c[ImGuiCol_TitleBgActive] = col(p.window_fill);
  c[ImGuiCol_TitleBgCollapsed] = col(p.window_fill);
  c[ImGuiCol_MenuBarBg] = col(p.panel_fill);
  c[ImGuiCol_ScrollbarBg] = col(p.panel_fill);
  c[ImGuiCol_ScrollbarGrab] = col(p.inactive.fill);
  c[ImGuiCol_ScrollbarGrabHovered] = col(p.hovered.fill);
  c[ImGuiCol_ScrollbarGrabActive] = col(p.active.fill);
  c[ImGuiCol_CheckMark] = col(p.text);  // ticks and radio dots on the extreme background
  c[ImGuiCol_SliderGrab] = col(p.selection_fill);
  c[ImGuiCol_SliderGrabActive] = col(p.selection_fill);
  c[ImGuiCol_Button] = col(p.inactive.weak_fill);
  c[ImGuiCol_ButtonHovered] = col(p.hovered.weak_fill);
  c[ImGuiCol_ButtonActive] = col(p.active.weak_fill);
  // The fill behind a selected entry, whose label is drawn in selection_stroke rather than in the
  // text colour.
  c[ImGuiCol_Header] = col(p.selection_fill);
  c[ImGuiCol_HeaderHovered] = col(p.hovered.fill);
  c[ImGuiCol_HeaderActive] = col(p.active.fill);
  c[ImGuiCol_Separator] = col(p.noninteractive.border.color);
  c[ImGuiCol_SeparatorHovered] = col(p.hovered.border.color);
  c[ImGuiCol_SeparatorActive] = col(p.active.border.color);
  c[ImGuiCol_ResizeGrip] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ResizeGripHovered] = col(p.hovered.border.color);
  c[ImGuiCol_ResizeGripActive] = col(p.active.border.color);
  c[ImGuiCol_Tab] = col(p.inactive.weak_fill);
  c[ImGuiCol_TabHovered] = col(p.hovered.weak_fill);
  c[ImGuiCol_TabActive] = col(p.selection_fill);
  c[ImGuiCol_TabUnfocused] = col(p.inactive.weak_fill);
  c[ImGuiCol_TabUnfocusedActive] = col(p.open.weak_fill);
  c[ImGuiCol_PlotLines] = col(p.selection_fill);
  c[ImGuiCol_PlotHistogram] = col(p.selection_fill);
  c[ImGuiCol_TableHeaderBg] = col(p.faint_bg);
  c[ImGuiCol_TableBorderStrong] = col(p.noninteractive.border.color);
  c[ImGuiCol_TableBorderLight] = col(p.noninteractive.border.color);
  c[ImGuiCol_TableRowBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_TableRowBgAlt] = col(p.faint_bg);
  // Translucent so that the field shows through: the dark theme's 0x0078d4 at 0.45 over 0x1f1f1f
  // comes to about (17, 71, 112).
  c[ImGuiCol_TextSelectedBg] = col(p.selection_fill, 0.45f);
  c[ImGuiCol_DragDropTarget] = col(p.selection_fill);
  c[ImGuiCol_NavHighlight] = col(p.selection_fill);
  c[ImGuiCol_NavWindowingHighlight] = col(p.selection_fill);
  c[ImGuiCol_NavWindowingDimBg] = ImVec4(0, 0, 0, 0.35f);
  // Black at 0.35 leaves 65% of what lies behind a modal window: a channel of 200 drops to 130.
  c[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, 0.35f);

  s.WindowRounding = p.window_rounding;
  s.PopupRounding = p.menu_rounding;
  s.ChildRounding = p.noninteractive.rounding;
  s.FrameRounding = p.inactive.rounding;
  s.GrabRounding = p.inactive.rounding;
  s.TabRounding = p.inactive.rounding;
  s.ScrollbarRounding = p.inactive.rounding;
  s.WindowBorderSize = p.window_stroke.width;
  s.PopupBorderSize = p.window_stroke.width;
  s.FrameBorderSize = p.inactive.border.width;
}

// Shared by both themes and sets no field that apply_palette() sets, so the two can run in either
// order.
void apply_spacing(ImGuiStyle& s) {
  s.WindowPadding = ImVec2(16, 16);
  // A framed widget is the font size plus twice the vertical padding high: 16 + 14 = 30 px for a
  // 16 px font.
  s.FramePadding = ImVec2(12, 7);
  s.ItemSpacing = ImVec2(8, 8);
  s.ItemInnerSpacing = ImVec2(8, 8);
  s.DisplayWindowPadding = ImVec2(10, 10);
  s.DisplaySafeAreaPadding = ImVec2(10, 10);
}

}  // namespace kavri::gui
