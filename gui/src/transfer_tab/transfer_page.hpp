// The Send and Receive pages as the shell calls them: their shared body (the conflict card or
// strip, the tag target and offers, the form with the code and the page's own row, and below
// it the receive list or the progress line), the page header's row, the page family's frame
// step and its registration. The Send page's parts are in send_page, the Receive page's in
// receive_page, the rules in transfer_rules.
#pragma once

#include "kavri/window/window.hpp"

namespace kavri::gui {

class App;

// Registers the pages' part of a new session's inputs (the catalog callback into the receive
// rows). Called once when the App is created.
void install_transfer_pages(App& app);

// The page family's frame step, before the panels: the answers of a closed file dialog, the
// conflict card's keep choice reset while no session is busy, and files dropped this frame.
void transfer_pages_step(App& app, const window::Frame& frame, bool busy);

// The page header's row (start or stop, the shortcut button, the route tabs).
void connection_controls(App& app, bool busy);
// The Send, Receive (and Storages) page body inside the page's scroll area.
void send_receive_page(App& app, window::Frame& frame, bool busy);

}  // namespace kavri::gui
