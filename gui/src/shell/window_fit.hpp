// The first-frame fit: once the window system has reported the monitor and the window's
// rectangles, a window larger than the monitor is shrunk to fit and moved back onto it.
// It is never enlarged, and done once.
#pragma once

#include <optional>

#include "kavri/window/window.hpp"

namespace kavri::gui {

struct FitInput {
  std::optional<window::Vec2> monitor_size;  // physical pixels
  std::optional<window::Rect> inner_rect;    // points
  std::optional<window::Rect> outer_rect;    // points
  float pixels_per_point = 1.0f;
};

struct FitCommands {
  bool done = false;  // false: not enough reported yet, try again next frame
  std::optional<window::Vec2> inner_size;
  std::optional<window::Vec2> outer_position;
  bool operator==(const FitCommands&) const = default;
};

// Minimum and maximum that never let a value that is not a number replace a valid one.
float min_keep_number(float a, float b);
float max_keep_number(float a, float b);

FitCommands compute_window_fit(const FitInput& in);

}  // namespace kavri::gui
