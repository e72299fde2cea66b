// Saving the settings: once per frame the state's snapshot is compared with the text last
// loaded or written, and gui_settings.json is written (sealed while a profile key is active)
// only when they differ. A save is held back while the signed-in account or the profile key
// is not the one the settings were loaded under, so one account's settings never reach
// another account's folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "main/settings/settings_state.hpp"

namespace kavri::gui {

// The application's bookkeeping of the settings it loaded.
struct SettingsBook {
  std::optional<std::string> owner;      // account the settings were loaded under
  std::optional<std::uint32_t> key_gen;  // generation of the profile key then active
  std::string last_snapshot;             // canonical text as loaded or last written
};

enum class SaveOutcome {
  OtherOwner,      // account or profile key changed since the load: nothing written
  Unchanged,       // the snapshot equals the last one
  Written,
  NotWritten,      // no user folder, or the write failed; not retried until the next change
  ReadBackFailed,  // the snapshot did not read back as a record; the file was kept
};

// The generation of the active profile key (the key copy is wiped at once), if any.
std::optional<std::uint32_t> current_profile_key_gen();

// Whether the signed-in account or the profile key no longer match the book, so the
// per-user state must be reloaded before settings may be saved again.
bool settings_owner_changed(const SettingsBook& book);

// The save step, run once per frame and once at exit.
SaveOutcome save_gui_settings(SettingsBook& book, const SettingsState& state, const ProcessSwitches& switches);

// Writes a snapshot's canonical text as gui_settings.json in the user's folder (and records
// the signalling URL in profile.meta.json after a successful write). A text that does not
// read back as a record is never written: the file stays as it is and the reason is logged.
SaveOutcome write_settings_text(std::string_view canonical);

}  // namespace kavri::gui
