// Saving the settings: once per frame the state's snapshot is compared with the text last
// loaded or written, and gui_settings.json is written (sealed while a profile key is active)
// only when they differ. A save is held back while the signed-in account or the profile key
// is not the one the settings were loaded under, so one account's settings never reach
// another account's folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "settings/app_settings.hpp"
#include "settings/settings_state.hpp"

namespace kavri::gui {

// The application's bookkeeping of the settings it loaded.
struct SettingsBook {
  std::optional<std::string> owner;      // account the settings were loaded under
  std::optional<std::uint32_t> key_gen;  // generation of the profile key then active
  std::string last_snapshot;             // canonical text as loaded or last written
  // The user's file exists but could neither be read nor moved aside: nothing may replace it.
  bool writes_blocked = false;
  // The owner's settings are being read off the GUI thread: nothing is saved until they are
  // applied (what the frame shows meanwhile is the previous owner's).
  bool loading = false;
  std::uint64_t load_generation = 0;  // raised by every load begun; a later one supersedes
  // While a read off the GUI thread runs: the settings as they stood when it began (a field
  // changed since then keeps its new value over the file's).
  std::optional<AppSettings> read_from;
};

enum class SaveOutcome {
  OtherOwner,      // account or profile key changed since the load: nothing written
  Unchanged,       // the snapshot equals the last one
  Written,
  NotWritten,      // no user folder, or the write failed; not retried until the next change
  ReadBackFailed,  // the snapshot did not read back as a record; the file was kept
  Blocked,         // the user's file could not be read nor moved aside: never written over
};

// A write's outcome with the reason a write failed, for the user.
struct WriteResult {
  SaveOutcome outcome = SaveOutcome::NotWritten;
  std::string error;  // NotWritten: the store's text ("write …: Permission denied"), else empty
};

// The generation of the active profile key (the key copy is wiped at once), if any.
std::optional<std::uint32_t> current_profile_key_gen();

// Whether the signed-in account or the profile key no longer match the book, so the
// per-user state must be reloaded before settings may be saved again.
bool settings_owner_changed(const SettingsBook& book);

// The save step, run at exit (and by tests) on the calling thread: the gates, the comparison
// and the write.
SaveOutcome save_gui_settings(SettingsBook& book, const SettingsState& state, const ProcessSwitches& switches);

// The gates and the comparison of the save, without the write: a snapshot that differs from
// the last one becomes the last one (so a failing write is not retried until the next change)
// and is returned as `changed` for writing.
struct ChangeCheck {
  SaveOutcome outcome = SaveOutcome::Unchanged;
  std::optional<std::string> changed;
};
ChangeCheck check_settings_change(SettingsBook& book, std::string snapshot);

// Writes a snapshot's canonical text as gui_settings.json in the user's folder (and records
// the signalling URL in profile.meta.json after a successful write). A text that does not
// read back as a record is never written: the file stays as it is and the reason is logged.
SaveOutcome write_settings_text(std::string_view canonical);
WriteResult write_settings_file(std::string_view canonical);
// The same into `folder`, the user folder of the account the text belongs to.
WriteResult write_settings_file_in(std::string_view canonical, const std::filesystem::path& folder);

}  // namespace kavri::gui
