// Textures in the window's OpenGL context, made and freed on the GUI thread.
#pragma once

#include <cstdint>

#include <imgui.h>

#include "kavri/runtime/result.hpp"
#include "kavri/window/window.hpp"

namespace kavri::window {

class Texture {
 public:
  Texture() = default;
  ~Texture();
  Texture(Texture&& o) noexcept;
  Texture& operator=(Texture&& o) noexcept;
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;

  // Uploads an RGBA image (linear filtering, clamped edges).
  static Result<Texture> from_rgba(const RgbaImage& image);

  ImTextureID id() const { return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(name_)); }
  int width() const { return width_; }
  int height() const { return height_; }
  bool valid() const { return name_ != 0; }

 private:
  unsigned name_ = 0;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace kavri::window
