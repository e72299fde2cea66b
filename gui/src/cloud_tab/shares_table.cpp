/*
 * Draws the list of shares with Dear ImGui, or a spinner or an empty-state block while there is
 * nothing to list. The table first picks the visible rows, then measures the columns from them,
 * and hands the same widths to the header and the rows so that they line up. Cells are placed at
 * absolute screen positions, so each row must end by moving the cursor to where the next one
 * starts. Reload, browse, edit and revoke put an action into the slot and leave the list itself
 * untouched.
 */
#include "cloud_tab/shares_table.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "cloud_tab/cloud_page.hpp"
#include "cloud_tab/share_dialogs.hpp"
#include "cloud_tab/share_rows.hpp"
#include "i18n/i18n.hpp"
#include "kavri/window/record.hpp"
#include "kavri/window/window.hpp"
#include "kit/common_widgets.hpp"
#include "kit/compact_widgets.hpp"
#include "kit/theme.hpp"
#include "kit/row_controls.hpp"
#include "kit/rows.hpp"
#include "kit/widgets.hpp"

namespace kavri::gui {

namespace {

constexpr float kHeaderH = 24, kCellH = 28, kPadX = 4, kPadY = 5;
constexpr float kAccessW = 120, kDownloadsW = 120, kExpiryW = 130, kCopyW = 44, kActionsW = 85;

// The column widths: the access, downloads and expiry columns at least their widths above and
// as wide as their longest text in this language (a cut "Anyone with the li" reads as broken),
// the name column the rest, at least 180.
struct Columns {
  float name = 180, access = kAccessW, downloads = kDownloadsW, expiry = kExpiryW;
};
// Of the 14 pixels added, cell() clips 4 at the right edge, which leaves 10 free after the longest
// text. A text 150 wide asks for a column of 164.
float fit(float min, const std::string& t) { return std::max(min, ImGui::CalcTextSize(t.c_str()).x + 14); }
Columns columns(const CloudTab& tab, const std::vector<std::size_t>& rows, std::int64_t now) {
  Columns c;
  // The access cell has two possible texts, so a probe record is measured as constructed and again
  // with a password. The width then does not depend on which links are listed.
  ShareInfo probe;
  c.access = fit(kAccessW, share_access_cell(probe));
  probe.has_password = true;
  c.access = fit(c.access, share_access_cell(probe));
  for (std::size_t i : rows) {
    // Each call passes the width so far as the minimum, which makes this a running maximum over
    // the visible rows.
    c.downloads = fit(c.downloads, share_downloads_cell(tab.shares[i]));
    c.expiry = fit(c.expiry, share_expiry_cell(tab.shares[i], now));
  }
  // What the other columns and the side padding leave over: with 900 available and the others at
  // their minimums, 900 - 499 - 8 = 393.
  c.name = std::max(180.0f, ImGui::GetContentRegionAvail().x - (c.access + c.downloads + c.expiry + kCopyW + kActionsW) -
                                 2 * kPadX);
  return c;
}

// Dear ImGui keeps this flag in its internal context and sets it inside a BeginDisabled block. The
// controls here take their enabled state as an argument, so it has to be asked for.
bool drawing_disabled() { return (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0; }

const char* drawable(const char* glyph, ImWchar cp, const char* stand_in) {
  return ImGui::GetFont()->FindGlyphNoFallback(cp) ? glyph : stand_in;
}

void header_row(CloudTab& tab, CloudActionSlot& slot) {
  ImGui::AlignTextToFramePadding();
  heading(tr("cloud.my_shares"));
  if (tab.shares_busy) {
    ImGui::SameLine();
    spinner(14);
    ImGui::SameLine();
    text_line(tr("s3.listing"), weak_text_colour());
  }
  ImGui::SameLine(0, 16);
  const char* reload = drawable("\xE2\x9F\xB3", 0x27F3, "\xE2\x86\xBB");  // ⟳, else ↻
  // Disabled while a listing runs, so this button cannot ask for a second one on top of it.
  if (sized_button(reload, "shares_reload", ImVec2(32, 32), !tab.shares_busy && !drawing_disabled()))
    slot.set(act::ShowShares{});
  hover_line(tr_or_text("common.refresh", "Refresh"));
  ImGui::SameLine(0, 12);
  ImGui::AlignTextToFramePadding();
  const std::string t = tr("cloud.show_revoked");
  // Dear ImGui shows the text before "##" and builds the id from the whole string.
  ImGui::Checkbox((t + "##show_revoked").c_str(), &tab.show_revoked);
  window::note_last_item(window::ItemKind::Checkbox, t, !drawing_disabled());
}

void empty_state(CloudActionSlot& slot) {
  const float top = ImGui::GetCursorPosY();
  ImGui::Dummy(ImVec2(0, 20));
  heading(tr("cloud.shares_none"));
  text_line(tr_or_text("cloud.shares_empty_body", "Create a link from a file or folder in the Files view."),
            weak_text_colour());
  ImGui::Dummy(ImVec2(0, 10));
  if (button(tr_or_text("cloud.browse_files", "Browse files"), "shares_browse", !drawing_disabled()))
    slot.set(act::ShowFiles{});
  // Pads a short block towards 130 pixels: one that used 90 gets a filler of 40, one that used 130
  // or more gets none.
  const float used = ImGui::GetCursorPosY() - top;
  if (used < 130) ImGui::Dummy(ImVec2(0, 130 - used));
}

void cell(const std::string& t, float x, float y, float w, std::optional<ImU32> colour = std::nullopt) {
  // Centres the line in the cell's height: a 16 pixel line in a 28 pixel cell starts 6 pixels
  // down.
  ImGui::SetCursorScreenPos(ImVec2(x, y + (kCellH - ImGui::GetTextLineHeight()) / 2));
  // The last argument intersects this rectangle with the current one. Without it, a row scrolled
  // partly out of the list would draw its text over the header.
  ImGui::PushClipRect(ImVec2(x, y), ImVec2(x + w - 4, y + kCellH), true);
  text_line(t, colour);
  ImGui::PopClipRect();
}

void row_menu(const ShareInfo& s, CloudActionSlot& slot) {
  const ShareMenuEntries m = share_menu_entries(s);
  if (m.open && menu_item(tr("cloud.share_open"), "share_open")) open_share_url(s.url);
  if (m.copy && menu_item(tr("cloud.copy"), "share_copy")) window::set_clipboard_text(s.url);
  if (m.edit && menu_item(tr("cloud.edit_share"), "share_edit")) slot.set(act::StartEditShare{s.token});
  // The separator belongs to this branch, so a revoked link's menu does not end in a line with
  // nothing below it.
  if (m.revoke) {
    ImGui::Dummy(ImVec2(0, 3));
    ImGui::Separator();
    ImGui::Dummy(ImVec2(0, 3));
    if (menu_item(tr("cloud.share_revoke"), "share_revoke", true, error_u32())) slot.set(act::AskRevoke{s.token});
  }
}

void share_row(const ShareInfo& s, std::size_t shown, const Columns& col, std::int64_t now, CloudActionSlot& slot) {
  const float name_w = col.name;
  // Scopes the ids by token, because the copy button has the same id in each row and would
  // otherwise clash with the others.
  ImGui::PushID(s.token.c_str());
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float small_h = small_font() ? small_font()->FontSize : ImGui::GetTextLineHeight();
  // With a small font of 12 pixels this is 5 + 28 + 2 + 12 + 5 = 52.
  const float row_h = kPadY + kCellH + 2 + small_h + kPadY;
  // The stripe spans the visible width, or the columns' total where that is wider, so it reaches
  // behind the last cell.
  const float w = std::max(ImGui::GetContentRegionAvail().x,
                           name_w + col.access + col.downloads + col.expiry + kCopyW + kActionsW + 2 * kPadX);
  if (share_row_striped(shown))
    ImGui::GetWindowDrawList()->AddRectFilled(p, ImVec2(p.x + w, p.y + row_h), ImGui::GetColorU32(ImGuiCol_TableRowBgAlt), 3);
  const float y = p.y + kPadY;
  float x = p.x + kPadX;
  // The name cell: the painted icon, the display name and the revoked marker, cut to the column.
  ImGui::SetCursorScreenPos(ImVec2(x, y + (kCellH - ImGui::GetTextLineHeight()) / 2));
  ImGui::PushClipRect(ImVec2(x, y), ImVec2(x + name_w - 4, y + kCellH), true);
  std::string name = share_display_name(s);
  if (s.revoked) name += " \xC2\xB7 " + tr("cloud.revoked");
  cloud_icon_text(s.is_dir, name, s.revoked ? std::optional<ImU32>(weak_text_colour()) : std::nullopt);
  ImGui::PopClipRect();
  x += name_w;
  cell(share_access_cell(s), x, y, col.access);
  x += col.access;
  cell(share_downloads_cell(s), x, y, col.downloads);
  x += col.downloads;
  cell(share_expiry_cell(s, now), x, y, col.expiry);
  x += col.expiry;
  const float bh = 22;
  ImGui::SetCursorScreenPos(ImVec2(x, y + (kCellH - bh) / 2));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(6, 2));
  const bool copy = copy_mark_button("copy_link", "copy_link", ImVec2(32, bh));
  hover_line(tr("cloud.copy"));
  if (copy) window::set_clipboard_text(s.url);
  x += kCopyW;
  ImGui::SetCursorScreenPos(ImVec2(x, y + (kCellH - bh) / 2));
  more_actions_button("share_" + s.token, true, std::nullopt, [&] { row_menu(s, slot); });
  ImGui::PopStyleVar();
  // The second line: the path and the creation date.
  ImGui::SetCursorScreenPos(ImVec2(p.x + kPadX, y + kCellH + 2));
  text_line(share_created_line(s), weak_text_colour(), small_font());
  // The cells left the cursor at the second line, so it is put at the row's bottom edge. The empty
  // item makes Dear ImGui count that position in the content height, which sets the scroll range.
  // table() sets the vertical spacing to 0, so the next row starts exactly here.
  ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + row_h));
  ImGui::Dummy(ImVec2(0, 0));
  ImGui::PopID();
}

