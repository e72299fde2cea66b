// Any bytes through the decoders (as a logo or a picked file reaches them), then the steps a
// decoded logo goes through: crop, Lanczos-3 resize and both encoders.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "kavri/image/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavri::image;
  Limits limits;
  limits.max_side = 2048;
  limits.max_pixels = 1u << 20;
  auto pic = decode(std::string_view(reinterpret_cast<const char*>(data), size), limits);
  if (!pic) return 0;
  const std::uint32_t e = std::min(pic->width, pic->height);
  Picture square = crop(*pic, (pic->width - e) / 2, (pic->height - e) / 2, e, e);
  Picture small = resize(square, std::min<std::uint32_t>(e, 64), std::min<std::uint32_t>(e, 64), Filter::kLanczos3);
  (void)encode_png(small);
  (void)encode_jpeg(small, 85);
  (void)to_rgba8(*pic);
  return 0;
}
