// The settings overlay: the section list in a side panel and the settings page beside it,
// one section at a time. Every control writes the App's settings at once; the frame's
// settings save writes the file. No Apply button.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <kavri/nat/interfaces.hpp>
#include <kavri/transport/cipher.hpp>

#include "kavri/window/window.hpp"
#include "offthread/off_thread.hpp"
#include "settings_tab/diagnostics_summary.hpp"
#include "shell/page_registry.hpp"

namespace kavri::gui {

class App;
struct SettingsState;

// The page's state held by the App.
struct SettingsPageState {
  std::uint8_t section = 0;  // SettingsSection
  std::optional<DiagnosticsSummary> diagnostics;  // none until first computed, emptied by Clear
  // The folder scan behind the summary runs off the GUI thread; a scan started before a Clear
  // (an older generation) is not taken.
  bool diagnostics_scanning = false;
  std::uint64_t diagnostics_generation = 0;
  // The last settings save failed: said at the top of the page until a save succeeds or the
  // user dismisses it.
  std::optional<std::string> save_error;
};

// Width of the section list's side panel.
inline constexpr float kSettingsListWidth = 176;

// The overlay body the router draws: the list panel and the page in a scroll area.
void settings_overlay(App& app, bool busy);
// The overlay's slot in the central panel.
PageSlot settings_page_slot(App& app);
// The page itself: the chosen section.
void settings_page(App& app, bool busy);

// The canonical text of the settings as they stand (the state and the process-wide values):
// the frame compares it before and after drawing to ask for the frame that saves a change.
std::string settings_fingerprint(const SettingsState& state);

// The sections drawn by their own files.

// What the Connection section draws from: the settings its controls edit, the machine's
// interfaces for the multiconnect list, and whether a transfer session connects or is
// connected (the section is then drawn locked).
struct ConnectionView {
  SettingsState& settings;
  const std::vector<nat::NetInterface>& interfaces;
  bool busy = false;
};
// What the user asked for in the section this frame, applied after drawing.
struct ConnectionIntent {
  std::optional<transport::CipherChoice> cipher;  // a cipher picked: the process-wide choice follows
  bool operator==(const ConnectionIntent&) const = default;
};
ConnectionIntent connection_settings(const ConnectionView& view);
void apply_connection_intent(const ConnectionIntent& intent);

// What the Security section uses: the settings it edits, the page state that holds the
// diagnostics summary, and the window's off-thread work for the folder scan behind it.
struct SecuritySectionContext {
  SettingsState& settings;
  SettingsPageState& page;
  OffThread& work;
};
// What the user asked for in the section this frame, applied after drawing.
struct SecurityIntent {
  bool clear_diagnostics = false;  // the Clear button: its confirmation opens
};
SecurityIntent security_settings(SecuritySectionContext& c);

}  // namespace kavri::gui
