// The Send page's own parts: adding items to the send list, and the drop hint over the whole
// window while files hover over it. The page body it shares with the Receive page is
// transfer_page.hpp; its list of files is drawn by send_page.cpp too.
#pragma once

#include <string>
#include <vector>

#include "kavri/window/window.hpp"
#include "launch/launch_args.hpp"

namespace kavri::gui {

class App;

// What the command line named that could not be taken, said on the page it was meant for: a
// link without a receive code on the Receive page, paths that do not exist on the Send page
// (each page opened when the command line opened no page).
void launch_problem_notices(App& app, const LaunchProblems& problems);

// Adds paths to the send list (the notices say what was refused or skipped).
void add_send_items(App& app, const std::vector<std::string>& paths);
// The drop hint over the whole window while files hover over it (Send page only).
void drop_hint_step(App& app, const window::Frame& frame);

}  // namespace kavri::gui
