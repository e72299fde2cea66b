// Applying a settings record: every present key by its own rule (exact words, clamped
// numbers, unknown texts ignored), then the process-wide values the transfer code reads are
// published from the resulting state, the interface language last. Nothing fails and
// nothing is reported. Runs on the GUI thread after the state was reset and the record loaded.
#pragma once

#include "settings/app_settings.hpp"
#include "settings/settings_state.hpp"

namespace kavri::gui {

// The record's keys carried into the state and the process-wide switches; publishes nothing.
void apply_settings_to(SettingsState& state, ProcessSwitches& switches, const AppSettings& record);

// The process-wide values as they stand now.
ProcessSwitches read_process_switches();

// Publishes the process-wide values from the state and the switches: security level,
// enforce-verification, units, cipher choice, the benchmark's cipher rates (when a report is
// held), the usage-report switches and the interface language (last).
void publish_settings(const SettingsState& state, const ProcessSwitches& switches);

// The whole apply: apply_settings_to over the process-wide switches, then publish_settings.
void apply_settings(SettingsState& state, AppSettings record);

}  // namespace kavri::gui
