// Reset, load, apply, snapshot.
#include "settings/settings_cycle.hpp"

#include <variant>

#include <kavri/agent/sas_gate.hpp>
#include <kavri/core/profile_key.hpp>
#include <kavri/core/userdirs.hpp>

#include "settings/settings_apply.hpp"
#include "settings/settings_snapshot.hpp"
#include "settings/settings_units.hpp"

namespace kavri::gui {

namespace {
// Locked means that someone is signed in, no key is active and the profile is sealed. Without a
// user there is nothing to lock.
bool profile_locked_now() {
  if (!core::current_user_id()) return false;
  if (core::active_profile_key()) return false;  // the copy is wiped as it goes
  return core::profile_is_sealed();
}
}  // namespace

std::uint64_t begin_settings_reload(SettingsBook& book) {
  book.owner = core::current_user_id();
  book.key_gen = current_profile_key_gen();
  book.loading = true;
  book.read_from.reset();
  // The new number outdates any load still running: if load 3 is being read when load 4 begins,
  // the result of 3 no longer matches and is dropped.
  return ++book.load_generation;
}

// Compares field by field through the member pointers of settings_fields. A field changed and then
// changed back counts as unchanged, and one that became absent is made absent in the result as
// well.
AppSettings keep_changes(AppSettings loaded, const AppSettings& before, const AppSettings& now) {
  for (const auto& field : settings_fields())
    std::visit(
        [&](auto member) {
          if (before.*member != now.*member) loaded.*member = now.*member;
        },
        field.member);
  return loaded;
}

SettingsReloadStart start_settings_reload(const SettingsState& state, SettingsBook& book, SettingsWrites& writes) {
  SettingsReloadStart out;
  const ProcessSwitches switches = read_process_switches();
  AppSettings before = snapshot_record(state, switches);
  // The job takes the previous owner's last text from the book before it changes hands.
  out.job = writes.reload_job(book, canonical_app_settings(before), core::current_user_id(), current_profile_key_gen());
  // Clears `read_from`, so the snapshot can be stored only after this call.
  out.generation = begin_settings_reload(book);
  book.read_from = std::move(before);
  return out;
}

SettingsReloadFinish finish_settings_reload(SettingsState& state, SettingsBook& book, std::uint64_t generation,
                                            LoadedSettings loaded, std::optional<bool> locked) {
  SettingsReloadFinish out;
  // A stale result returns before anything is touched, so the book stays marked as loading.
  if (generation != book.load_generation || settings_owner_changed(book)) return out;
  if (!locked) locked = profile_locked_now();
  std::optional<AppSettings> changed;
  if (const auto& before = book.read_from) {
    // Taken before `apply` runs, since that overwrites both the state and the process-wide values
    // the snapshot is built from.
    const AppSettings now = snapshot_record(state, read_process_switches());
    if (now != *before) changed = keep_changes(loaded.record, *before, now);
  }
  book.loading = false;
  book.read_from.reset();
  out.applied = true;
  // The reset below would replace the active level with the default; it is put back and changes
  // only if the record names a known profile.
  const auto active = state.active_security_level;
  auto apply = [&](const AppSettings& record) {
    state = default_settings_state(core::default_download_dir());
    state.active_security_level = active;
    // The units live outside the state, so resetting the state does not cover them. Without this
    // line the previous account's units would survive wherever the record has no such key.
    set_process_units(SpeedUnits::Mbps, StorageUnits::MB);
    // A locked profile's settings cannot be read: the level and the enforcement in force stay
    // (never lowered by a reload); the stored ones apply once the key arrives and the settings
    // are loaded again.
    if (!*locked) agent::set_enforce_verification(false);
    apply_settings(state, record);
  };
  apply(loaded.record);
  // Must stand between the two applies: the snapshot describes the file's content, so the changes
  // applied next differ from it and get saved.
  book.last_snapshot = settings_snapshot(state, read_process_switches());
  if (changed) apply(*changed);  // what changed meanwhile, saved as a change
  book.writes_blocked = loaded.trouble && !loaded.trouble->kept_at;
  if (loaded.trouble) out.notice = settings_trouble_notice(*loaded.trouble);
  return out;
}

bool finish_settings_reload_here(SettingsState& state, SettingsBook& book, const SettingsWrites& writes) {
  if (!book.loading) return false;
  SettingsRead read =
      OffThread::run_in_lane_here(*writes.lane, [&] { return writes.reader(book.owner, book.key_gen); });
  if (!read.loaded) return false;
  // Passes the book's own generation, so only a changed account or key can still cause the result
  // to be dropped.
  return finish_settings_reload(state, book, book.load_generation, std::move(*read.loaded), read.locked).applied;
}

std::optional<std::string> reload_settings(SettingsState& state, SettingsBook& book, const DefaultsSources& sources) {
  // This clears `read_from`, so no changes are merged in: the load runs on the same thread and
  // nothing can change meanwhile.
  const std::uint64_t generation = begin_settings_reload(book);
  return finish_settings_reload(state, book, generation, load_gui_settings_reporting(sources)).notice;
}

SaveOutcome save_settings_now(SettingsBook& book, const SettingsState& state) {
  return save_gui_settings(book, state, read_process_switches());
}

}  // namespace kavri::gui
