// The settings cycle of start-up and of every change of signed-in account or profile key:
// reset the settings-backed state to the built-in defaults, load the record, apply it, and
// record the account, the key generation and the snapshot of the result, so that a fresh load
// is never written back unchanged.
#pragma once

#include "settings/settings_load.hpp"
#include "settings/settings_save.hpp"
#include "settings/settings_state.hpp"
#include "settings/settings_writes.hpp"
#include <optional>
#include <string>


namespace kavri::gui {

// Records the current account and profile-key generation in the book. The active security
// level is kept: the process-wide level is not reset either; while the profile is locked the
// enforce-verification flag is kept as well, so a reload never lowers the security in force.
// Returns the notice for the user when the settings file could not be read (it was kept aside,
// or, when it could not even be moved, left in place with every save held back).
std::optional<std::string> reload_settings(SettingsState& state, SettingsBook& book,
                                           const DefaultsSources& sources = {});

// The same cycle in two halves, for a load off the GUI thread: `begin_settings_reload` records
// the account and key in the book, marks it loading (no save until the load is applied) and
// returns the load's generation; the read (`load_gui_settings_reporting`) runs anywhere; the
// result is applied with `finish_settings_reload`, which drops it (nullopt) when a later load
// began meanwhile or the account or key changed since, and otherwise returns whether it was
// applied and the notice, as reload_settings does.
//
// `before` is the record of the settings as they stood when the read began: a field changed
// since then (by the user, while the read ran) keeps its new value over the file's, and counts
// as a change for the next save. `locked` is what the read found of the profile (none: it is
// looked at here).
std::uint64_t begin_settings_reload(SettingsBook& book);
struct SettingsReloadFinish {
  bool applied = false;
  std::optional<std::string> notice;
};
SettingsReloadFinish finish_settings_reload(SettingsState& state, SettingsBook& book, std::uint64_t generation,
                                            LoadedSettings loaded, const AppSettings* before = nullptr,
                                            std::optional<bool> locked = std::nullopt);

// A reload begun for a read off the GUI thread: the book takes the account and key signed in
// now and is marked loading; `job` (for the off-thread work) first writes what was left of the
// previous owner's settings, then reads; its result goes to finish_settings_reload with
// `generation` and `before` (the settings as they stood now).
struct SettingsReloadStart {
  std::uint64_t generation = 0;
  AppSettings before;
  std::function<SettingsRead()> job;
};
SettingsReloadStart start_settings_reload(const SettingsState& state, SettingsBook& book, SettingsWrites& writes);

// `loaded` with every field that differs between `before` and `now` taken from `now`.
AppSettings keep_changes(AppSettings loaded, const AppSettings& before, const AppSettings& now);

// The per-frame save with the process-wide values as they stand.
SaveOutcome save_settings_now(SettingsBook& book, const SettingsState& state);

}  // namespace kavri::gui
