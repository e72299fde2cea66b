// The transfer pages on the App: their slots in the central panel (Start, Activity, Send and
// Receive), each building its page's view from the session's records and the pages' state and
// carrying out the page's intent after drawing (runtime tasks, session control, file dialogs
// off the GUI thread); the page family's part of a new session's inputs and its frame step;
// the file dialog the tag pages share.
#pragma once

#include "kavri/window/window.hpp"
#include "shell/page_registry.hpp"

namespace kavri::gui {

class App;

// The start page: its scroll area above the footer row, which stays in view.
PageSlot start_page_slot(App& app);
// The activity overlay in its scroll area.
PageSlot activity_page_slot(App& app);
// Send (NavTarget::Send) or Receive: the page header's row (only the title while the other
// page's session is busy), then the page in its scroll area under the update banner.
PageSlot transfer_page_slot(App& app, NavTarget target, const char* title_key);

// Registers the pages' part of a new session's inputs (the catalog callback into the receive
// rows). Called once when the App is created.
void install_transfer_pages(App& app);
// The page family's frame step, before the panels: the answers of a closed file dialog, the
// conflict card's keep choice reset while no session is busy, and files dropped this frame.
void transfer_pages_step(App& app, const window::Frame& frame, bool busy);

// The folder chooser for the download folder (its answer becomes the Save to folder in the
// next frame), and whether a dialog is open or its answer not yet taken.
void open_out_dir_dialog(App& app);
bool file_dialog_busy(App& app);

}  // namespace kavri::gui
