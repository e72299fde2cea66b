// The reusable settings controls: the section list of the settings overlay, the theme choice,
// the units grid, the compression switch and the multiconnect switch with
// its list of bondable interfaces. Each writes the settings (or a process-wide switch)
// in the frame the user acts; the frame's settings save writes the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <kavri/nat/interfaces.hpp>

namespace kavri::gui {

struct SettingsState;

// Seven rows 38 high, as wide as the panel; a click selects the section.
void settings_section_list(std::uint8_t& section);
// Three selectable options on the theme text.
void theme_options(std::string& theme);
// Speed and storage units, set on the process-wide switches.
void units_grid();
// "Compress:" and the switch; hover text says a running transfer keeps its own codec.
void compress_toggle(SettingsState& s, bool transfer_running);
// The multiconnect checkbox and, while on, the bondable interface list of `interfaces`.
void multiconnect_toggle(SettingsState& s, const std::vector<nat::NetInterface>& interfaces);
// A checkbox per bondable entry of `interfaces`, ticked when `chosen` holds its address.
void bondable_interface_list(std::vector<std::string>& chosen, const std::vector<nat::NetInterface>& interfaces);

}  // namespace kavri::gui
