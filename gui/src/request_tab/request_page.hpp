// The request page's drawing: the sub-tabs, the sign-in, connecting and locked cards, the
// banners, the portal and package tables with their row menus, the send-request menu, the
// empty states, the portal dialog with its field grid, the destination picker and the two
// delete confirmations; and the Activity overlay's section of received packages. Everything
// records one RequestAction per frame, which request_tab_ui carries out after drawing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "request_tab/request_rules.hpp"
#include "request_tab/request_state.hpp"

namespace kavri::gui {

// The flexible column widths: max(available − 738, 160) for portal names, max(available − 644,
// 150) for package senders.
float portal_name_width(float available);
float package_sender_width(float available);

// One frame of the page inside the current window: results, automatic load, repaint wish,
// drawing, the windows, then the frame's action. Returns the navigation the page asks for.
struct RequestFrame {
  RequestNav nav;
  std::optional<std::chrono::milliseconds> repaint;
};
RequestFrame request_tab_ui(RequestTab& tab, const RequestEnv& env, bool signed_in, bool dark_mode);

// Draws only the main panel (no windows, no action carried out).
void request_main_panel(RequestTab& tab, const RequestEnv& env, ActionSlot& slot, bool signed_in, bool dark_mode);

// The Activity overlay's section: drawn only when some package is complete. `open_page` is set
// when "Request files" was clicked; `paths` gets the folders to open on the cloud page.
bool activity_has_request_section(const std::vector<Package>& packages);
void activity_request_section(const std::vector<Package>& packages, bool& open_page,
                              std::vector<std::optional<std::string>>& paths);

}  // namespace kavri::gui
