// The Skyvel page on the App: its slot in the central panel, which hands the page its settings
// (the QUIC switch and HTTPS lane saved with them, the chosen download folder), the native
// pickers of its uploads off the GUI thread and the files dropped on the window, draws the
// page, and saves what the page changed back into the settings.
#pragma once

#include "shell/page_registry.hpp"

namespace kavri::gui {

class App;

PageSlot cloud_page_slot(App& app);

}  // namespace kavri::gui
