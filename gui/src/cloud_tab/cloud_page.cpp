// Drawing the Skyvel page. Every control writes one action into the frame's slot; nothing here
// changes the page state except the text fields, which edit their own member.
#include "cloud_tab/cloud_page.hpp"
#include "cloud_tab/cloud_parts.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "cloud_tab/paste_rules.hpp"
#include "cloud_tab/transfer_dialogs.hpp"
#include "cloud_tab/transfer_rows.hpp"
#include "format/format.hpp"
#include "cloud_tab/lane_settings.hpp"
#include "cloud_tab/share_dialogs.hpp"
#include "cloud_tab/share_rows.hpp"
#include "cloud_tab/shares_table.hpp"
#include "cloud_tab/speedtest_panel.hpp"
#include "format/error_words.hpp"
#include "i18n/i18n.hpp"
#include "kavri/window/record.hpp"
#include "kit/common_widgets.hpp"
#include "kit/compact_widgets.hpp"
#include "kit/framed_box.hpp"
#include "kit/modal.hpp"
#include "kit/rows.hpp"
#include "kit/theme.hpp"
#include "kit/widgets.hpp"

namespace kavri::gui {

namespace cloud_parts {

const char* const kFolderIcon = "\xF0\x9F\x93\x81";  // 📁
const char* const kFileIcon = "\xF0\x9F\x93\x84";    // 📄

// Makes the item's text for the window's records and for the lines of delete_texts. The icon on
// the screen comes from paint_icon instead.
std::string item_label(bool is_dir, std::string_view name) {
  std::string s = is_dir ? kFolderIcon : kFileIcon;
  s += ' ';
  s += name;
  return s;
}

// The font holds no pictographs above U+FFFF: the folder and file icons are painted, 14 x 12
// points on the text line, in the text colour.
constexpr float kIconW = 14, kIconGap = 5;
// Paints only: it adds no item and does not move the cursor, so the caller must reserve the room.
// With a text line of 16 points the icon starts 2 points below at.y. The folder is a small tab
// over a body that overlaps it by one point; the file is a sheet 10 points wide, centred in the
// 14, with two lines on it.
void paint_icon(ImDrawList* dl, ImVec2 at, bool is_dir, ImU32 col) {
  const float h = ImGui::GetTextLineHeight();
  const float top = at.y + (h - 12) / 2;
  if (is_dir) {
    dl->AddRectFilled(ImVec2(at.x, top), ImVec2(at.x + 6, top + 3), col, 1);
    dl->AddRectFilled(ImVec2(at.x, top + 2), ImVec2(at.x + kIconW, top + 12), col, 2);
  } else {
    const float l = at.x + 2, r = at.x + 12;
    dl->AddRect(ImVec2(l, top), ImVec2(r, top + 12), col, 1, 0, 1.2f);
    dl->AddLine(ImVec2(l + 2.5f, top + 4), ImVec2(r - 2.5f, top + 4), col, 1);
    dl->AddLine(ImVec2(l + 2.5f, top + 7), ImVec2(r - 2.5f, top + 7), col, 1);
  }
}

}  // namespace cloud_parts

using namespace cloud_parts;

namespace {

using namespace std::chrono_literals;

constexpr ImU32 kNoticeGreen = IM_COL32(70, 165, 95, 255);
// The type name that tells this page's drags from others. ImGui allows at most 32 characters for
// it.
constexpr const char* kPayload = "KAVRI_CLOUD_ITEMS";
// The three fixed columns take 340 points together. The header and the rows both step by these
// widths, so a change here moves both.
constexpr float kSizeCol = 90, kModifiedCol = 150, kActionsCol = 100;
constexpr float kHeaderH = 24, kCellH = 28, kRowPadX = 4, kRowPadY = 3;
// 34 points. The list clipper works out from this height which rows are in view, so each row must
// take up exactly this much.
constexpr float kRowH = kCellH + 2 * kRowPadY;
constexpr std::size_t kPasteTipLines = 12;

// BeginDisabled stops ImGui's widgets, but not direct questions about keys or double clicks, so
// the code that asks those has to test this flag itself.
bool drawing_disabled() { return (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0; }

// A button whose record says whether it can be used, the page's disabled body included.
bool page_button(std::string_view text, std::string_view id, bool enabled) {
  return button(text, id, enabled && !drawing_disabled());
}

// The false turns off key repeat, so a key held down acts once.
bool key_pressed(window::Key k) { return ImGui::IsKeyPressed(window::key_index(k), false); }

std::string n_text(std::size_t n) { return std::to_string(n); }


// The icon and the name on one line; the record notes the item as icon, space and name.
void icon_text(bool is_dir, std::string_view name, std::optional<ImU32> colour = std::nullopt) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImU32 col = colour.value_or(ImGui::GetColorU32(ImGuiCol_Text));
  paint_icon(ImGui::GetWindowDrawList(), at, is_dir, col);
  // The icon's room is an item of its own, 14 points wide with a gap of 5, so the name starts 19
  // points in. The record is attached to the text, the last item drawn.
  ImGui::Dummy(ImVec2(kIconW, ImGui::GetTextLineHeight()));
  ImGui::SameLine(0, kIconGap);
  const std::string n(name);
  if (colour) ImGui::PushStyleColor(ImGuiCol_Text, *colour);
  ImGui::TextUnformatted(n.c_str());
  if (colour) ImGui::PopStyleColor();
  window::note_last_item(window::ItemKind::Text, item_label(is_dir, name));
}

// A glyph when the font draws it, else a stand-in it does.
const char* drawable(const char* glyph, ImWchar cp, const char* stand_in) {
  return ImGui::GetFont()->FindGlyphNoFallback(cp) ? glyph : stand_in;
}

// Text on a row of buttons `bh` high, centred on them; the row's next item starts at the row's
// top again (`row_y`, window coordinates).
void text_on_row(std::string_view t, std::optional<ImU32> colour, float row_y, float bh) {
  ImGui::SameLine();
  // A text after a framed item already sits the frame's padding lower.
  const float base = ImGui::GetCurrentWindow()->DC.CurrLineTextBaseOffset;
  // With buttons 24 high and a text line of 14 the offset is 5. If ImGui already lowers the line
  // by 3, only 2 more are added, since the full 5 would put the text too low.
  ImGui::SetCursorPosY(row_y + std::max(0.0f, (bh - ImGui::GetTextLineHeight()) / 2 - base));
  text_line(t, colour);
}
void next_on_row(float row_y) {
  ImGui::SameLine();
  ImGui::SetCursorPosY(row_y);
}

// The drag payload of this frame, when it is ours.
const std::vector<CloudItem>* drag_items(const CloudTab& tab) {
  // Gives null when nothing is dragged or the payload is of another type. Otherwise the result
  // points into the tab and is not a copy, so whoever keeps the items must copy them, as the drop
  // actions do.
  const ImGuiPayload* p = ImGui::GetDragDropPayload();
  if (!p || !p->IsDataType(kPayload)) return nullptr;
  return &tab.drag_items;
}

void centred_text(const std::string& t, bool heading_style, float avail) {
  // The width is measured in the font the text will be drawn in. Measuring a heading in the body
  // font would put it off centre.
  ImFont* f = heading_style ? text_styles().heading : nullptr;
  if (f) ImGui::PushFont(f);
  const float w = ImGui::CalcTextSize(t.c_str()).x;
  if (f) ImGui::PopFont();
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - w) / 2));
  if (heading_style)
    heading(t);
  else
    text_line(t, weak_text_colour());
}

