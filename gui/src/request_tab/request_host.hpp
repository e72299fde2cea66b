// The request page on the App: the page state kept per signed-in account, the frame's
// background step (results, portal refresh, package poll, the link-copied message and the
// notifications of new packages, whatever page is shown), the page in the router's Requests
// slot, and the folders the Activity overlay's section of received packages opens.
#pragma once

#include "kavri/window/window.hpp"
#include "request_tab/request_rules.hpp"
#include "shell/page_registry.hpp"

namespace kavri::gui {

class App;

// The page's slot in the central panel's table: its body, and its step of every frame.
PageSlot request_page_slot(App& app);
// Every frame, whatever page is shown.
void request_portals_step(App& app, window::Frame& frame);
// The package folders the Activity overlay's packages section asked for, shown on the cloud
// page (an empty entry signs in first).
void open_request_package_folders(App& app, const RequestNav& folders);

}  // namespace kavri::gui
