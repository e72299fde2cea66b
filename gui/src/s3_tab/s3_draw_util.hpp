// Small drawing helpers of the storage page's files (not used elsewhere).
#pragma once

#include <imgui.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "kavri/window/record.hpp"
#include "kit/common_widgets.hpp"
#include "kit/compact_widgets.hpp"
#include "kit/rows.hpp"
#include "kit/theme.hpp"
#include "kit/widgets.hpp"

namespace kavri::gui::s3draw {

constexpr ImU32 rgb(int r, int g, int b, int a = 255) {
  return IM_COL32(static_cast<unsigned>(r), static_cast<unsigned>(g), static_cast<unsigned>(b), static_cast<unsigned>(a));
}

inline constexpr ImU32 kStatusColour = rgb(90, 170, 100);
inline constexpr ImU32 kWarnColour = rgb(220, 160, 60);
inline constexpr ImU32 kConnectedColour = rgb(55, 170, 95);
inline constexpr ImU32 kDisconnectFill = rgb(185, 45, 55);
inline constexpr ImU32 kDestructiveFill = rgb(180, 48, 58);

// Error lines and destructive menu entries: the theme's error colour, readable in both themes.
inline ImU32 error_colour() { return error_u32(); }

inline void space(float h) { ImGui::Dummy(ImVec2(0, h)); }
inline void separator(float spacing) {
  space(spacing / 2);
  ImGui::Separator();
  space(spacing / 2);
}
// One line of text as written, in a colour; in the weak colour; a strong (normal) one.
inline void line(std::string_view t, ImU32 c) { text_line(t, c); }
inline void weak(std::string_view t) { text_line(t, weak_text_colour()); }
inline void strong(std::string_view t) { text_line(t); }
// Wrapped at the region's edge.
inline void weak_wrapped(std::string_view t) { text_line(t, weak_text_colour(), nullptr, 0); }
inline void wrapped(std::string_view t, ImU32 c) { text_line(t, c, nullptr, 0); }

// A button of the text's size (no minimum), `enabled` or shown disabled with `disabled_hover`.
inline bool plain_button(const std::string& text, std::string_view id, bool enabled = true,
                         std::string_view hover = {}) {
  const bool c = sized_button(text, id, ImVec2(0, 0), enabled);
  if (!hover.empty()) hover_line(std::string(hover));
  return c;
}

// The theme's selection fill.
inline ImU32 selection_fill() { return ImGui::GetColorU32(ImGuiCol_Header); }

}  // namespace kavri::gui::s3draw

