// The texts of the shares table's rows and which rows it lists: the display name, the access,
// downloads and expiry cells, the Show revoked filter with its striping, and the lookups the
// edit and revoke dialogs make by token.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <kavri/cloud/ops.hpp>

namespace kavri::gui {

// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
std::int64_t unix_now_secs(std::chrono::system_clock::time_point now);

// The name trimmed when it is not blank, else the path's last segment after its trailing "/"
// are removed (the whole rest when it has no "/").
std::string share_display_name(const cloud::ShareInfo& share);
// The first cell: the folder or file icon, a space, the display name and, for a revoked link,
// " · revoked".
std::string share_item_cell(const cloud::ShareInfo& share);
std::string share_access_cell(const cloud::ShareInfo& share);
std::string share_downloads_cell(const cloud::ShareInfo& share);
// "never" without an expiry; "expired" when less than a second remains; else "expires in" the
// remaining time in its largest whole unit.
std::string share_expiry_cell(const cloud::ShareInfo& share, std::int64_t now);
// The second line: the path and the creation date.
std::string share_created_line(const cloud::ShareInfo& share);

// The indices of the shares listed, in list order: revoked ones only when `show_revoked`.
std::vector<std::size_t> visible_share_rows(const std::vector<cloud::ShareInfo>& shares, bool show_revoked);
// Rows counted as shown, from 0: the even ones get the faint background.
constexpr bool share_row_striped(std::size_t shown_position) { return shown_position % 2 == 0; }

// The row menu: which entries a link offers.
struct ShareMenuEntries {
  bool open = false;
  bool copy = true;
  bool edit = false;
  bool revoke = false;
};
ShareMenuEntries share_menu_entries(const cloud::ShareInfo& share);

// The first share with that token, or nullptr.
const cloud::ShareInfo* find_share(const std::vector<cloud::ShareInfo>& shares, std::string_view token);
// The revoke question's body naming the link's path, or "this item" when no share has the token.
std::string revoke_confirm_body(const std::vector<cloud::ShareInfo>& shares, std::string_view token);

}  // namespace kavri::gui
