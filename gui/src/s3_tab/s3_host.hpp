// The App's side of the storage page: the page state it holds for the signed-in user, the
// page drawn in the router's storage slot, and the storage card of the Activity overlay.
#pragma once

#include "kavri/window/window.hpp"
#include "s3_tab/s3_actions.hpp"

namespace kavri::gui {

class App;

// A fresh page state for the account signed in now (the running transfers of the previous
// one are stopped), its integrations read off the GUI thread, the storage settings taken over.
void reset_storage_page(App& app);
// The window closes: the integrations file's writes not run yet run now, on this thread, after
// the one under way (nothing the user saved or removed is lost).
void finish_storage_writes(App& app);
// The storage settings of the App set on its storage page (after a settings load).
void apply_storage_settings(App& app);
// The page's file dialogs: the desktop portal's, run off the GUI thread.
PickLocalPath storage_picker(App& app);
// One frame of the storage page with its dialogs; the page's tuning and download folder go
// back into the settings.
void storage_page(App& app, window::Frame& frame, const PickLocalPath& pick);
// Whether storage transfers run (the Activity overlay then has something to show).
bool storage_transfers_running(const App& app);
// The Activity overlay's storage section: 8 points of space and a card with the running
// storage transfers, only while some run.
void storage_activity_section(App& app, window::Frame& frame);

}  // namespace kavri::gui
