// The lane settings of the Skyvel page: the strip under the toolbar (the download folder row
// and the Advanced section with the HTTPS lane, its hint and the stored measurement line with
// Forget measurement), the transport line of the status bar, and the row controls of the
// folder listing (the "›" open button and the row's "•••" menu).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cloud_tab/cloud_actions.hpp"

namespace kavri::gui {

// `now`: Unix seconds, for the measurement's age.
void draw_lane_settings(CloudTab& tab, CloudActionSlot& slot, bool busy, std::int64_t now);

// The lane the list shows for a stored choice (none as HTTP/1.1).
std::uint8_t shown_http_mode(std::uint8_t override_mode);

// "Transport: {label}", with "  ⚡ uploads: QUIC" while the switch is on; none without a client
// or before the client has a transport label.
std::optional<std::string> cloud_protocol_line(const CloudTab& tab);

// The actions cell of a listing row: "›" for a folder (OpenFolder with its name), then the
// row's "•••" button with `menu` as its body; both disabled while the page is busy.
void cloud_row_actions(const Entry& entry, std::size_t index, bool busy, CloudActionSlot& slot,
                       const std::function<void()>& menu);

}  // namespace kavri::gui
