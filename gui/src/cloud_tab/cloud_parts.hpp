// What the Skyvel page's drawing files share, inside the cloud tab only: an item's label and
// painted icon, the one-line text helper, and the dialogs drawn by cloud_dialogs.cpp for the
// page in cloud_page.cpp.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "cloud_tab/cloud_actions.hpp"
#include "cloud_tab/cloud_state.hpp"
#include "kit/compact_widgets.hpp"

namespace kavri::gui::cloud_parts {

// How many names the delete confirmation lists before "…".
inline constexpr std::size_t kDeleteLines = 8;

// The icon's text stand-in, a space and the name, as the record notes an item.
std::string item_label(bool is_dir, std::string_view name);
// The folder or file icon, painted at `at` on the text line in `col`.
void paint_icon(ImDrawList* dl, ImVec2 at, bool is_dir, ImU32 col);

// Text in `colour` at the current cursor, one line, noted in the record.
inline void line(std::string_view t, std::optional<ImU32> colour = std::nullopt) { text_line(t, colour); }

// The page's open dialogs, after its body (connected only).
void cloud_dialogs(CloudTab& tab, CloudActionSlot& slot);

}  // namespace kavri::gui::cloud_parts
