// The General section of the settings: theme, the language drop-down, units and start-up. It
// works on the settings record alone; the frame's settings save writes what it changed.
#pragma once

namespace kavri::gui {

struct SettingsState;

void general_section(SettingsState& settings);

}  // namespace kavri::gui
