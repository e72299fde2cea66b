/*
 * Turns a share record into the strings a table row shows, and decides which records are listed
 * and which menu entries a link offers. The functions keep no state and take the time as an
 * argument, so one clock value can serve a whole frame. visible_share_rows returns indices into
 * the caller's vector and find_share a pointer into it, so both must be used before that vector
 * changes. The revoke question goes through find_share to get from a token back to a path.
 */
#include "cloud_tab/share_rows.hpp"

#include <limits>

#include <kavri/runtime/text.hpp>

#include "cloud_tab/transfer_texts.hpp"
#include "format/format.hpp"
#include "i18n/i18n.hpp"

namespace kavri::gui {

std::int64_t unix_now_secs(std::chrono::system_clock::time_point now) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

std::string share_display_name(const cloud::ShareInfo& share) {
  if (share.name) {
    std::string_view n = runtime::trim_unicode_space(*share.name);
    if (!n.empty()) return std::string(n);
  }
  // Trailing slashes go first, since rfind would otherwise stop at the last one and give an empty
  // name: "a/b//" becomes "a/b" and then "b". A path made only of slashes gives an empty string.
  std::string_view p = share.path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string share_item_cell(const cloud::ShareInfo& share) {
  std::string out = share.is_dir ? "📁" : "📄";
  out += ' ';
  out += share_display_name(share);
  if (share.revoked) out += " · " + tr("cloud.revoked");
  return out;
}

std::string share_access_cell(const cloud::ShareInfo& share) {
  return share.has_password ? tr_or_text("cloud.access_password", "🔒 Password")
                            : tr_or_text("cloud.access_anyone", "Anyone with link");
}

std::string share_downloads_cell(const cloud::ShareInfo& share) {
  std::string n = std::to_string(share.downloads);
  // A limit of 0 is no limit (the edit dialog sets it so): shown as "1 / 0 downloads" it read
  // as a link nobody may download.
  if (share.max_downloads && *share.max_downloads > 0) {
    std::string max = std::to_string(*share.max_downloads);
    return tr_fill("cloud.share_downloads_max", "{n} / {max} downloads", {{"n", n}, {"max", max}});
  }
  return tr_fill("cloud.share_downloads", "{n} download(s)", {{"n", n}});
}

std::string share_expiry_cell(const cloud::ShareInfo& share, std::int64_t now) {
  if (!share.expires_at) return tr("cloud.expiry_never");
  std::int64_t r = 0;
  // A very negative expiry minus now can overflow; the difference is then pinned to the minimum
  // and reads as expired. A positive expiry with a negative now is pinned to the maximum instead.
  if (__builtin_sub_overflow(*share.expires_at, now, &r))
    r = *share.expires_at < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  if (r < 1) return tr("cloud.share_expired");
  return tr_fill("cloud.share_expires_in", "expires in {d}", {{"d", format_elapsed_short(r)}});
}

std::string share_created_line(const cloud::ShareInfo& share) {
  return share.path + " · " +
         tr_fill("cloud.share_created_on", "created {date}", {{"date", format_unix_datetime(share.created_at)}});
}

std::vector<std::size_t> visible_share_rows(const std::vector<cloud::ShareInfo>& shares, bool show_revoked) {
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < shares.size(); ++i)
    if (show_revoked || !shares[i].revoked) rows.push_back(i);
  return rows;
}

ShareMenuEntries share_menu_entries(const cloud::ShareInfo& share) {
  bool live = !share.revoked;
  // A revoked link keeps Copy alone, so its menu is still not empty.
  return {.open = live, .copy = true, .edit = live, .revoke = live};
}

const cloud::ShareInfo* find_share(const std::vector<cloud::ShareInfo>& shares, std::string_view token) {
  for (const auto& s : shares)
    if (s.token == token) return &s;
  return nullptr;
}

std::string revoke_confirm_body(const std::vector<cloud::ShareInfo>& shares, std::string_view token) {
  const cloud::ShareInfo* s = find_share(shares, token);
  std::string path = s ? s->path : tr_or_text("cloud.this_item", "this item");
  return tr_fill("cloud.revoke_confirm_body", "People with the link to “{path}” will no longer be able to download it.",
                 {{"path", path}});
}

}  // namespace kavri::gui
