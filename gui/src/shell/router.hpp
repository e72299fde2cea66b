// The central panel's router: the firewall line, then the registered page of the item that is
// shown (shell/page_registry.hpp), under its title when it has one; what the user asked for
// on the page is applied after it was drawn.
#pragma once

#include "kavri/window/window.hpp"
#include "shell/page_registry.hpp"

namespace kavri::gui {

class App;
struct Navigation;

// Whether the page header draws only the title this frame: a busy session owned by the
// other of the Send and Receive pages.
bool page_header_title_only(const Navigation& nav, bool session_busy);

// The context a page is drawn and stepped with this frame.
PageContext page_context(App& app, window::Frame& frame, NavTarget target);

void central_page_router(App& app, window::Frame& frame, bool session_busy);

// Every registered page's step, shown or not (frame step 27).
void pages_step(App& app, window::Frame& frame);

// Starts an update check when the update state allows it (later: the update state).
void check_updates_if_idle(App& app);

}  // namespace kavri::gui
