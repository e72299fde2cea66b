/*
 * Uploads RGBA pixels into an OpenGL texture and ties the texture's lifetime to one move-only
 * owner. Name 0 means empty. Deletion needs the GL context that made the texture to be current, so
 * textures must go before it does.
 */
#include "kavri/window/texture.hpp"

#include <GL/gl.h>

#include <utility>

namespace kavri::window {

Texture::~Texture() {
  if (name_) glDeleteTextures(1, &name_);
}

// Zeroing the source keeps its destructor from deleting the name that moved here.
Texture::Texture(Texture&& o) noexcept
    : name_(std::exchange(o.name_, 0)), width_(std::exchange(o.width_, 0)), height_(std::exchange(o.height_, 0)) {}

Texture& Texture::operator=(Texture&& o) noexcept {
  if (this != &o) {
    if (name_) glDeleteTextures(1, &name_);
    name_ = std::exchange(o.name_, 0);
    width_ = std::exchange(o.width_, 0);
    height_ = std::exchange(o.height_, 0);
  }
  return *this;
}

Result<Texture> Texture::from_rgba(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
    return fail("texture: image of {}x{} with {} bytes", image.width, image.height, image.rgba.size());
  // Owns the name from here on, so each later return frees or hands it over.
  Texture t;
  glGenTextures(1, &t.name_);
  if (!t.name_) return fail("texture: no texture name (no OpenGL context?)");
  GLint prev = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &prev);
  glBindTexture(GL_TEXTURE_2D, t.name_);
  // Only level 0 is uploaded; the default minifying filter wants mipmaps and would leave the
  // texture incomplete.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // Rows are tightly packed: under an alignment of 8, a 3-pixel row of 12 bytes would be read as
  // 16.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, image.rgba.data());
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(prev));
  t.width_ = image.width;
  t.height_ = image.height;
  return t;
}

}  // namespace kavri::window
