// The Skyvel page's host: its slot in the central panel, which hands the page its settings
// (the QUIC switch and HTTPS lane saved with them, the chosen download folder), the native
// pickers of its uploads off the GUI thread and the files dropped on the window, draws the
// page, and saves what the page changed back into the settings.
#pragma once

#include "cloud_tab/cloud_state.hpp"
#include "offthread/off_thread.hpp"
#include "shell/page_registry.hpp"

namespace kavri::gui {

struct SettingsState;

struct CloudHost {
  CloudTab& cloud;          // the page of the signed-in account
  SettingsState& settings;  // the page's settings and the signalling server
  OffThread& work;          // the upload pickers

  PageSlot page_slot();
};

}  // namespace kavri::gui