void sub_tab_bar(const CloudTab& tab, CloudActionSlot& slot) {
  const ImU32 accent = accent_colour();
  if (underline_tab(accent, tab.sub_tab == 0, tr("cloud.files"))) slot.set(act::ShowFiles{});
  ImGui::SameLine(0, 22);
  const std::string shares =
      tr_fill("cloud.shared_links_count", "Shared links ({n})", {{"n", n_text(tab.shares.size())}});
  if (underline_tab(accent, tab.sub_tab == 1, shares)) slot.set(act::ShowShares{});
  ImGui::Dummy(ImVec2(0, 6));
  ImGui::Separator();
}

void signin_prompt(CloudActionSlot& slot) {
  ImGui::Dummy(ImVec2(0, 32));
  const float top = ImGui::GetCursorPosY();
  const float avail = ImGui::GetContentRegionAvail().x;
  ImGui::Dummy(ImVec2(0, 24));
  centred_text(tr("cloud.signin_needed"), true, avail);
  ImGui::Dummy(ImVec2(0, 12));
  const std::string b = tr("cloud.signin_button");
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - button_width(b)) / 2));
  if (page_button(b, "cloud_signin", true)) slot.set(act::SignIn{});
  // Pads the prompt to at least 150 points: if 110 were used, 40 are added.
  const float used = ImGui::GetCursorPosY() - top;
  if (used < 150) ImGui::Dummy(ImVec2(0, 150 - used));
}

void error_line(const std::string& error, CloudActionSlot& slot, bool dismiss) {
  // A network or server failure in words in the user's language, its own text on hover.
  const ErrorWords words = service_error_words(error);
  ImGui::AlignTextToFramePadding();
  line("\xE2\x9C\x95 " + words.shown, error_u32());  // ✕
  if (words.detail) hover_line(*words.detail);
  ImGui::SameLine();
  if (page_button(tr("common.retry"), "cloud_retry", true)) slot.set(act::Retry{});
  // The connecting view passes false and so offers Retry alone, while the banner over the
  // connected page can also be dismissed.
  if (dismiss) {
    ImGui::SameLine();
    if (page_button(tr("s3.dismiss"), "cloud_dismiss", true)) slot.set(act::DismissError{});
  }
}

// Connecting, or the failure that ended the last attempt: once one has failed the page says
// so and offers Retry, without a spinner over it (the page tries again by itself meanwhile).
void connecting_view(const CloudTab& tab, CloudActionSlot& slot) {
  ImGui::Dummy(ImVec2(0, 24));
  if (tab.error) {
    error_line(*tab.error, slot, false);
    return;
  }
  spinner(18);
  ImGui::SameLine();
  heading(tr("cloud.connecting"));
}

void banners(const CloudTab& tab, CloudActionSlot& slot) {
  if (!tab.error && !tab.notice) return;
  BoxStyle style;
  style.margin = 8;
  style.radius = 6;
  style.shadow = false;
  // The error comes first: when both are set, the notice stays hidden until the error is gone.
  if (tab.error) {
    style.fill = IM_COL32(220, 80, 80, 20);
    framed_box(style, [&] { error_line(*tab.error, slot, true); });
  } else {
    style.fill = IM_COL32(70, 165, 95, 26);
    framed_box(style, [&] { line("\xE2\x9C\x93 " + *tab.notice, kNoticeGreen); });  // ✓
  }
  ImGui::Dummy(ImVec2(0, 8));
}

