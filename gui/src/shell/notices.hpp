// The notice list: the program's lasting messages (failed or skipped items, transfer
// warnings, update notices), oldest first, kept until the user dismisses them all at once;
// the hand-offs trim it to the newest 50. Also the notices box at the top of a page and the
// small dismiss button of an activity row.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kavri::gui {

inline constexpr std::size_t kNoticeCap = 50;
inline constexpr std::size_t kNoticeChars = 400;  // characters kept of one notice

// Appends `more` in order; when at least one text was appended and the list then holds
// more than the cap, the oldest are dropped so the newest `kNoticeCap` remain.
void append_notices_capped(std::vector<std::string>& notices, std::vector<std::string> more);

// The notice hand-off: takes the pending list whole (it is left empty) into the notices.
void hand_off_notices(std::vector<std::string>& notices, std::vector<std::string>& pending);

// Draws the notices box when the list is not empty (nothing and no space otherwise); its
// dismiss button empties the list at once.
void notices_panel(std::vector<std::string>& notices);

// A small "common.dismiss" button that sets `flag` when clicked.
void dismiss_flag_button(bool& flag, const char* id);

}  // namespace kavri::gui
