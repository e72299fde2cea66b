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
// The book's `read_from`, when a reload off the GUI thread set it, is the record of the
// settings as they stood when the read began: a field changed since then (by the user, while
// the read ran) keeps its new value over the file's, and counts as a change for the next save.
// `locked` is what the read found of the profile (none: it is looked at here).
std::uint64_t begin_settings_reload(SettingsBook& book);
struct SettingsReloadFinish {
  bool applied = false;
  std::optional<std::string> notice;
};
SettingsReloadFinish finish_settings_reload(SettingsState& state, SettingsBook& book, std::uint64_t generation,
                                            LoadedSettings loaded, std::optional<bool> locked = std::nullopt);

// A reload begun for a read off the GUI thread: the book takes the account and key signed in
// now, is marked loading and keeps the settings as they stand now (`read_from`); `job` (for
// the off-thread work) first writes what was left of the previous owner's settings, then
// reads; its result goes to finish_settings_reload with `generation`.
struct SettingsReloadStart {
  std::uint64_t generation = 0;
  std::function<SettingsRead()> job;
};
SettingsReloadStart start_settings_reload(const SettingsState& state, SettingsBook& book, SettingsWrites& writes);

// The exit while such a read runs: the frame that would apply it never comes, so the owner's
// file is read once more on the calling thread, after the read under way has ended (it holds
// the settings file's lane, which the exit's last save waits for anyway), and applied as that
// frame applies it; a setting changed during the read is then a change the exit's last save
// writes. False when no read was under way, or the account or key changed meanwhile.
bool finish_settings_reload_here(SettingsState& state, SettingsBook& book, const SettingsWrites& writes);

// `loaded` with every field that differs between `before` and `now` taken from `now`.
AppSettings keep_changes(AppSettings loaded, const AppSettings& before, const AppSettings& now);

// The per-frame save with the process-wide values as they stand.
SaveOutcome save_settings_now(SettingsBook& book, const SettingsState& state);

}  // namespace kavri::gui