void toolbar(const CloudTab& tab, CloudActionSlot& slot, bool busy) {
  const float row_y = ImGui::GetCursorPosY();
  // Uploads are also held back while their file dialog is open and after a failed listing, when
  // the page does not know which names the folder already holds.
  const bool can_upload = !busy && !tab.upload_dialog_open && !tab.listing_failed;
  if (page_button(tr("s3.upload_file"), "cloud_up_file", can_upload)) slot.set(act::UploadFiles{});
  ImGui::SameLine();
  if (page_button(tr("s3.upload_folder"), "cloud_up_folder", can_upload)) slot.set(act::UploadFolder{});
  hover_line(tr("s3.upload_folder_tip"));
  ImGui::SameLine();
  if (page_button(tr("s3.new_folder"), "cloud_new_folder", !busy)) slot.set(act::StartNewFolder{});
  ImGui::SameLine();
  const bool can_paste = !tab.clipboard.empty() && !busy;
  if (page_button(tr("cloud.paste"), "cloud_paste", can_paste)) slot.set(act::Paste{});
  // Hover is tested with the disabled flag allowed, so the list of what would be pasted can still
  // be read while the page is busy and the button is off.
  if (!tab.clipboard.empty() && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::BeginTooltip();
    for (const auto& l : paste_tip_lines(tab.clipboard, tab.clipboard_cut)) line(l);
    ImGui::EndTooltip();
  }
  if (!tab.selection.empty()) {
    text_on_row(tr_fill("cloud.selected_n", "{n} selected", {{"n", n_text(tab.selection.size())}}), weak_text_colour(),
                row_y, ImGui::GetItemRectSize().y);
  }
  // The right-hand group, from the right edge inwards.
  const std::string quic = tr("cloud.quic_toggle");
  const std::string st = tr("cloud.speedtest");
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const char* reload = drawable("\xE2\x9F\xB3", 0x27F3, "\xE2\x86\xBB");  // ⟳, else ↻
  // The group's width must be known before its first item is placed. With a speed test button of
  // 90, a label of 40, a reload button of 32 and a spacing of 8 it is 90 + 10 + 40 + 8 + 40 + 10 +
  // 32 + 8 = 238. An item added below needs its share here too, or the group runs past the right
  // edge.
  const float total = button_width(st) + 10 + 40 + spacing + ImGui::CalcTextSize(quic.c_str()).x + 10 +
                      std::max(32.0f, button_width(reload)) + spacing;
  next_on_row(row_y);
  same_line_right(total);
  ImGui::SetCursorPosY(row_y);
  if (page_button(st, "cloud_speedtest", !busy)) slot.set(act::RunSpeedTest{});
  hover_line(tr("cloud.speedtest_tip"));
  ImGui::SameLine(0, 10);
  // The switch flips this local copy. The page's own value changes when the action is carried out,
  // after drawing.
  bool quic_on = tab.quic_uploads;
  if (busy) ImGui::BeginDisabled();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Centres a height of 22 in the frame height: at 26 the switch sits 2 points lower. The label
  // after it goes back to at.y, so this shift does not carry on along the row.
  ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + std::max(0.0f, (ImGui::GetFrameHeight() - 22) / 2)));
  if (toggle_switch(quic_on, false, "cloud_quic").changed) slot.set(act::ToggleQuicUploads{});
  window::note_last_item(window::ItemKind::Checkbox, "cloud_quic", !busy && !drawing_disabled());
  hover_line(tr("cloud.quic_tip"));
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, at.y));
  ImGui::AlignTextToFramePadding();
  line(quic);
  hover_line(tr("cloud.quic_tip"));
  if (busy) ImGui::EndDisabled();
  ImGui::SameLine(0, 10);
  if (sized_button(reload, "cloud_reload", ImVec2(32, 32), !busy && !drawing_disabled()))
    slot.set(act::Reload{});
  hover_line(tr("common.refresh"));
}

// A drawn path-bar button that takes dropped items for `path`.
void drop_target(const CloudTab& tab, const std::string& path, CloudActionSlot& slot) {
  // Works on the item drawn last, so the call must directly follow its button. The target is
  // checked as for a move whether or not Ctrl is held; the Ctrl state travels in the action.
  const auto* items = drag_items(tab);
  if (!items || !can_drop_into(*items, path, true)) return;
  // The row being dragged is still ImGui's active item, which would normally keep other items from
  // counting as hovered, hence the first flag.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem | ImGuiHoveredFlags_AllowWhenDisabled)) {
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    ImGui::GetWindowDrawList()->AddRect(ImVec2(a.x - 3, a.y - 3), ImVec2(b.x + 3, b.y + 3), selection_stroke_u32(), 4,
                                        0, 1.5f);
  }
  if (ImGui::BeginDragDropTarget()) {
    // ImGui's own frame is turned off because the outline is drawn above. The payload is delivered
    // when the mouse is released, and the action takes a copy of the items.
    if (ImGui::AcceptDragDropPayload(kPayload, ImGuiDragDropFlags_AcceptNoDrawDefaultRect))
      slot.set(act::DropItems{*items, path, ImGui::GetIO().KeyCtrl});
    ImGui::EndDragDropTarget();
  }
}

