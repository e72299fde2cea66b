// Pictures from untrusted bytes and back: PNG (libpng), JPEG (libjpeg-turbo) and WebP
// (libwebp), the decoder chosen by the file's leading bytes, never by its name. The declared
// size, and the bytes its pixels take once decoded, are checked against the limits before any
// pixel buffer is made; a PNG too short to hold the pixels it declares fails before decoding,
// and rows are decoded into memory taken as they arrive, so a file cut short costs only what
// it held. The libraries'
// error paths end in an error value (their long jumps only cross frames that own nothing).
// Pictures keep the decoded layout: grey, grey+alpha, RGB or RGBA, 8 or 16 bits a sample.
// Crop, and resize with the triangle or the Lanczos-3 filter (separable, on premultiplied
// alpha), and encode PNG at the picture's own depth or JPEG at a quality.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kavri/runtime/result.hpp>

namespace kavri::image {

enum class Format : std::uint8_t { kPng, kJpeg, kWebp };

// What the leading bytes say, or none for anything else.
std::optional<Format> sniff(std::string_view bytes);
// "image/png", "image/jpeg", "image/webp".
std::string_view mime_of(Format f);

struct Limits {
  std::uint32_t max_side = 8192;             // each of width and height
  std::uint64_t max_pixels = 8192ull * 8192;  // width × height
  // width × height × channels × bytes a sample, in the decoded layout: by default the pixel
  // limit in 8-bit RGBA, so a 16-bit picture may have half as many pixels.
  std::uint64_t max_bytes = 8192ull * 8192 * 4;
};

// A decoded picture. `channels` 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA; `depth` 8 or 16. Rows
// are packed; a 16-bit sample is a host-order std::uint16_t (two bytes of `data`).
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 4;
  std::uint8_t depth = 8;
  std::vector<std::uint8_t> data;

  bool has_alpha() const { return channels == 2 || channels == 4; }
  std::size_t sample_bytes() const { return depth == 16 ? 2 : 1; }
  std::size_t row_bytes() const { return std::size_t(width) * channels * sample_bytes(); }
  bool empty() const { return width == 0 || height == 0; }
  // Sample `c` of pixel (x, y) as a value 0..max_value().
  std::uint32_t sample(std::uint32_t x, std::uint32_t y, std::uint32_t c) const;
  std::uint32_t max_value() const { return depth == 16 ? 65535 : 255; }
  bool operator==(const Picture&) const = default;
};

// A picture of the given shape filled with zeros; fails above the limits.
Result<Picture> make_picture(std::uint32_t width, std::uint32_t height, std::uint8_t channels, std::uint8_t depth,
                             const Limits& limits = {});

struct Info {
  Format format = Format::kPng;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// The format and the declared size, read from the header alone.
Result<Info> probe(std::string_view bytes);

// Decodes by content. Errors: "not a PNG, JPEG or WebP image", "image too large (W×H; at
// most M×M)", "image too large (W×H, N MiB decoded; at most M MiB)", "png: …",
// "jpeg: …", "webp: …" (truncated and corrupt files included).
Result<Picture> decode(std::string_view bytes, const Limits& limits = {});

// PNG with libpng's default settings, at the picture's own layout and depth.
Result<std::string> encode_png(const Picture& p);
// Baseline JPEG of the picture made 8-bit RGB (alpha dropped, grey spread), quality 1..100.
Result<std::string> encode_jpeg(const Picture& p, int quality);

// The same picture in 8-bit RGBA (for textures) or 8-bit RGB.
Picture to_rgba8(const Picture& p);
Picture to_rgb8(const Picture& p);

// The w×h rectangle at (x, y), which must lie inside the picture (else clipped to it).
Picture crop(const Picture& p, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h);

enum class Filter : std::uint8_t { kTriangle, kLanczos3 };
// Resampled to w×h (each at least 1), same layout and depth. Colour is filtered premultiplied
// by alpha, so transparent pixels lend no colour to their neighbours.
Picture resize(const Picture& p, std::uint32_t w, std::uint32_t h, Filter filter);

}  // namespace kavri::image
