// The drawn transfer rows of the Skyvel page (also on the Activity overlay): per row the kind
// icon and label, the progress bar with its text, then the rate, the finishing or stopping
// state and the elapsed time, and the Cancel button.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "cloud_tab/cloud_actions.hpp"

namespace kavri::gui {

// Every row in list order; the id of the row whose Cancel was pressed this frame (the last).
// `now` is the clock the rows' start times are on.
std::optional<std::uint64_t> draw_cloud_transfers(const std::vector<CloudTransfer>& rows, CloudClock::time_point now);

// The inside of the page's transfers section: the rows, the cancelled id into `out`.
void cloud_transfers_body(const std::vector<CloudTransfer>& rows, CloudClock::time_point now,
                          std::optional<std::uint64_t>& out);

// The page's section: "Transfers ({n})", the rows in a scroll area at most 150 points high,
// a Cancel as the page's CancelTransfer action.
void cloud_transfers_section(const CloudTab& tab, CloudClock::time_point now, CloudActionSlot& slot);

}  // namespace kavri::gui
