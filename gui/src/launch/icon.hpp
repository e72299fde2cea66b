// The window icon, drawn in code: a rounded square in a blue vertical gradient with a
// lightning bolt in a yellow-to-orange gradient, on a transparent background.
#pragma once

#include <cstdint>
#include <vector>

namespace kavri::gui {

inline constexpr int kIconSize = 64;

// 64 x 64 pixels, RGBA (not premultiplied), rows top to bottom: 16384 bytes.
std::vector<std::uint8_t> make_window_icon();

}  // namespace kavri::gui
