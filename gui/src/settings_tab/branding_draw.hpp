// Small drawing helpers of the Branding section and the logo editor.
#pragma once

#include <cstdint>

#include <imgui.h>

#include "kit/theme.hpp"
#include "settings_tab/branding_rules.hpp"

namespace kavri::gui {

inline ImU32 rgba_u32(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

// A picture symbol (a frame with a hill and a sun) of `size` points on the text line, drawn
// in place of a picture glyph, which the font atlas cannot hold.
void picture_symbol(float size, ImU32 colour);
// The stored logo at size × size points: its texture, or a plain tile where no texture could
// be made (no GL context).
void brand_logo_image(const BrandLogo& logo, float size);

}  // namespace kavri::gui