void path_bar(const CloudTab& tab, CloudActionSlot& slot, bool busy) {
  const std::string root = tr("cloud.root");
  if (tab.current_path.empty()) {
    ImGui::AlignTextToFramePadding();
    line(root + "/");
    return;
  }
  const float row_y = ImGui::GetCursorPosY();
  if (page_button(root, "cloud_path_root", !busy)) slot.set(act::GoToPath{""});
  const float bh = ImGui::GetItemRectSize().y;
  drop_target(tab, "", slot);
  const auto segs = path_segments(tab.current_path);
  std::string prefix;
  // The prefix grows by one segment per turn. For segments a, b and c, the first two become
  // buttons numbered 0 and 1 that lead to the path up to themselves, and c, the folder shown, is
  // plain text and no drop target.
  for (std::size_t i = 0; i < segs.size(); ++i) {
    prefix = join_cloud_path(prefix, segs[i]);
    text_on_row("/", weak_text_colour(), row_y, bh);
    if (i + 1 < segs.size()) {
      next_on_row(row_y);
      if (page_button(segs[i], "cloud_path_" + std::to_string(i), !busy)) slot.set(act::GoToPath{prefix});
      drop_target(tab, prefix, slot);
    } else {
      text_on_row(segs[i], std::nullopt, row_y, bh);
    }
  }
  next_on_row(row_y);
  if (page_button(tr("s3.nav_up"), "cloud_up", !busy)) slot.set(act::GoUp{});
}

void new_folder_editor(CloudTab& tab, CloudActionSlot& slot) {
  ImGui::Dummy(ImVec2(0, 4));
  BoxStyle style;
  style.margin = 6;
  style.radius = 8;
  style.fill = ImGui::GetColorU32(ImGuiCol_PopupBg);
  style.stroke = ImGui::GetColorU32(ImGuiCol_Border);
  framed_box(style, [&] {
    ImGui::AlignTextToFramePadding();
    line(tr("s3.new_folder_label"));
    ImGui::SameLine();
    ImGui::SetNextItemWidth(260);
    // The field takes the keyboard once, when the editor opens: taking it back every frame
    // would swallow every press on the rest of the page while the editor is open.
    if (tab.focus_request == focus::kNewFolder && !drawing_disabled()) {
      ImGui::SetKeyboardFocusHere();
      tab.focus_request = focus::kNone;
    }
    // The field returns true on Enter. Escape makes it give up the keyboard, but so does a click
    // elsewhere, so the key is tested in the same frame: only Escape cancels, and a click beside
    // the field leaves the editor open.
    if (ImGui::InputText("##cloud_new_folder_name", &tab.new_folder_name, ImGuiInputTextFlags_EnterReturnsTrue))
      slot.set(act::ConfirmNewFolder{});
    else if (ImGui::IsItemDeactivated() && key_pressed(window::Key::Escape))
      slot.set(act::CancelNewFolder{});
    window::note_last_item(window::ItemKind::TextField, "cloud_new_folder_name", !drawing_disabled());
    ImGui::SameLine();
    if (page_button(tr("common.create"), "cloud_nf_create", true)) slot.set(act::ConfirmNewFolder{});
    ImGui::SameLine();
    if (page_button(tr("common.cancel"), "cloud_nf_cancel", true)) slot.set(act::CancelNewFolder{});
  });
}

void rename_editor(CloudTab& tab, const Entry& entry, CloudActionSlot& slot) {
  ImGui::Dummy(ImVec2(0, 2));
  ImGui::Indent(kRowPadX);
  ImGui::AlignTextToFramePadding();
  line(tr_fill("s3.rename_to", "Rename “{name}” to:", {{"name", entry.name}}));
  ImGui::SameLine();
  // The request is cleared as soon as it is used, so the field takes the keyboard once and can
  // lose it again.
  if (tab.focus_request == focus::kRename) {
    ImGui::SetKeyboardFocusHere();
    tab.focus_request = focus::kNone;
  }
  ImGui::SetNextItemWidth(kTextFieldWidth);
  if (ImGui::InputText("##cloud_rename", &tab.rename_text, ImGuiInputTextFlags_EnterReturnsTrue))
    slot.set(act::ConfirmRename{});
  else if (ImGui::IsItemDeactivated() && key_pressed(window::Key::Escape))
    slot.set(act::CancelRename{});
  window::note_last_item(window::ItemKind::TextField, "cloud_rename", !drawing_disabled());
  ImGui::SameLine();
  if (page_button(tr("common.save"), "cloud_rn_save", true)) slot.set(act::ConfirmRename{});
  ImGui::SameLine();
  if (page_button(tr("common.cancel"), "cloud_rn_cancel", true)) slot.set(act::CancelRename{});
  ImGui::Unindent(kRowPadX);
  ImGui::Dummy(ImVec2(0, 2));
}

