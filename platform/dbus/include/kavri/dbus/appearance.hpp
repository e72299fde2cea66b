// The desktop's colour scheme, as the desktop portal's settings report it
// (org.freedesktop.appearance color-scheme: 0 no preference, 1 dark, 2 light).
#pragma once

#include <chrono>
#include <optional>

#include "kavri/runtime/result.hpp"

namespace kavri::dbus {

enum class ColorScheme { Dark, Light };

// Asks the portal once (blocking up to `timeout`: call it off the GUI thread). None when the
// desktop states no preference; an error when no portal answers.
Result<std::optional<ColorScheme>> read_color_scheme(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

}  // namespace kavri::dbus
