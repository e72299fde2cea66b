// A framed box drawn around contents laid out inside it: inner margin, corner radius, a
// stroke, a soft shadow and a fill, sized to its contents. Used by the notices box and the
// toast boxes.
#pragma once

#include <cstdint>
#include <functional>

#include "kavri/window/window.hpp"

namespace kavri::gui {

struct BoxStyle {
  float width = 0;  // outer width; 0: the available width
  float margin = 6;
  float radius = 8;
  std::uint32_t fill = 0;    // ImU32
  std::uint32_t stroke = 0;  // ImU32
  bool shadow = true;        // offset 0 x 1, about 5 px of blur, black at alpha 14
};

// Draws `contents` inside the box at the cursor and moves the cursor below it; returns the
// box's screen rectangle.
window::Rect framed_box(const BoxStyle& style, const std::function<void()>& contents);

// A card: the popup colour (opaque) inside the border colour, corners rounded by 8, a shadow,
// `margin` inside.
BoxStyle card_box_style(float margin);

}  // namespace kavri::gui