void context_menu(const CloudTab& tab, std::size_t i, const Entry& e, CloudActionSlot& slot) {
  // On a selected row the menu acts on the whole selection, otherwise on its own row alone. With
  // rows 1, 2 and 5 selected, the menu of row 2 copies three items and that of row 4 one.
  // Download, share and rename always take the row itself.
  std::vector<std::size_t> targets = tab.selection.contains(i) ? tab.selected_rows() : std::vector<std::size_t>{i};
  if (menu_entry(tr("cloud.copy"), "cm_copy")) slot.set(act::Copy{targets});
  if (menu_entry(tr("cloud.cut"), "cm_cut")) slot.set(act::Cut{targets});
  if (menu_entry(tr("cloud.move_to"), "cm_move")) slot.set(act::MoveTo{targets});
  if (menu_entry(tr("cloud.copy_to"), "cm_copyto")) slot.set(act::CopyTo{targets});
  ImGui::Separator();
  if (e.is_dir) {
    if (menu_entry(tr("cloud.download_zip"), "cm_zip")) slot.set(act::DownloadZip{i});
    if (menu_entry(tr("cloud.download_each"), "cm_each")) slot.set(act::DownloadEach{i});
    hover_line(tr("s3.download_folder_tip"));
  } else {
    if (menu_entry(tr("s3.download"), "cm_download")) slot.set(act::Download{i});
  }
  if (menu_entry(tr("cloud.share"), "cm_share")) slot.set(act::StartShare{i});
  // Rename is offered for files only, the same rule the F2 key follows in read_cloud_shortcuts.
  if (!e.is_dir && menu_entry(tr("s3.rename"), "cm_rename")) slot.set(act::StartRename{i});
  ImGui::Separator();
  const std::string del = targets.size() == 1
                              ? tr("common.delete")
                              : tr_fill("cloud.delete_n", "Delete {n} items", {{"n", n_text(targets.size())}});
  if (menu_entry(del, "cm_delete", error_u32())) slot.set(act::AskDelete{targets});
}

// One cell's text, cut at the cell's right edge.
void cell_text(const std::string& t, float x, float y, float w, std::optional<ImU32> colour) {
  ImGui::SetCursorScreenPos(ImVec2(x, y + (kCellH - ImGui::GetTextLineHeight()) / 2));
  // The clip ends 4 points before the column does, which keeps a gap between a long text and the
  // next cell.
  ImGui::PushClipRect(ImVec2(x, y), ImVec2(x + w - 4, y + kCellH), true);
  text_line(t, colour);
  ImGui::PopClipRect();
}

// The row is one invisible button over its full width, with the cells drawn on top at fixed
// positions. The click, drag, drop and menu steps all ask about the last item, so they must come
// before the cells are drawn.
void table_row(CloudTab& tab, std::size_t i, float name_w, bool busy, CloudActionSlot& slot) {
  const Entry& e = tab.entries[i];
  const std::string path = join_cloud_path(tab.current_path, e.name);
  ImGui::PushID(static_cast<int>(i));
  const ImVec2 p = ImGui::GetCursorScreenPos();
  // Never narrower than its columns: with a name column of 180 the row is at least 180 + 340 + 8 =
  // 528 points wide.
  const float w = std::max(ImGui::GetContentRegionAvail().x, name_w + kSizeCol + kModifiedCol + kActionsCol + 2 * kRowPadX);
  const ImVec2 q(p.x + w, p.y + kRowH);
  // The row's buttons drawn over it take the pointer from the frame after it rests on them.
  const bool released = ImGui::InvisibleButton("##row", ImVec2(w, kRowH),
                                               ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight |
                                                   ImGuiButtonFlags_AllowItemOverlap);
  ImGui::SetItemAllowOverlap();
  const bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
  const ImGuiIO& io = ImGui::GetIO();
  // Read before this row can start a drag, so it is still null in the frame in which a drag begins
  // here.
  const auto* payload = drag_items(tab);
  ImGuiStorage* store = ImGui::GetStateStorage();
  // Remembers between frames that a double click has been acted on. The first release selects the
  // row, the second press opens or downloads and sets the flag, and the second release finds the
  // flag, clears it and selects nothing.
  const ImGuiID dbl_key = ImGui::GetID("##double");

  // 1. A double click opens a folder or downloads a file; its release is no ClickRow.
  if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left) && !drawing_disabled()) {
    if (e.is_dir)
      slot.set(act::OpenFolder{e.name});
    else
      slot.set(act::Download{i});
    store->SetBool(dbl_key, true);
  } else if (released && io.MouseReleased[ImGuiMouseButton_Left]) {
    // 2. A click selects.
    if (store->GetBool(dbl_key))
      store->SetBool(dbl_key, false);
    else
      slot.set(act::ClickRow{i, io.KeyCtrl || io.KeySuper, io.KeyShift});
  }
  // 3. A drag carries the selection when it starts on a selected row, else the row alone.
  if (ImGui::BeginDragDropSource(ImGuiDragDropFlags_SourceNoPreviewTooltip)) {
    // This block runs in each frame of the drag, but the items are gathered only in the first, so
    // a later change of the selection does not change what is being carried.
    if (!ImGui::GetDragDropPayload() || !ImGui::GetDragDropPayload()->IsDataType(kPayload)) {
      const bool selected = tab.selection.contains(i);
      tab.drag_items = selected_items(tab.entries, tab.current_path,
                                      selected ? tab.selected_rows() : std::vector<std::size_t>{i});
      if (!selected) slot.set(act::DragSelect{i});
    }
    // ImGui copies a payload as raw bytes, which does not suit a list of items. One marker byte
    // travels instead, and the list stays in tab.drag_items, where drag_items finds it.
    const char marker = 1;
    ImGui::SetDragDropPayload(kPayload, &marker, 1, ImGuiCond_Once);
    ImGui::EndDragDropSource();
  }
  // 4. A drop onto a folder row.
  const bool drop_ok = e.is_dir && payload && can_drop_into(*payload, path, true);
  if (drop_ok && !busy && ImGui::BeginDragDropTarget()) {
    if (ImGui::AcceptDragDropPayload(kPayload, ImGuiDragDropFlags_AcceptNoDrawDefaultRect))
      slot.set(act::DropItems{*payload, path, io.KeyCtrl});
    ImGui::EndDragDropTarget();
  }
  // 5. The row's menu, on a right click.
  if (!busy && ImGui::IsItemClicked(ImGuiMouseButton_Right)) ImGui::OpenPopup("##cloud_row_menu");

  // The row's fill.
  const bool selected = tab.selection.contains(i);
  // One fill per row, the first that applies: possible drop, selection, pointer, then the stripe
  // on even rows. The pointer's fill is left out during a drag, so that only folders that can take
  // the items light up.
  std::optional<ImU32> fill;
  if (drop_ok && hovered)
    fill = scaled_colour(ImGuiCol_Header, 0.45f);
  else if (selected)
    fill = scaled_colour(ImGuiCol_Header, 0.22f);
  else if (hovered && !payload)
    fill = ImGui::GetColorU32(ImGuiCol_HeaderHovered);
  else if (i % 2 == 0)
    fill = ImGui::GetColorU32(ImGuiCol_TableRowBgAlt);
  if (fill) ImGui::GetWindowDrawList()->AddRectFilled(p, q, *fill, 3);

  // The four cells.
  const bool cut = tab.clipboard_cut && std::any_of(tab.clipboard.begin(), tab.clipboard.end(),
                                                    [&](const CloudItem& c) { return c.path == path; });
  const float y = p.y + kRowPadY;
  float x = p.x + kRowPadX;
  ImGui::SetCursorScreenPos(ImVec2(x, y + (kCellH - ImGui::GetTextLineHeight()) / 2));
  ImGui::PushClipRect(ImVec2(x, y), ImVec2(x + name_w - 4, y + kCellH), true);
  icon_text(e.is_dir, e.name, cut ? std::optional<ImU32>(weak_text_colour()) : std::nullopt);
  ImGui::PopClipRect();
  x += name_w;
  // The size is unsigned and the formatter is given a signed value. Anything above the signed
  // maximum is capped to it, since the cast could otherwise turn it negative.
  const auto size = std::min<std::uint64_t>(e.size, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  cell_text(e.is_dir ? "\xE2\x80\x94" : format_bytes(static_cast<std::int64_t>(size)), x, y, kSizeCol, std::nullopt);
  x += kSizeCol;
  cell_text(e.modified ? format_unix_datetime(*e.modified) : "\xE2\x80\x94", x, y, kModifiedCol, std::nullopt);
  x += kModifiedCol;
  const float bh = 22;
  ImGui::SetCursorScreenPos(ImVec2(x, y + std::max(0.0f, (kCellH - bh) / 2)));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(6, 2));
  cloud_row_actions(e, i, busy, slot, [&] { context_menu(tab, i, e, slot); });
  ImGui::PopStyleVar();
  // The same menu on a right click.
  if (ImGui::BeginPopup("##cloud_row_menu")) {
    context_menu(tab, i, e, slot);
    ImGui::EndPopup();
  }
  // The cells moved the cursor about, so it is set back to the row's lower left corner. The empty
  // item makes ImGui count that position, and the next row starts exactly one row height further
  // down.
  ImGui::SetCursorScreenPos(ImVec2(p.x, q.y));
  ImGui::Dummy(ImVec2(0, 0));
  ImGui::PopID();
  // Drawn after the row's id is popped, so the field's id does not depend on the row's index.
  if (tab.rename_row == i) rename_editor(tab, e, slot);
}

