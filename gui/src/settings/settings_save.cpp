// Gated, change-driven save of gui_settings.json.
#include "settings/settings_save.hpp"

#include <kavri/core/profile_files.hpp>
#include <kavri/core/profile_key.hpp>
#include <kavri/core/userdirs.hpp>
#include <kavri/runtime/log.hpp>

#include "settings/app_settings.hpp"
#include "settings/settings_snapshot.hpp"

namespace kavri::gui {

std::optional<std::uint32_t> current_profile_key_gen() {
  auto key = core::active_profile_key();  // the copy wipes itself at the end of this scope
  if (!key) return std::nullopt;
  return key->gen;
}

bool settings_owner_changed(const SettingsBook& book) {
  // Both comparisons are between optionals: no key matches no key, but differs from a key of
  // generation 0, so locking or unlocking the profile counts as a change.
  return core::current_user_id() != book.owner || current_profile_key_gen() != book.key_gen;
}

WriteResult write_settings_file(std::string_view canonical) {
  auto dir = core::user_state_dir();
  if (!dir) return {SaveOutcome::NotWritten, dir.error().message};
  return write_settings_file_in(canonical, *dir);
}

WriteResult write_settings_file_in(std::string_view canonical, const std::filesystem::path& dir) {
  // The file receives the parsed record rendered again, not the canonical text itself, so only
  // what the parser has accepted can replace the old file.
  auto record = parse_app_settings(canonical);
  if (!record) {
    runtime::log("settings", "save: the settings do not read back ({}); gui_settings.json left as it was",
                 record.error().message);
    return {SaveOutcome::ReadBackFailed, {}};
  }
  if (auto w = core::write_profile_file(dir / "gui_settings.json", render_app_settings(*record)); !w) {
    return {SaveOutcome::NotWritten, core::profile_error_text(w.error())};
  }
  if (record->signal && !record->signal->empty()) core::write_profile_meta(*record->signal);
  return {SaveOutcome::Written, {}};
}

SaveOutcome write_settings_text(std::string_view canonical) { return write_settings_file(canonical).outcome; }

ChangeCheck check_settings_change(SettingsBook& book, std::string snapshot) {
  // The owner gates come before the comparison, so a snapshot refused here leaves last_snapshot
  // untouched.
  if (core::current_user_id() != book.owner) return {SaveOutcome::OtherOwner, {}};
  if (current_profile_key_gen() != book.key_gen) return {SaveOutcome::OtherOwner, {}};
  if (snapshot == book.last_snapshot) return {SaveOutcome::Unchanged, {}};
  // Recorded before writing, so a write that fails is not retried until the next change.
  book.last_snapshot = std::move(snapshot);
  // Tested after the snapshot is recorded, so Blocked is reported once per change; the same text
  // on the next call gives Unchanged.
  if (book.writes_blocked) return {SaveOutcome::Blocked, {}};
  // Written here means only that the text is due for writing. The caller does the write, and
  // save_gui_settings returns that write's own outcome instead.
  return {SaveOutcome::Written, book.last_snapshot};
}

SaveOutcome save_gui_settings(SettingsBook& book, const SettingsState& state, const ProcessSwitches& switches) {
  auto check = check_settings_change(book, settings_snapshot(state, switches));
  if (!check.changed) return check.outcome;
  return write_settings_text(*check.changed);
}

}  // namespace kavri::gui
