// What the window shows of the update machinery: the rows of the settings page's Update
// section, the update-required banner, and the steps that start a check, a download or the
// install on the runtime. Drawing only reads the shared state under its lock (copied at once).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <kavri/runtime/runtime.hpp>
#include <kavri/signal/messages.hpp>

#include "update/update_state.hpp"

namespace kavri::window {
class Frame;
}

namespace kavri::gui {

// The error text of a failed check, download or install in the current language.
std::string failed_text(const update::Failed& f);

// The Check now button is disabled while a check or a download runs.
bool check_now_enabled(const update::UpdateState& s);

// Sets Checking and spawns the update check on `rt`.
void start_update_check(const runtime::Executor& rt, const update::UpdateHandle& shared);

// What the Update section shows: the update state and whether an install is starting, read
// under the shared record's lock.
struct UpdateView {
  update::UpdateState state;
  bool installing = false;
};
UpdateView update_view(const update::UpdateHandle& shared);
// What the user asked for in the section this frame, applied after drawing.
struct UpdateIntent {
  bool check = false;     // Check now
  bool download = false;  // Install: download the available release
  bool install = false;   // Install now: start the staged installer
};
// The Update section below its automatic-update checkbox: the check row, then the lines and
// buttons of the state. `busy`: a transfer session connects or is connected.
UpdateIntent update_section_rows(const UpdateView& view, bool busy, bool dark_mode);
// Starts what the intent asks for, of the state the section was drawn from, on `rt`.
void apply_update_intent(const runtime::Executor& rt, const update::UpdateHandle& shared, const UpdateView& view,
                         const UpdateIntent& intent);

// The banner shown at the top of the pages while the signalling server refuses this version:
// nothing without an upgrade notice.
struct BannerView {
  std::string link;  // the official updateUrl, else the download page
  std::string text;  // the notice's message, else update.required with {min} = update.required_latest
};
std::optional<BannerView> update_required_view(const std::optional<signal::SignalError>& notice,
                                               const update::UpdateSite& site = update::official_site());
// The banner's head: the no-entry sign in `colour` (ImU32), the title, and beside them
// update_required_button, a "Download update" button that opens `link` in a new browser tab
// (unless `open_link` is false, for tests). True on the frame of the click.
bool update_required_header(std::uint32_t colour, const std::string& link, bool open_link = true);
bool update_required_button(const std::string& link, bool open_link = true);
// Draws the banner for `notice`; true on the frame its button was clicked (the link is then
// opened in the browser unless `open_link` is false, for tests).
bool update_required_banner(const std::optional<signal::SignalError>& notice, bool open_link = true);

// Per frame: closes the window once the installer has started.
void update_frame_step(const update::UpdateHandle& shared, window::Frame& frame);

}  // namespace kavri::gui