void folder_table(CloudTab& tab, CloudActionSlot& slot, bool busy) {
  // The allowance of 390 covers the fixed columns (340) and the row's padding (8) and leaves 42 to
  // spare. At 900 points the name column gets 510; below 570 it stays at 180.
  const float name_w = std::max(180.0f, ImGui::GetContentRegionAvail().x - 390);
  const ImVec2 h = ImGui::GetCursorScreenPos();
  const char* keys[] = {"cloud.column_name", "cloud.column_size", "cloud.column_modified", "cloud.column_actions"};
  const char* fallbacks[] = {"Name", "Size", "Modified", "Actions"};
  const float widths[] = {name_w, kSizeCol, kModifiedCol, kActionsCol};
  float x = h.x + kRowPadX;
  for (int c = 0; c < 4; ++c) {
    ImGui::SetCursorScreenPos(ImVec2(x, h.y + (kHeaderH - ImGui::GetTextLineHeight()) / 2));
    line(tr_or_text(keys[c], fallbacks[c]));
    x += widths[c];
  }
  ImGui::SetCursorScreenPos(ImVec2(h.x, h.y + kHeaderH));
  ImGui::Separator();
  const float max_h = std::max(160.0f, ImGui::GetContentRegionAvail().y - 12);
  // Five rows need 170 points, so the list is 172 high if there is room, and otherwise scrolls. An
  // open rename editor adds 60 for the extra lines under its row.
  const float content = kRowH * static_cast<float>(tab.entries.size()) + (tab.rename_row ? 60.0f : 0.0f);
  ImGui::BeginChild("##cloud_rows", ImVec2(0, std::min(max_h, content + 2)), false, 0);
  // No vertical gap between the rows, as the clipper counts on rows that follow each other
  // directly.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  // The rename editor makes one row taller than the others, which the clipper's fixed row height
  // cannot express, so every row is drawn while it is open.
  if (tab.rename_row) {
    for (std::size_t i = 0; i < tab.entries.size(); ++i) table_row(tab, i, name_w, busy, slot);
  } else {
    // Only the rows in view are drawn.
    ImGuiListClipper clip;
    clip.Begin(static_cast<int>(tab.entries.size()), kRowH);
    while (clip.Step())
      for (int i = clip.DisplayStart; i < clip.DisplayEnd; ++i)
        table_row(tab, static_cast<std::size_t>(i), name_w, busy, slot);
  }
  ImGui::PopStyleVar();
  ImGui::EndChild();
}

