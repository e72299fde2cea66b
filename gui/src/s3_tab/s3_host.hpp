// The storage page's host: the page state it keeps for the signed-in user, the page in the
// central panel's Storages slot, and the storage card of the Activity overlay.
#pragma once

#include <optional>

#include "kavri/window/window.hpp"
#include "offthread/window_work.hpp"
#include "s3_tab/s3_actions.hpp"
#include "settings/settings_state.hpp"
#include "shell/page_registry.hpp"

namespace kavri::gui {

struct StorageHost {
  std::optional<S3TabState>& s3;  // the page state of the signed-in user (made at start)
  StorageSettings& settings;      // the page's tuning and download folder, saved with the settings
  WindowWork work;

  // A fresh page state for the account signed in now (the running transfers of the previous
  // one are stopped), its integrations read off the GUI thread, the storage settings taken over.
  void reset();
  // The window closes: the integrations file's writes not run yet run now, on this thread,
  // after the one under way (nothing the user saved or removed is lost).
  void finish_writes();
  // The storage settings set on the page (after a settings load).
  void apply_settings();
  // The page's file dialogs: the desktop portal's, run off the GUI thread.
  PickLocalPath picker();
  // One frame of the page with its dialogs; the page's tuning and download folder go back
  // into the settings.
  void page(window::Frame& frame, const PickLocalPath& pick);
  // The page's slot: its scroll area under the update banner and the notices, then the page.
  PageSlot page_slot();
  // Whether storage transfers run (the Activity overlay then has something to show).
  bool transfers_running() const;
  // The Activity overlay's storage section: 8 points of space and a card with the running
  // storage transfers, only while some run.
  void activity_section(window::Frame& frame);
};

}  // namespace kavri::gui
