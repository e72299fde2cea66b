// The transfer pages as the shell calls them: the Send and Receive page body, the connection
// controls of the page header, the start page and its footer, the activity overlay, the
// progress line, adding items to the send list, dropped files and their hint, and the file
// dialogs. Every rule lives in transfer_rules.hpp; this is the drawing and the acting on what
// was clicked, after it was drawn.
#pragma once

#include <string>
#include <vector>

#include "kavri/window/window.hpp"

namespace kavri::gui {

class App;

// Registers the pages' part of a new session's inputs (the catalog callback into the receive
// rows). Called once when the App is created.
void install_transfer_pages(App& app);

// The page family's frame step, before the panels: the answers of a closed file dialog, the
// conflict card's keep choice reset while no session is busy, and files dropped this frame.
void transfer_pages_step(App& app, const window::Frame& frame, bool busy);
// The drop hint over the whole window while files hover over it (Send page only).
void drop_hint_step(App& app, const window::Frame& frame);

// The folder chooser for the download folder (its answer becomes out_dir in the next frame),
// and whether a file dialog is open or its answer not yet taken.
void open_out_dir_dialog(App& app);
bool file_dialog_busy(App& app);

// Adds paths to the send list (the notices say what was refused or skipped).
void add_send_items(App& app, const std::vector<std::string>& paths);

// The page header's row (start or stop, the shortcut button, the route tabs).
void connection_controls(App& app, bool busy);
// The Send, Receive (and Storages) page body inside the page's scroll area.
void send_receive_page(App& app, window::Frame& frame, bool busy);
void start_page(App& app, bool busy, float page_height);
void start_page_footer(App& app);
void activity_overlay(App& app, window::Frame& frame);
void draw_progress_line(App& app);

}  // namespace kavri::gui