void empty_folder(CloudActionSlot& slot, bool busy) {
  const float avail = ImGui::GetContentRegionAvail().x;
  const float top = ImGui::GetCursorPosY();
  ImGui::Dummy(ImVec2(0, 18));
  centred_text(tr("cloud.empty_title"), true, avail);
  centred_text(tr("cloud.empty_body"), false, avail);
  ImGui::Dummy(ImVec2(0, 10));
  const std::string up = tr("s3.upload_file"), nf = tr("s3.new_folder");
  const float w = button_width(up) + ImGui::GetStyle().ItemSpacing.x + button_width(nf);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - w) / 2));
  if (page_button(up, "cloud_empty_upload", !busy)) slot.set(act::UploadFiles{});
  ImGui::SameLine();
  if (page_button(nf, "cloud_empty_new_folder", !busy)) slot.set(act::StartNewFolder{});
  const float used = ImGui::GetCursorPosY() - top;
  if (used < 130) ImGui::Dummy(ImVec2(0, 130 - used));
}

void listing_spinner_block() {
  ImGui::Dummy(ImVec2(0, 28));
  const float avail = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - 22) / 2));
  spinner(22);
  ImGui::Dummy(ImVec2(0, 8));
  centred_text(tr("s3.listing"), false, avail);
}

void files_view(CloudTab& tab, CloudActionSlot& slot, bool busy, std::int64_t now, window::Frame* frame) {
  toolbar(tab, slot, busy);
  draw_lane_settings(tab, slot, busy, now);
  // The frame may be null, and then no repaint is asked for.
  if (draw_speedtest_window(tab) && frame) frame->request_repaint_after(100ms);
  ImGui::Dummy(ImVec2(0, 8));
  path_bar(tab, slot, busy);
  ImGui::Dummy(ImVec2(0, 4));
  if (tab.new_folder_open) new_folder_editor(tab, slot);
  // Three cases: a listing with nothing to show yet gets the large spinner, a listing over known
  // entries keeps those rows under a small one, and a finished listing without entries gets the
  // empty folder's text and buttons.
  if (tab.listing_busy && tab.entries.empty()) {
    listing_spinner_block();
    return;
  }
  if (tab.listing_busy) {
    spinner(13);
    ImGui::SameLine();
    line(tr("s3.listing"), weak_text_colour());
  } else if (tab.entries.empty()) {
    ImGui::Dummy(ImVec2(0, 24));
    empty_folder(slot, busy);
    return;
  }
  folder_table(tab, slot, busy);
}

void drag_label(const CloudTab& tab, window::Frame* frame) {
  const auto* items = drag_items(tab);
  // Stands in for ImGui's own drag preview, which table_row turns off. Without a valid mouse
  // position there is no place to draw it.
  if (!items || items->empty() || !ImGui::IsMousePosValid()) return;
  const ImVec2 m = ImGui::GetMousePos();
  ImGui::SetNextWindowPos(ImVec2(m.x + 14, m.y + 10));
  ImGui::BeginTooltip();
  if (items->size() == 1)
    icon_text((*items)[0].is_dir, (*items)[0].name);
  else
    line(cloud_items_text(items->size()));
  line(tr("cloud.drag_ctrl_copy"), weak_text_colour());
  ImGui::EndTooltip();
  // Asks for another frame at once, so the label keeps up with the pointer for as long as the drag
  // lasts.
  if (frame) frame->request_repaint();
}

}  // namespace

// Opens icon_text to the page's other sources, such as the delete dialog, since the function
// itself is local to this one.
void cloud_icon_text(bool is_dir, std::string_view name, std::optional<ImU32> colour) { icon_text(is_dir, name, colour); }

DeleteTexts delete_texts(const std::vector<Entry>& entries) {
  DeleteTexts t;
  // A single entry is named in the title and gets a text for its kind, so the lines stay empty,
  // which the dialog's loop relies on.
  if (entries.size() == 1) {
    const Entry& e = entries[0];
    t.title = tr_fill("cloud.delete_title", "Delete “{name}”?", {{"name", e.name}});
    t.body = e.is_dir ? tr("cloud.delete_folder_body") : tr("cloud.delete_file_body");
    return t;
  }
  t.title = tr_fill("cloud.delete_n_title", "Delete {n} items?", {{"n", n_text(entries.size())}});
  t.body = tr("cloud.delete_n_body");
  for (std::size_t i = 0; i < entries.size() && i < kDeleteLines; ++i)
    t.lines.push_back(item_label(entries[i].is_dir, entries[i].name));
  // With two entries more than kDeleteLines there are kDeleteLines names and one ellipsis; with
  // exactly kDeleteLines there is no ellipsis.
  if (entries.size() > kDeleteLines) t.lines.push_back("\xE2\x80\xA6");
  return t;
}

std::vector<std::string> paste_tip_lines(const std::vector<CloudItem>& clipboard, bool cut) {
  std::vector<std::string> out;
  const std::string n = n_text(clipboard.size());
  out.push_back(cut ? tr_fill("cloud.paste_tip_move", "Move {n} item(s) here:", {{"n", n}})
                    : tr_fill("cloud.paste_tip_copy", "Copy {n} item(s) here:", {{"n", n}}));
  // For 15 items the tip has 14 lines: the heading, 12 names and the ellipsis. For 12 items it has
  // 13.
  for (std::size_t i = 0; i < clipboard.size() && i < kPasteTipLines; ++i) out.push_back(clipboard[i].name);
  if (clipboard.size() > kPasteTipLines) out.push_back("\xE2\x80\xA6");
  return out;
}

