// The Shared links sub-tab: the header row (heading, spinner, refresh and Show revoked), the
// help line, the first listing's spinner, the empty state, and the table of the account's links with their cells, copy
// button and row menu. Rows are drawn from the page state; the controls write actions, except
// the Show revoked box (its own member), Open (the browser, http(s) links only) and Copy (the
// clipboard).
#pragma once

#include <cstdint>

#include "cloud_tab/cloud_actions.hpp"

namespace kavri::gui {

// `now`: whole seconds since the Unix epoch, for the expiry cells.
void draw_shares_view(CloudTab& tab, CloudActionSlot& slot, std::int64_t now);

}  // namespace kavri::gui
