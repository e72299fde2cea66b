// The desktop's colour scheme as last read, process-wide (none: not known, or no preference),
// which "Auto (system)" follows.
#pragma once

#include <optional>

#include "kit/theme.hpp"

namespace kavri::gui {

void set_system_theme(std::optional<SystemTheme> theme);
std::optional<SystemTheme> system_theme();

}  // namespace kavri::gui
