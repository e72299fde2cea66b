// The settings' Branding section: the fetch of the account's branding, the status line while
// none has come, the locked notice, the name block, the logo block (logo_editor.cpp) and the
// preview; and the frame's step that applies the branding results.
#pragma once

#include <string>

#include <kavri/runtime/runtime.hpp>

#include "settings_tab/branding_rules.hpp"

namespace kavri::gui {

class App;

void branding_section(App& app);

// Starts the fetch unless one is in flight (the loading flag set, the error cleared).
void spawn_branding_fetch(BrandingState& s, const runtime::Executor& ex, const std::string& signal);
// The row shown while no branding has come: the spinner while it loads, else the last error
// with Retry.
void branding_status_line(App& app);

// The frame's step: every queued result applied in arrival order, a logo decoded off the GUI
// thread; the fetch flag cleared while the settings are closed.
void branding_results_step(App& app);

// The logo block and its editor (logo_editor.cpp).
struct LogoView {
  bool has_logo = false;
  std::optional<std::string> logo_mime;
  std::optional<std::uint64_t> logo_bytes;
  bool busy = false;
  std::string signal;
};
void logo_section(App& app, const LogoView& view);
// Opens the editor on a picture already decoded (the file pick's last step).
void open_logo_editor(App& app, PickedLogo picked);

}  // namespace kavri::gui
