// Gated, change-driven save of gui_settings.json.
#include "main/settings/settings_save.hpp"

#include <kavri/core/profile_files.hpp>
#include <kavri/core/profile_key.hpp>
#include <kavri/core/userdirs.hpp>
#include <kavri/runtime/log.hpp>

#include "main/settings/app_settings.hpp"
#include "main/settings/settings_snapshot.hpp"

namespace kavri::gui {

std::optional<std::uint32_t> current_profile_key_gen() {
  auto key = core::active_profile_key();  // the copy wipes itself at the end of this scope
  if (!key) return std::nullopt;
  return key->gen;
}

bool settings_owner_changed(const SettingsBook& book) {
  // Two absent values compare equal, so staying without a key is no change. Going from generation
  // 3 to no key, or to generation 4, is one.
  return core::current_user_id() != book.owner || current_profile_key_gen() != book.key_gen;
}

SaveOutcome write_settings_text(std::string_view canonical) {
  // Parsed back before anything touches the disk, so text that cannot be loaded again never
  // replaces the existing file.
  auto record = parse_app_settings(canonical);
  if (!record) {
    runtime::log("settings", "save: the settings do not read back ({}); gui_settings.json left as it was",
                 record.error().message);
    return SaveOutcome::ReadBackFailed;
  }
  auto dir = core::user_state_dir();
  if (!dir) return SaveOutcome::NotWritten;
  if (!core::write_profile_file(*dir / "gui_settings.json", render_app_settings(*record))) {
    return SaveOutcome::NotWritten;
  }
  // Reached only once the record is written; a failed write leaves the profile meta alone.
  if (record->signal && !record->signal->empty()) core::write_profile_meta(*record->signal);
  return SaveOutcome::Written;
}

SaveOutcome save_gui_settings(SettingsBook& book, const SettingsState& state, const ProcessSwitches& switches) {
  // Checked before anything else, so settings loaded for one account or key are not written into
  // the profile of another.
  if (core::current_user_id() != book.owner) return SaveOutcome::OtherOwner;
  if (current_profile_key_gen() != book.key_gen) return SaveOutcome::OtherOwner;
  std::string text = settings_snapshot(state, switches);
  if (text == book.last_snapshot) return SaveOutcome::Unchanged;
  // Recorded before writing, so a write that fails is not retried until the next change.
  book.last_snapshot = std::move(text);
  // text has been moved from, so the book's copy is what gets written.
  return write_settings_text(book.last_snapshot);
}

}  // namespace kavri::gui
