/*
 * Computes the icon pixel by pixel, testing each pixel's centre first against the bolt and then
 * against the rounded square. Pixels outside both keep the zeros the buffer starts with and are
 * transparent. The bolt test works in coordinates from 0 to 1, the square test in pixels.
 */
#include "launch/icon.hpp"

#include <algorithm>

namespace kavri::gui {

namespace {

// One slanted edge of the bolt's outline: active for v in [v0, v1), its x at v computed
// from a base point and the edge's run.
struct Edge {
  // The range is half-open so that a corner shared by two edges is counted once, not twice.
  float v0, v1;
  float base_x, base_v;
  float dx, dv;
};

constexpr Edge kEdges[] = {
    {0.14f, 0.52f, 0.34f, 0.52f, -0.22f, 0.38f},
    {0.14f, 0.455f, 0.56f, 0.14f, -0.05f, 0.315f},
    {0.455f, 0.87f, 0.665f, 0.455f, -0.225f, 0.415f},
    {0.52f, 0.87f, 0.44f, 0.87f, 0.05f, -0.35f},
};

std::uint8_t channel(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f)); }

bool in_bolt(float u, float v) {
  // Counts the edges to the right of the point; an odd number means inside. At v = 0.3 the edges
  // lie near x = 0.467 and 0.535, so u = 0.5 has one to its right and is inside, while u = 0.4 has
  // two.
  int crossings = 0;
  for (const auto& e : kEdges) {
    if (!(v >= e.v0 && v < e.v1)) continue;
    float x = e.base_x + ((v - e.base_v) * e.dx) / e.dv;
    if (x > u) ++crossings;
  }
  return crossings % 2 == 1;
}

}  // namespace

std::vector<std::uint8_t> make_window_icon() {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(kIconSize) * kIconSize * 4, 0);
  for (int y = 0; y < kIconSize; ++y) {
    // Runs from 0 on the top row to 1 on the bottom row, 63.
    float t = static_cast<float>(y) / 63.0f;
    std::uint8_t bolt[3] = {channel(255.0f), channel(226.0f - 58.0f * t), channel(92.0f - 92.0f * t)};
    std::uint8_t square[3] = {channel(88.0f - 65.0f * t), channel(166.0f - 74.0f * t), channel(255.0f - 41.0f * t)};
    float v = (static_cast<float>(y) + 0.5f) / 64.0f;
    for (int x = 0; x < kIconSize; ++x) {
      auto* p = &px[(static_cast<std::size_t>(y) * kIconSize + x) * 4];
      float u = (static_cast<float>(x) + 0.5f) / 64.0f;
      if (in_bolt(u, v)) {
        p[0] = bolt[0], p[1] = bolt[1], p[2] = bolt[2], p[3] = 255;
        continue;
      }
      float cx = static_cast<float>(x) + 0.5f, cy = static_cast<float>(y) + 0.5f;
      // Distance to the inner square from 14 to 50, zero within it. The limit of 196 is 14
      // squared, which rounds the corners: pixel (0, 0) gives 13.5² + 13.5² = 364.5 and stays
      // transparent.
      float dx = cx < 14 ? 14 - cx : cx > 50 ? cx - 50 : 0;
      float dy = cy < 14 ? 14 - cy : cy > 50 ? cy - 50 : 0;
      if (dx * dx + dy * dy <= 196) p[0] = square[0], p[1] = square[1], p[2] = square[2], p[3] = 255;
    }
  }
  return px;
}

}  // namespace kavri::gui