void read_cloud_shortcuts(const CloudTab& tab, CloudActionSlot& slot) {
  if (drawing_disabled() || tab.dialog_pending() || tab.speedtest_open) return;
  // While a widget is held or a text field wants the keyboard, the keys belong to it: Delete must
  // erase a character there and not ask to delete files.
  if (ImGui::GetActiveID() != 0 || ImGui::GetIO().WantTextInput) return;
  // During a rename the other shortcuts are off. Escape is read here for the case that the rename
  // field no longer has the keyboard.
  if (tab.rename_row) {
    if (key_pressed(window::Key::Escape)) slot.set(act::CancelRename{});
    return;
  }
  const ImGuiIO& io = ImGui::GetIO();
  const auto rows = tab.selected_rows();
  const std::size_t n = rows.size();
  const bool idle = !tab.page_busy();
  const bool enter = key_pressed(window::Key::Enter);
  // The first key that matches ends the function. Copy and cut only need a selection and work
  // while the page is busy; paste, opening, deleting and renaming wait until it is idle.
  if (io.KeyCtrl && key_pressed(window::Key::C) && n >= 1) return slot.set(act::Copy{rows});
  if (io.KeyCtrl && key_pressed(window::Key::X) && n >= 1) return slot.set(act::Cut{rows});
  if (io.KeyCtrl && key_pressed(window::Key::V) && !tab.clipboard.empty() && idle) return slot.set(act::Paste{});
  if (key_pressed(window::Key::Escape) && n >= 1) return slot.set(act::ClearSelection{});
  if (enter && idle && n == 1) {
    // The selection holds row numbers, so the number is checked against the entries before it is
    // used. Enter on a file does nothing.
    if (rows[0] < tab.entries.size() && tab.entries[rows[0]].is_dir) slot.set(act::OpenFolder{tab.entries[rows[0]].name});
    return;
  }
  if (enter && idle) return;
  if (key_pressed(window::Key::Delete) && idle && n >= 1) return slot.set(act::AskDelete{rows});
  if (key_pressed(window::Key::F2) && idle && n == 1 && rows[0] < tab.entries.size() && !tab.entries[rows[0]].is_dir)
    slot.set(act::StartRename{rows[0]});
}

void draw_cloud_page(CloudTab& tab, bool signed_in, CloudActionSlot& slot, window::Frame* frame) {
  ImGui::BeginChild("##cloud", ImVec2(0, 0), false, 0);
  sub_tab_bar(tab, slot);
  // Read once and used again for the dialogs below, so the page's body and its dialogs follow the
  // same state within a frame.
  const CloudPageState state = cloud_page_state(tab, signed_in);
  if (state == CloudPageState::SignIn) signin_prompt(slot);
  if (state == CloudPageState::Connecting) connecting_view(tab, slot);
  if (state == CloudPageState::Connected) {
    const bool pending = tab.dialog_pending();
    const bool busy = tab.page_busy();
    // A pending dialog disables the whole body. The matching EndDisabled tests the same saved
    // value, so the pair stays balanced whatever is drawn in between.
    if (pending) ImGui::BeginDisabled();
    banners(tab, slot);
    // Transfers are timed by the frame's clock, or by the current time when there is no frame. The
    // views below get the wall clock in Unix seconds instead.
    cloud_transfers_section(tab, frame ? frame->now : CloudClock::now(), slot);
    const std::int64_t now = unix_now_secs(std::chrono::system_clock::now());
    if (tab.sub_tab == 1) {
      draw_shares_view(tab, slot, now);
    } else {
      read_cloud_shortcuts(tab, slot);
      files_view(tab, slot, busy, now, frame);
    }
    if (pending) ImGui::EndDisabled();
  }
  ImGui::EndChild();
  // Drawn after the disabled part has ended, so the dialogs can still be used while the page
  // behind them cannot.
  if (state == CloudPageState::Connected) cloud_dialogs(tab, slot);
  drag_label(tab, frame);
  // Must come after the rows and the path bar, which read the items in the frame of the drop. The
  // drop action holds its own copy, so clearing the list does not affect it.
  if (!ImGui::GetDragDropPayload()) tab.drag_items.clear();
}

bool cloud_tab_ui(CloudTab& tab, window::Frame& frame, const runtime::Executor& ex, std::string_view url,
                  bool signed_in) {
  if (!tab.set_clipboard_text) tab.set_clipboard_text = [](const std::string& t) { ImGui::SetClipboardText(t.c_str()); };
  // Finished work is taken in before anything is drawn, so the frame shows its results, and the
  // connection step that follows sees them too.
  drain_cloud_results(tab, ex, url, frame.now);
  cloud_auto_connect(tab, ex, url, signed_in, frame.now);
  if (tab.wants_repaint()) frame.request_repaint_after(120ms);
  CloudActionSlot slot;
  draw_cloud_page(tab, signed_in, slot, &frame);
  // The action is carried out only after drawing, since the drawing code holds references into the
  // entries and the picker that an action may change. One action per frame is kept. The result
  // goes back to the host, which uses it as the request to sign in.
  if (!slot.action) return false;
  return dispatch_cloud_action(tab, std::move(*slot.action), CloudEnv{ex, std::string(url), frame.now});
}

}  // namespace kavri::gui
