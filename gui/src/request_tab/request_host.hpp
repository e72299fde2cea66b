// The request page's host: the page state kept per signed-in account, the frame's background
// step (results, portal refresh, package poll, the link-copied message and the notifications
// of new packages, whatever page is shown), the page in the router's Requests slot, and the
// folders the Activity overlay's section of received packages opens.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kavri/window/window.hpp"
#include "offthread/window_work.hpp"
#include "request_tab/request_rules.hpp"
#include "request_tab/request_state.hpp"
#include "shell/app.hpp"
#include "shell/flash.hpp"
#include "shell/nav.hpp"
#include "shell/page_registry.hpp"
#include "shell/toasts.hpp"

namespace kavri::gui {

struct RequestHost {
  RequestPageState& requests;
  std::shared_ptr<Guarded<SignInState>> sign_in;  // the account the page state is built for
  const Navigation& nav;                           // the page shown and the overlays over it
  const SettingsState& settings;                   // the signalling server, the theme
  std::optional<FlashMessage>& flash;
  WindowWork work;
  Notifier notify;
  // Signs in (an empty entry) or shows a folder on the Skyvel page.
  std::function<void(std::vector<CloudNavAction>)> open_cloud;

  // The page's slot in the central panel's table: its body, and its step of every frame.
  PageSlot page_slot();
  // Every frame, whatever page is shown.
  void portals_step(window::Frame& frame);
  // The package folders the Activity overlay's packages section asked for, shown on the cloud
  // page (an empty entry signs in first).
  void open_package_folders(const RequestNav& folders);
};

}  // namespace kavri::gui
