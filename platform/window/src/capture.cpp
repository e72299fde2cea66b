/*
 * Moves RGBA images between PNG files, memory and the OpenGL framebuffer. Pixels are packed at
 * four bytes each with the top row first, so what read_framebuffer returns can go straight to
 * write_png. PNG failures come back as a failed Result; read_framebuffer reports none and needs an
 * OpenGL context current on the calling thread.
 */
#include "kavri/window/capture.hpp"

#include <GL/gl.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include <cstring>

namespace kavri::window {

Result<void> write_png(const std::string& path, const RgbaImage& image) {
  // The encoder reads height rows of width * 4 bytes, so the buffer must match that exactly.
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
    return fail("write png: image of {}x{} with {} bytes", image.width, image.height, image.rgba.size());
  // Written beside the target and renamed, so a reader never sees half a file.
  std::string tmp = path + ".tmp";
  if (!stbi_write_png(tmp.c_str(), image.width, image.height, 4, image.rgba.data(), image.width * 4))
    return fail("write png: cannot write {}", tmp);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return fail("write png: cannot rename to {}: {}", path, std::strerror(errno));
  }
  return {};
}

Result<RgbaImage> read_png(const std::string& path) {
  int w = 0, h = 0, n = 0;
  // The 4 forces four channels whatever the file holds, so the copy below is w * h * 4 bytes.
  unsigned char* data = stbi_load(path.c_str(), &w, &h, &n, 4);
  if (!data) return fail("read png: {}: {}", path, stbi_failure_reason());
  RgbaImage img{w, h, std::vector<std::uint8_t>(data, data + static_cast<std::size_t>(w) * h * 4)};
  stbi_image_free(data);
  return img;
}

RgbaImage read_framebuffer(int width, int height) {
  RgbaImage img{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  if (width <= 0 || height <= 0) return img;
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, img.rgba.data());
  // OpenGL's rows run bottom to top.
  std::size_t row = static_cast<std::size_t>(width) * 4;
  std::vector<std::uint8_t> tmp(row);
  // Swaps rows from the outside in: of five rows, 0 and 4 then 1 and 3 trade places, and row 2
  // stays.
  for (int y = 0; y < height / 2; ++y) {
    auto* a = img.rgba.data() + row * y;
    auto* b = img.rgba.data() + row * (height - 1 - y);
    std::memcpy(tmp.data(), a, row);
    std::memcpy(a, b, row);
    std::memcpy(b, tmp.data(), row);
  }
  for (std::size_t i = 3; i < img.rgba.size(); i += 4) img.rgba[i] = 255;  // the window is opaque
  return img;
}

}  // namespace kavri::window
