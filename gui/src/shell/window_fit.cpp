/*
 * Computes the size and position that bring a window within its monitor, and leaves applying them
 * to the caller. Until every measure is reported, the result stays not done.
 */
#include "shell/window_fit.hpp"

#include <cmath>

namespace kavri::gui {

float min_keep_number(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? a : b;
}

float max_keep_number(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}

FitCommands compute_window_fit(const FitInput& in) {
  FitCommands out;
  if (!in.monitor_size || !in.inner_rect || !in.outer_rect) return out;
  if (in.monitor_size->x < 200 || in.monitor_size->y < 200) return out;
  out.done = true;
  // The floor also takes the place of a zero or NaN factor, so the divisions below get a usable
  // number.
  float scale = max_keep_number(in.pixels_per_point, 0.1f);
  window::Vec2 available{in.monitor_size->x / scale - 8, in.monitor_size->y / scale - 44};
  window::Vec2 inner = in.inner_rect->size();
  window::Vec2 outer = in.outer_rect->size();
  // A component that is not a number stays as computed (max keeps it).
  window::Vec2 deco{max_keep_number(outer.x - inner.x, 0), max_keep_number(outer.y - inner.y, 0)};
  if (std::isnan(outer.x - inner.x)) deco.x = outer.x - inner.x;
  if (std::isnan(outer.y - inner.y)) deco.y = outer.y - inner.y;
  // With 1366 x 768 at scale 1, 724 points of height remain; a 30 point title bar leaves 694 for
  // the inner rectangle.
  window::Vec2 new_inner{min_keep_number(inner.x, available.x - deco.x), min_keep_number(inner.y, available.y - deco.y)};
  // Differences up to half a point count as rounding and give no command.
  if (new_inner.x < inner.x - 0.5f || new_inner.y < inner.y - 0.5f) out.inner_size = new_inner;
  window::Vec2 corner = in.outer_rect->min;
  window::Vec2 pos{max_keep_number(min_keep_number(corner.x, available.x - (deco.x + new_inner.x)), 0),
                   max_keep_number(min_keep_number(corner.y, available.y - (deco.y + new_inner.y)), 0)};
  if (std::fabs(pos.x - corner.x) > 0.5f || std::fabs(pos.y - corner.y) > 0.5f) out.outer_position = pos;
  return out;
}

}  // namespace kavri::gui
