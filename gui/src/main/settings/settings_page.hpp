// The settings overlay: the section list in a side panel and the settings page beside it,
// one section at a time. Every control writes the App's settings at once; the frame's
// settings save writes the file. No Apply button.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kavri/window/window.hpp"
#include "main/settings/diagnostics_summary.hpp"

namespace kavri::gui {

class App;
struct SettingsState;

// The page's state held by the App.
struct SettingsPageState {
  std::uint8_t section = 0;  // SettingsSection
  std::optional<DiagnosticsSummary> diagnostics;  // none until first computed, emptied by Clear
};

// Width of the section list's side panel.
inline constexpr float kSettingsListWidth = 176;

// The overlay body the router draws: the list panel and the page in a scroll area.
void settings_overlay(App& app, bool busy);
// The page itself: the chosen section.
void settings_page(App& app, bool busy);

// The canonical text of the settings as they stand (the state and the process-wide values):
// the frame compares it before and after drawing to ask for the frame that saves a change.
std::string settings_fingerprint(const SettingsState& state);

// The sections drawn by their own files.
void connection_settings(App& app, bool busy);
void security_settings(App& app);

}  // namespace kavri::gui
