// Reset, load, apply, snapshot.
#include "main/settings/settings_cycle.hpp"

#include <kavri/agent/sas_gate.hpp>
#include <kavri/core/profile_key.hpp>
#include <kavri/core/userdirs.hpp>

#include "main/settings/settings_apply.hpp"
#include "main/settings/settings_snapshot.hpp"
#include "main/settings/settings_units.hpp"

namespace kavri::gui {

namespace {
bool profile_locked_now() {
  if (!core::current_user_id()) return false;
  if (core::active_profile_key()) return false;  // the copy is wiped as it goes
  return core::profile_is_sealed();
}
}  // namespace

void reload_settings(SettingsState& state, SettingsBook& book, const DefaultsSources& sources) {
  book.owner = core::current_user_id();
  book.key_gen = current_profile_key_gen();
  const auto active = state.active_security_level;
  state = default_settings_state(core::default_download_dir());
  state.active_security_level = active;
  set_process_units(SpeedUnits::Mbps, StorageUnits::MB);
  // A locked profile's settings cannot be read: the level and the enforcement in force stay
  // (never lowered by a reload); the stored ones apply once the key arrives and the settings
  // are loaded again.
  if (!profile_locked_now()) agent::set_enforce_verification(false);
  apply_settings(state, load_gui_settings(sources));
  book.last_snapshot = settings_snapshot(state, read_process_switches());
}

SaveOutcome save_settings_now(SettingsBook& book, const SettingsState& state) {
  return save_gui_settings(book, state, read_process_switches());
}

}  // namespace kavri::gui
