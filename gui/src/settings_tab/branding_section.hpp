// The settings' Branding section: the status line while no branding has come, the locked
// notice, the name block, the logo block (logo_editor.cpp) and the preview; the step that
// starts what the user asked for after drawing; and the frame's step that applies the
// branding results.
#pragma once

#include <string>

#include <kavri/runtime/runtime.hpp>

#include "kavri/window/repaint.hpp"
#include "offthread/off_thread.hpp"
#include "settings_tab/branding_rules.hpp"

namespace kavri::gui {

// What the section draws from: its own state (the name field and the editor's crop are edited
// in place, as widgets do), whether an account is signed in, and the theme.
struct BrandingView {
  BrandingState& state;
  bool signed_in = false;
  bool dark_mode = false;
};
// What the user asked for in the section this frame, started after drawing.
struct BrandingIntent {
  bool sign_in = false;      // the signed-out block's Sign in
  bool fetch = false;        // the first view while signed in, or Retry
  bool save_name = false;    // Save name, or Enter in a changed field
  bool choose_logo = false;  // Choose logo / Replace logo
  bool remove_logo = false;
  bool upload_logo = false;  // the editor's Save logo
  bool cancel_edit = false;  // the editor's Cancel, or Escape
  bool prepare = false;      // the edited crop has been quiet long enough to be prepared
  bool repaint_soon = false; // work runs or the crop waits: frames keep coming
  bool operator==(const BrandingIntent&) const = default;
};
BrandingIntent branding_section(const BrandingView& view);

// What starting the asked-for work uses: the section's state and its result channel (inside
// it), the runtime, the window's off-thread work, the signalling server and a repaint request.
struct BrandingContext {
  BrandingState& state;
  runtime::Executor executor;
  OffThread& work;
  std::string signal;
  window::RepaintHandle repaint;
};
// Starts what the intent asks for (the sign-in is the shell's: the caller starts it).
void apply_branding_intent(BrandingContext& c, const BrandingIntent& intent);

// Starts the fetch unless one is in flight (the loading flag set, the error cleared).
void spawn_branding_fetch(BrandingState& s, const runtime::Executor& ex, const std::string& signal);

// The frame's step: every queued result applied in arrival order, a logo decoded off the GUI
// thread; the fetch flag cleared while the settings are closed.
void branding_results_step(BrandingState& s, OffThread& work, const window::RepaintHandle& repaint, bool settings_open);

// The logo block and its editor (logo_editor.cpp): what the block shows beside the state, and
// what its clicks ask for, filled into `intent`.
struct LogoView {
  bool has_logo = false;
  std::optional<std::string> logo_mime;
  std::optional<std::uint64_t> logo_bytes;
  bool busy = false;
  bool dark_mode = false;
};
void logo_section(BrandingState& s, const LogoView& view, BrandingIntent& intent);
// The logo block's part of the intent: the pick, the removal, the preparation and the
// upload started, the editor closed.
void apply_logo_intent(BrandingContext& c, const BrandingIntent& intent);
// Opens the editor on a picture already decoded (the file pick's last step).
void open_logo_editor(BrandingState& s, PickedLogo picked);

}  // namespace kavri::gui
