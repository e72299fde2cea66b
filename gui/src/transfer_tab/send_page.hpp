// The Send page's own parts: adding items to the send list, and the drop hint over the whole
// window while files hover over it. The page body it shares with the Receive page is
// transfer_page.hpp; its list of files is drawn by send_page.cpp too.
#pragma once

#include <string>
#include <vector>

#include "kavri/window/window.hpp"
#include "launch/launch_args.hpp"
#include "shell/page.hpp"

namespace kavri::gui {

struct TransferState;
struct TransferHost;

// What the command line named that could not be taken, said on the page it was meant for: a
// link without a receive code on the Receive page, paths that do not exist on the Send page
// (each page opened when the command line opened no page).
void launch_problem_notices(TransferHost& host, const LaunchProblems& problems);

// Adds paths to the send list (the Send page's notices say what was refused or skipped).
void add_send_items(TransferState& transfer, const std::vector<std::string>& paths);
// The drop hint over the whole window while files hover over it (`page`: the page shown; the
// hint is the Send page's only).
void drop_hint_step(Page page, const window::Frame& frame);

}  // namespace kavri::gui
