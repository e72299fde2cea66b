// The transfer pages' host: their slots in the central panel (Start, Activity, Send and
// Receive), each building its page's view from the session's records and the pages' state and
// carrying out the page's intent after drawing (runtime tasks, session control, file dialogs
// off the GUI thread); the page family's part of a new session's inputs and its frame step;
// the file dialog the tag pages share.
#pragma once

#include <functional>

#include "kavri/window/window.hpp"
#include "request_tab/request_rules.hpp"
#include "settings/settings_state.hpp"
#include "shell/firewall.hpp"
#include "shell/page_registry.hpp"
#include "shell/toasts.hpp"
#include "transfer_tab/pages_state.hpp"

namespace kavri::gui {

struct SessionHost;
struct TagHost;
struct CloudTab;
struct AppIconSlot;

// What the transfer pages read and change, named once when the window is built (the App holds
// one over its own records): session control (the transfer records, the page shown, the
// notices, the runtime, the repaint handle, the sign-in record whose plan sets the size limit),
// the settings the pages show and change, the tag host (tag mode, the recipient picker, the
// pending offers), the toasts, the firewall state of the start page's footer, the Request
// page's packages and the Skyvel page's transfers the activity overlay lists, and the
// application icon of the start page.
struct TransferHost {
  SessionHost& session;
  SettingsState& settings;
  TagHost& tag;
  ToastList& toasts;
  const SharedFirewall& firewall;
  const RequestPageState& requests;
  CloudTab& cloud;
  AppIconSlot& app_icon;
  // The one way to change the main page.
  std::function<void(Page)> set_page = {};
  // What the neighbouring page families give the activity overlay and the Send form; set
  // where the window is built (each may stay empty: nothing shown, nothing done).
  std::function<bool()> storage_running = {};                      // a storage transfer runs
  std::function<void(window::Frame&)> storage_section = {};        // the storages' section
  std::function<void(const RequestNav&)> open_package_folders = {};  // a package's folders on the Skyvel page
  std::function<void(bool transfer_running)> compress_toggle = {};   // the compression switch
};

// The start page: its scroll area above the footer row, which stays in view.
PageSlot start_page_slot(TransferHost& host);
// The activity overlay in its scroll area.
PageSlot activity_page_slot(TransferHost& host);
// Send (NavTarget::Send) or Receive: the page header's row (only the title while the other
// page's session is busy), then the page in its scroll area under the update banner.
PageSlot transfer_page_slot(TransferHost& host, NavTarget target, const char* title_key);

// Registers the pages' part of a new session's inputs (the catalog callback into the receive
// rows) and the file dialogs' opener on the host's off-thread work. Called once when the
// window is built.
void install_transfer_pages(TransferHost& host);
// The page family's frame step, before the panels: the answers of a closed file dialog, the
// conflict card's keep choice reset while no session is busy, and files dropped this frame.
void transfer_pages_step(TransferHost& host, const window::Frame& frame, bool busy);

// The folder chooser for the download folder (its answer becomes the Save to folder in the
// next frame), and whether a dialog is open or its answer not yet taken.
void open_out_dir_dialog(TransferPagesState& pages, const window::RepaintHandle& repaint);
bool file_dialog_busy(const TransferPagesState& pages);

}  // namespace kavri::gui
