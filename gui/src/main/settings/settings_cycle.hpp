// The settings cycle of start-up and of every change of signed-in account or profile key:
// reset the settings-backed state to the built-in defaults, load the record, apply it, and
// record the account, the key generation and the snapshot of the result, so that a fresh load
// is never written back unchanged.
#pragma once

#include "main/settings/settings_load.hpp"
#include "main/settings/settings_save.hpp"
#include "main/settings/settings_state.hpp"

namespace kavri::gui {

// Records the current account and profile-key generation in the book. The active security
// level is kept: the process-wide level is not reset either; while the profile is locked the
// enforce-verification flag is kept as well, so a reload never lowers the security in force.
void reload_settings(SettingsState& state, SettingsBook& book, const DefaultsSources& sources = {});

// The per-frame save with the process-wide values as they stand.
SaveOutcome save_settings_now(SettingsBook& book, const SettingsState& state);

}  // namespace kavri::gui
