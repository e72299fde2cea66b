// The settings snapshot: the application's settings-backed state turned into a settings
// record, and that record's canonical text, which the save compares every frame.
#pragma once

#include <string>

#include "settings/app_settings.hpp"
#include "settings/settings_state.hpp"

namespace kavri::gui {

// Always 40 keys, plus `security_profile`, `cloud_http_mode` and `hw_bench` while set.
AppSettings snapshot_record(const SettingsState& state, const ProcessSwitches& switches);

// The canonical (compact) text of snapshot_record.
std::string settings_snapshot(const SettingsState& state, const ProcessSwitches& switches);

}  // namespace kavri::gui
