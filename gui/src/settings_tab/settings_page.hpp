// The settings overlay: the section list in a side panel and the settings page beside it,
// one section at a time. Every control writes the settings at once; the frame's settings
// save writes the file. No Apply button.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <kavri/nat/interfaces.hpp>
#include <kavri/transport/cipher.hpp>

#include "account/account_tasks.hpp"
#include "kavri/window/window.hpp"
#include "offthread/off_thread.hpp"
#include "offthread/window_work.hpp"
#include "settings_tab/diagnostics_summary.hpp"
#include "settings_tab/settings_page_state.hpp"
#include "shell/app.hpp"
#include "shell/page_registry.hpp"

namespace kavri::gui {

struct SettingsState;

// Width of the section list's side panel.
inline constexpr float kSettingsListWidth = 176;

// The overlay's host: what its sections show and change.
struct SettingsHost {
  SettingsState& settings;
  SettingsPageState& page;                          // the section, the summary, the failed save
  BrandingState& branding;                          // the Branding section
  const update::UpdateHandle& update;               // the Update section
  std::shared_ptr<Guarded<SignInState>> sign_in;   // signed in or not (Branding)
  const std::vector<nat::NetInterface>& interfaces;  // the Connection section's bondable list
  ModalFlags& modals;                               // the clear-diagnostics window
  AccountHost account;                              // the Profile section
  WindowWork work;

  // The overlay body the router draws: the list panel and the page in a scroll area.
  void overlay(bool busy);
  // The overlay's slot in the central panel.
  PageSlot page_slot();
  // The page itself: the chosen section.
  void section_page(bool busy);
};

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