void table(CloudTab& tab, CloudActionSlot& slot, std::int64_t now) {
  const auto rows = visible_share_rows(tab.shares, tab.show_revoked);
  const Columns col = columns(tab, rows, now);
  const ImVec2 h = ImGui::GetCursorScreenPos();
  // The three arrays run in parallel with six entries each, matching the loop bound below. The
  // null key is the copy button's column: it gets no heading, but its width still moves x along.
  const char* keys[] = {"cloud.column_shared_item", "cloud.column_access", "cloud.column_downloads",
                        "cloud.column_expiry", nullptr, "cloud.column_actions"};
  const char* fallbacks[] = {"Shared item", "Access", "Downloads", "Expiry", "", "Actions"};
  const float widths[] = {col.name, col.access, col.downloads, col.expiry, kCopyW, kActionsW};
  float x = h.x + kPadX;
  for (int c = 0; c < 6; ++c) {
    if (keys[c]) {
      ImGui::SetCursorScreenPos(ImVec2(x, h.y + (kHeaderH - ImGui::GetTextLineHeight()) / 2));
      ImGui::PushClipRect(ImVec2(x, h.y), ImVec2(x + widths[c] - 4, h.y + kHeaderH), true);
      text_line(tr_or_text(keys[c], fallbacks[c]));
      ImGui::PopClipRect();
    }
    x += widths[c];
  }
  ImGui::SetCursorScreenPos(ImVec2(h.x, h.y + kHeaderH));
  ImGui::Dummy(ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 6));
  ImGui::Separator();
  ImGui::PopStyleVar();
  const float height = std::max(180.0f, ImGui::GetContentRegionAvail().y - 12);
  // The rows scroll in a child window of their own, so the column headings above stay in place.
  ImGui::BeginChild("##cloud_shares_rows", ImVec2(0, height), false, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  // The striping follows k, the position among visible rows, not the index in tab.shares. Hidden
  // revoked links therefore do not break the alternation.
  for (std::size_t k = 0; k < rows.size(); ++k) share_row(tab.shares[rows[k]], k, col, now, slot);
  ImGui::PopStyleVar();
  ImGui::EndChild();
}

}  // namespace

void draw_shares_view(CloudTab& tab, CloudActionSlot& slot, std::int64_t now) {
  header_row(tab, slot);
  text_line(tr("cloud.shares_help"), weak_text_colour());
  ImGui::Dummy(ImVec2(0, 8));
  // Tested before the empty state, or the first listing would claim there are no links while still
  // loading. A refresh with rows on screen skips this block and keeps the table, with only the
  // small header spinner showing.
  if (tab.shares.empty() && tab.shares_busy) {
    // The first listing: a centred spinner block.
    ImGui::Dummy(ImVec2(0, 28));
    const float avail = ImGui::GetContentRegionAvail().x;
    // The maximum keeps the offset from going negative when the area is narrower than the spinner.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - 22) / 2));
    spinner(22);
    ImGui::Dummy(ImVec2(0, 8));
    const std::string t = tr("s3.listing");
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - ImGui::CalcTextSize(t.c_str()).x) / 2));
    text_line(t, weak_text_colour());
    return;
  }
  if (tab.shares.empty()) {
    empty_state(slot);
    return;
  }
  table(tab, slot, now);
}

}  // namespace kavri::gui
