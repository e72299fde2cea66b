// PNG files of RGBA images and of the window's framebuffer.
#pragma once

#include <string>

#include "kavri/runtime/result.hpp"
#include "kavri/window/window.hpp"

namespace kavri::window {

Result<void> write_png(const std::string& path, const RgbaImage& image);
Result<RgbaImage> read_png(const std::string& path);
// Reads the current OpenGL framebuffer (width x height pixels), rows top to bottom.
RgbaImage read_framebuffer(int width, int height);

}  // namespace kavri::window
