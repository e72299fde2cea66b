// The request page on the App: the page state kept per signed-in account, the frame's
// background step (results, portal refresh, package poll, the link-copied message and the
// notifications of new packages, whatever page is shown), the page in the router's Requests
// slot, and the Activity overlay's section of received packages.
#pragma once

#include "kavri/window/window.hpp"
#include "shell/page_registry.hpp"

namespace kavri::gui {

class App;

// The page's slot in the central panel's table: its body, and its step of every frame.
PageSlot request_page_slot(App& app);
// Every frame, whatever page is shown.
void request_portals_step(App& app, window::Frame& frame);
// The Activity overlay's packages section (nothing while no package is complete); its button
// opens the request page, its rows' buttons the package folders on the cloud page.
void activity_request_packages(App& app);
// Whether the Activity overlay has that section to show.
bool activity_has_request_packages(const App& app);

}  // namespace kavri::gui
