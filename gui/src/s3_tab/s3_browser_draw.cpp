// The object browser: path bar, upload and save-to rows, connection settings, search and sort,
// the listing (spinner, empty panel or table with row menus), the prompts, F5; and the
// missing-bucket row.
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <limits>

#include "format/format.hpp"
#include "i18n/i18n.hpp"
#include "kit/framed_box.hpp"
#include "kit/setting_widgets.hpp"
#include "kit/theme.hpp"
#include "kit/row_controls.hpp"
#include "kit/widgets.hpp"
#include "s3_tab/s3_draw_util.hpp"
#include "s3_tab/s3_look.hpp"
#include "s3_tab/s3_page.hpp"

namespace kavri::gui {

using namespace s3draw;

namespace {

// Draws the object browser of a connected storage integration, top to bottom, once per frame.
// `draw_storage_browser` draws the top part and goes on to `draw_browser_proper` only if that
// returns true; there the flags are worked out once and handed to the rows, the table and the
// prompts, which use them to disable their controls. Buttons and menu items do no storage work
// themselves but write an action into the shared slot, where a later write in the frame replaces
// an earlier one. Text fields, the sort choice and the save folder change the page state directly.
struct BrowserFlags {
  bool busy = false;  // a task runs (bucket creation aside)
  bool idle = false;  // not busy and no transfer
  bool enabled = true;
  bool picking = false;  // a file dialog of the page is open
};

// The `false` turns key repeat off, so holding F5 asks for one refresh, not a stream of them.
bool key_pressed(window::Key k) { return ImGui::IsKeyPressed(window::key_index(k), false); }

// Null when nothing is connected or the connected id is no longer in the list. The pointer goes
// into `st.profiles`, so it must not be kept past a change of that vector.
const Profile* connected_profile(const S3TabState& st) {
  if (!st.connected_id) return nullptr;
  for (const auto& p : st.profiles)
    if (p.id == *st.connected_id) return &p;
  return nullptr;
}

// A small painted folder or page in the text colour, one text line high.
void entry_icon(bool dir) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float h = ImGui::GetFrameHeight();
  // Reserves the icon's place in the layout, 16 wide and one frame high. The lines below are
  // painted at screen positions through the draw list and take up no room themselves.
  ImGui::Dummy(ImVec2(16, h));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImU32 c = dir ? kWarnColour : weak_text_colour();
  const float cx = p.x + 8, cy = p.y + h / 2;
  if (dir) {
    // Offsets from the centre: an outline 14 wide and 10 high, with the step between x -2 and 0
    // forming the folder's tab.
    const ImVec2 pts[] = {{cx - 7, cy - 5}, {cx - 2, cy - 5}, {cx, cy - 3}, {cx + 7, cy - 3}, {cx + 7, cy + 5}, {cx - 7, cy + 5}};
    dl->AddPolyline(pts, 6, c, ImDrawFlags_Closed, 1.5f);
  } else {
    // An outline 10 wide and 14 high, whose top right corner is cut off by 3 pixels.
    const ImVec2 pts[] = {{cx - 5, cy - 7}, {cx + 2, cy - 7}, {cx + 5, cy - 4}, {cx + 5, cy + 7}, {cx - 5, cy + 7}};
    dl->AddPolyline(pts, 5, c, ImDrawFlags_Closed, 1.5f);
  }
}

void draw_nav_buttons(const S3TabState& st, const BrowserFlags& fl, S3ActionSlot& slot) {
  // Right to left: Refresh rightmost, then Up.
  const std::string refresh = "\u21bb";
  const std::string up = tr("s3.nav_up");
  const float pad = ImGui::GetStyle().FramePadding.x;
  const float sp = ImGui::GetStyle().ItemSpacing.x;
  const float rw = ImGui::CalcTextSize(refresh.c_str()).x + 2 * pad;
  // At the root there is no Up button, so its width and the gap after it count as zero and Refresh
  // still ends at the right edge.
  const float uw = st.prefix.empty() ? 0 : ImGui::CalcTextSize(up.c_str()).x + 2 * pad + sp;
  ImGui::SameLine();
  // Right-aligns the pair but never moves left over the crumbs. With a right edge of 600 and
  // widths of 30 and 50 the buttons start at 520; if the crumbs already reach 560, they start
  // there.
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - rw - uw));
  if (!st.prefix.empty()) {
    if (plain_button(up, "s3_up", !fl.busy)) slot = s3act::Up{};
    ImGui::SameLine();
  }
  if (plain_button(refresh, "s3_refresh", !fl.busy,
                   tr_or("s3.refresh", "Refresh") + " (F5)"))
    slot = s3act::Refresh{};
}

void draw_path_bar(const S3TabState& st, const BrowserFlags& fl, S3ActionSlot& slot) {
  const Profile* cp = connected_profile(st);
  // Disabled at the root, where it would lead to the folder already shown. The label is empty if
  // the connected profile is not found.
  if (plain_button(cp ? cp->bucket : std::string(), "s3_root", !fl.busy && !st.prefix.empty()))
    slot = s3act::GoToFolder{""};
  const auto crumbs = path_crumbs(st.prefix);
  for (std::size_t i = 0; i < crumbs.size(); ++i) {
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    weak("/");
    ImGui::SameLine();
    // A crumb without a target is plain text, as there is nowhere to go. The ids of the others use
    // the position, so two folders of the same name in one path do not clash.
    if (crumbs[i].target) {
      if (plain_button(crumbs[i].name, "s3_crumb_" + std::to_string(i), !fl.busy))
        slot = s3act::GoToFolder{*crumbs[i].target};
    } else {
      ImGui::AlignTextToFramePadding();
      strong(crumbs[i].name);
    }
  }
  draw_nav_buttons(st, fl, slot);
}

void draw_upload_row(const BrowserFlags& fl, S3ActionSlot& slot) {
  // The uploads need the page's file dialog, and only one may be open at a time, hence the extra
  // check. A new folder needs no dialog and is held back only by a running task.
  if (plain_button(tr("s3.upload_file"), "s3_upload_file", !fl.busy && !fl.picking)) slot = s3act::UploadFile{};
  ImGui::SameLine();
  if (plain_button(tr("s3.upload_folder"), "s3_upload_folder", !fl.busy && !fl.picking)) slot = s3act::UploadFolder{};
  hover_line(tr("s3.upload_folder_tip"));
  ImGui::SameLine();
  if (plain_button(tr("s3.new_folder"), "s3_new_folder", !fl.busy)) slot = s3act::AskNewFolder{};
}

void draw_save_to_row(S3TabState& st, const PickLocalPath* pick) {
  BoxStyle box;
  box.margin = 6;
  box.radius = 8;
  box.fill = ImGui::GetColorU32(ImGuiCol_FrameBg);
  box.stroke = 0;
  box.shadow = false;
  framed_box(box, [&] {
    ImGui::AlignTextToFramePadding();
    strong(tr("s3.save_to"));
    ImGui::SameLine();
    // A fresh copy for each frame, as the text field edits a string. It is written back only when
    // the field reports a change, so an untouched path is not converted back and forth.
    std::string dir = st.save_dir.string();
    const std::string choose = tr("common.choose");
    save_to_row("s3_save_to", [&] {
      const float bw = ImGui::CalcTextSize(choose.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x;
      // Leaves room for the button and one gap: 400 available, a button of 70 and a gap of 8 give
      // a field of 322. Below 120 the field shrinks no further.
      ImGui::SetNextItemWidth(std::max(120.0f, ImGui::GetContentRegionAvail().x - bw - ImGui::GetStyle().ItemSpacing.x));
      if (ImGui::InputText("##s3_save_dir", &dir)) st.save_dir = dir;
      window::note_last_item(window::ItemKind::TextField, "s3_save_dir");
      ImGui::SameLine();
      // The folder dialog runs off the GUI thread; its answer comes in a later frame.
      if (plain_button(choose, "s3_choose_save_dir", pick && *pick && !pick->is_open())) pick->open(PickFor::SaveDir);
    });
  });
}

void draw_search_sort_row(S3TabState& st, const BrowserFlags& fl) {
  const std::string sort_by = tr_or("s3.sort_by", "Sort:");
  const std::string by_name = tr("s3.column_name");
  const std::string by_size = tr("s3.column_size");
  // The sort choices keep the width their texts need in the language shown (the Russian
  // ones are wider than the English), each with a button's padding on both sides so its
  // label and its selection fill stay off the panel's edge; the search field takes the rest.
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float pad = ImGui::GetStyle().FramePadding.x;
  auto choice_w = [&](const std::string& label) { return ImGui::CalcTextSize(label.c_str()).x + 2 * pad; };
  // The three gaps lie between the field and the label, the label and the first choice, and the
  // two choices. A further item in this row needs its width and its gap added here.
  const float sort_w = ImGui::CalcTextSize(sort_by.c_str()).x + choice_w(by_name) + choice_w(by_size) + 3 * spacing;
  // The sort part gets at least 170 and the field at least 140. With 600 available, a sort part of
  // 210 leaves 390, and one of 120 is counted as 170 and leaves 430.
  const float w = std::max(ImGui::GetContentRegionAvail().x - std::max(sort_w, 170.0f), 140.0f);
  // Gives focus to the next widget submitted, so it must stay ahead of the search field with no
  // other widget between them.
  if (fl.enabled && ImGui::GetIO().KeyCtrl && key_pressed(window::Key::F)) ImGui::SetKeyboardFocusHere();
  const std::string hint = tr_or("s3.search_placeholder", "Search files and folders");
  ImGui::SetNextItemWidth(w);
  hinted_text_field("##s3_search", hint.c_str(), &st.search);
  window::note_last_item(window::ItemKind::TextField, "s3_search");
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  weak(sort_by);
  ImGui::SameLine();
  // Each choice a frameless button of the row's height: the selection fill behind the chosen
  // one, the label centred with a button's padding.
  auto choice = [&](const std::string& label, bool selected, const char* id) {
    const SelectionText on_fill(selected);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_Button, selected ? selection_fill() : IM_COL32(0, 0, 0, 0));
    // The click is kept in a variable so that the pushed colour and style can be popped before
    // returning; ImGui needs every push matched.
    const bool c = sized_button(label, id, ImVec2(choice_w(label), 0), true);
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    return c;
  };
  // Column 0 is the name and column 1 the size; `shown_entries` is given the same number when the
  // table is drawn.
  if (choice(by_name, st.sort_column == 0, "s3_sort_name")) click_sort(st, 0);
  ImGui::SameLine();
  if (choice(by_size, st.sort_column == 1, "s3_sort_size")) click_sort(st, 1);
}

void draw_listing_spinner() {
  spinner(14);
  ImGui::SameLine();
  weak(tr("s3.listing"));
}

void draw_empty_listing(const BrowserFlags& fl, S3ActionSlot& slot) {
  BoxStyle box;
  box.margin = 16;
  box.radius = 8;
  box.fill = ImGui::GetColorU32(ImGuiCol_FrameBg);
  box.shadow = false;
  framed_box(box, [&] {
    const float top = ImGui::GetCursorPosY();
    space(10);
    heading(tr("s3.empty"));
    space(4);
    weak_wrapped(tr("s3.empty_body"));
    space(10);
    // Starts the two buttons 110 left of the middle: with 400 available the shift is 90. With less
    // than 220 it would be negative and is held at zero.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, ImGui::GetContentRegionAvail().x / 2 - 110));
    if (plain_button(tr("s3.upload_file"), "s3_empty_upload", !fl.busy && !fl.picking)) slot = s3act::UploadFile{};
    ImGui::SameLine();
    if (plain_button(tr("s3.new_folder"), "s3_empty_new_folder", !fl.busy)) slot = s3act::AskNewFolder{};
    const float used = ImGui::GetCursorPosY() - top;
    // Fills the panel up to a minimum height. The 32 equals the box's margin of 16 taken twice,
    // which leaves 98 for the content; content that used 70 gets 28 more.
    if (used < 130 - 32) space(130 - 32 - used);
  });
}

// The fixed columns add up to 340. `name` has no default and must be set from the available width
// before the header or the rows are drawn.
struct Columns {
  float name, size = 90, modified = 150, actions = 100;
};

void draw_table_header(const Columns& c) {
  const float x0 = ImGui::GetCursorPosX();
  const float y = ImGui::GetCursorPosY();
  const float th = ImGui::GetTextLineHeight();
  auto cell = [&](float x, const std::string& t) {
    // Centres the text in a header 24 high: a text height of 14 gives an offset of 5. Cells are
    // placed absolutely, so the cursor is put below the header by hand at the end.
    ImGui::SetCursorPos(ImVec2(x, y + (24 - th) / 2));
    strong(t);
  };
  cell(x0 + 4, tr("s3.column_name"));
  cell(x0 + 4 + c.name, tr("s3.column_size"));
  cell(x0 + 4 + c.name + c.size, tr("s3.column_modified"));
  cell(x0 + 4 + c.name + c.size + c.modified, tr("s3.column_actions"));
  ImGui::SetCursorPos(ImVec2(x0, y + 24));
}

// `index` is the entry's place in `st.listing`, not the row on screen. Downloads may start while
// other transfers run; rename and delete need `idle`, so no transfer may be listed, and `why`
// explains this. Only files get the rename item.
void draw_row_menu(const ObjectEntry& e, std::size_t index, const BrowserFlags& fl, S3ActionSlot& slot) {
  const std::string why = tr_or("s3.finish_transfers_first_items", "Finish or cancel active transfers before changing stored items.");
  if (e.is_dir) {
    if (menu_item(tr("s3.download_folder"), "s3_row_download", !fl.busy)) slot = s3act::DownloadFolder{index};
  } else {
    if (menu_item(tr("s3.download"), "s3_row_download", !fl.busy)) slot = s3act::Download{index};
    if (menu_item(tr("s3.rename"), "s3_row_rename", fl.idle, std::nullopt, why)) slot = s3act::AskRename{index};
  }
  separator(6);
  if (menu_item(tr("common.delete"), "s3_row_delete", fl.idle, error_colour(), why))
    slot = s3act::AskDelete{index};
}

void draw_object_rows(const S3TabState& st, const std::vector<std::size_t>& shown, const Columns& c,
                      const BrowserFlags& fl, S3ActionSlot& slot) {
  const float th = ImGui::GetTextLineHeight();
  const float fh = 24;
  for (std::size_t row = 0; row < shown.size(); ++row) {
    // `shown` lists positions in `st.listing` in display order. If it holds 4 and 1, the first row
    // shows entry 4 and its actions carry 4, whatever the search and sort are.
    const std::size_t index = shown[row];
    const ObjectEntry& e = st.listing[index];
    // The key, not the row number, identifies the row's widgets, so their ImGui state stays with
    // the object when sorting or filtering moves it.
    ImGui::PushID(e.key.c_str());
    const ImVec2 a = ImGui::GetCursorScreenPos();
    const float w = ImGui::GetContentRegionAvail().x;
    const float row_h = 28 + 6;
    // Stripes follow the position on screen, so they still alternate in a filtered list. The fill
    // is added before the row's contents and so lies beneath them.
    if (row % 2 == 0)
      ImGui::GetWindowDrawList()->AddRectFilled(a, ImVec2(a.x + w, a.y + row_h), ImGui::GetColorU32(ImGuiCol_TableRowBgAlt), 4);
    const float x0 = ImGui::GetCursorPosX() + 4;
    const float y0 = ImGui::GetCursorPosY() + 3;
    auto text_cell = [&](float x, const std::string& t) {
      ImGui::SetCursorPos(ImVec2(x, y0 + (28 - th) / 2));
      weak(t);
    };
    // Name.
    ImGui::SetCursorPos(ImVec2(x0, y0 + (28 - ImGui::GetFrameHeight()) / 2));
    entry_icon(e.is_dir);
    ImGui::SameLine(0, 4);
    const std::string name = row_name(e.name, ImGui::GetCursorScreenPos().x, w - c.name + 24);
    if (e.is_dir) {
      ImGui::SetCursorPosY(y0 + (28 - fh) / 2);
      // A frameless button: the name reads as a link, with the hover fill showing it opens.
      ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4, (fh - th) / 2));
      ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
      ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(0, 0, 0, 0));
      // The action carries the folder's name, while the widget's id uses the full key.
      if (sized_button(name, "s3_open_" + e.key, ImVec2(0, fh), !fl.busy)) slot = s3act::OpenFolder{e.name};
      ImGui::PopStyleColor();
      // Two style variables were pushed above, the padding and the border size, so two are popped;
      // the colour has its own stack.
      ImGui::PopStyleVar(2);
    } else {
      ImGui::SetCursorPosY(y0 + (28 - th) / 2);
      strong(name);
    }
    // Size and modified.
    text_cell(x0 + c.name, e.is_dir ? std::string("\u2014") : format_byte_count(e.size));
    text_cell(x0 + c.name + c.size, e.modified ? format_unix_datetime(*e.modified) : std::string("\u2014"));
    // Actions: the menu button at the cell's right end.
    const std::string more = "\u2022\u2022\u2022";
    const float mw = ImGui::CalcTextSize(more.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x;
    // Puts the button 8 short of the actions column's right end. With a name column of 400 that
    // end is 740 past `x0`, so a button 30 wide starts at 702.
    ImGui::SetCursorPos(ImVec2(x0 + c.name + c.size + c.modified + c.actions - mw - 8, y0 + (28 - ImGui::GetFrameHeight()) / 2));
    more_actions_button("s3_row_" + e.key, true, std::nullopt, [&] { draw_row_menu(e, index, fl, slot); });
    ImGui::SetCursorScreenPos(ImVec2(a.x, a.y + row_h));
    // The cells moved the cursor freely, so an item of no height is submitted at the row's bottom
    // edge. It makes the layout count the row and adds the item spacing, which the row height in
    // `draw_object_table` includes.
    ImGui::Dummy(ImVec2(w, 0));
    ImGui::PopID();
  }
}

void draw_object_table(const S3TabState& st, const BrowserFlags& fl, S3ActionSlot& slot) {
  // Worked out anew in each frame, so the positions fit the listing being drawn and must not be
  // kept for a later frame.
  const std::vector<std::size_t> shown = shown_entries(st.listing, st.search, st.sort_column, st.sort_ascending);
  BoxStyle box;
  box.margin = 6;
  box.radius = 8;
  box.fill = 0;
  box.stroke = ImGui::GetColorU32(ImGuiCol_Border);
  box.shadow = false;
  framed_box(box, [&] {
    Columns c;
    // Takes what is left after 390: the 340 of the fixed columns and 50 to spare. With 900
    // available the name gets 510; it never gets less than 180.
    c.name = std::max(ImGui::GetContentRegionAvail().x - 390, 180.0f);
    draw_table_header(c);
    separator(6);
    // The rows take the browser's room left (at least two rows' worth; beyond that they scroll).
    const float row_h = 28 + 6 + ImGui::GetStyle().ItemSpacing.y;
    const float h = std::max(ImGui::GetContentRegionAvail().y - 8, 2 * row_h);
    const float rows_h = static_cast<float>(shown.size()) * row_h;
    // As high as the rows need, up to the room left. At 38 a row and 300 of room, 3 rows take 114,
    // while 20 rows would need 760, get 300 and scroll. The floor of 1 matters when the search
    // matches nothing, because ImGui reads a height of 0 as all the remaining space.
    ImGui::BeginChild("##s3_rows", ImVec2(0, std::min(h, std::max(rows_h, 1.0f))), false, 0);
    draw_object_rows(st, shown, c, fl, slot);
    ImGui::EndChild();
  });
}

// Enter or Escape in the frame in which `field` lost the keyboard focus.
void prompt_keys(bool enabled, bool deactivated, S3ActionSlot& slot, S3Action on_enter, S3Action on_escape) {
  // Without the focus check, Enter or Escape pressed anywhere on the page would answer the prompt.
  // Losing the focus through a click writes nothing.
  if (!enabled || !deactivated) return;
  if (key_pressed(window::Key::Enter)) slot = std::move(on_enter);
  else if (key_pressed(window::Key::Escape)) slot = std::move(on_escape);
}

void draw_rename_prompt(S3TabState& st, const BrowserFlags& fl, S3ActionSlot& slot) {
  // The caller must have checked that `rename_index` is set. An index past the end of the listing
  // gives an empty name instead of reading out of range.
  const std::string name = *st.rename_index < st.listing.size() ? st.listing[*st.rename_index].name : std::string();
  ImGui::AlignTextToFramePadding();
  strong(tr_fill("s3.rename_to", "Rename \u201c{name}\u201d to:", {{"name", name}}));
  ImGui::SameLine();
  ImGui::SetNextItemWidth(240);
  ImGui::InputText("##s3_rename_text", &st.rename_text);
  window::note_last_item(window::ItemKind::TextField, "s3_rename_text");
  // Asks about the last item submitted, so it has to be read before the buttons are drawn.
  const bool lost = ImGui::IsItemDeactivated();
  ImGui::SameLine();
  if (plain_button(tr("s3.rename"), "s3_rename_ok")) slot = s3act::ConfirmRename{};
  ImGui::SameLine();
  if (plain_button(tr("common.cancel"), "s3_rename_cancel")) slot = s3act::CancelRename{};
  prompt_keys(fl.enabled, lost, slot, s3act::ConfirmRename{}, s3act::CancelRename{});
}

void draw_new_folder_prompt(S3TabState& st, const BrowserFlags& fl, S3ActionSlot& slot) {
  ImGui::AlignTextToFramePadding();
  strong(tr("s3.new_folder_label"));
  ImGui::SameLine();
  ImGui::SetNextItemWidth(240);
  // Takes the focus only while the text is empty and no other item is active, so the user can type
  // at once but is not pulled out of another field in use.
  if (st.new_folder_text.empty() && fl.enabled && !ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
  ImGui::InputText("##s3_new_folder_text", &st.new_folder_text);
  window::note_last_item(window::ItemKind::TextField, "s3_new_folder_text");
  const bool lost = ImGui::IsItemDeactivated();
  ImGui::SameLine();
  if (plain_button(tr("common.create"), "s3_new_folder_ok")) slot = s3act::CreateFolder{};
  ImGui::SameLine();
  if (plain_button(tr("common.cancel"), "s3_new_folder_cancel")) slot = s3act::CancelNewFolder{};
  prompt_keys(fl.enabled, lost, slot, s3act::CreateFolder{}, s3act::CancelNewFolder{});
}

void draw_browser_proper(S3TabState& st, S3ActionSlot& slot, const S3DrawEnv& env) {
  const bool enabled = env.enabled;
  BrowserFlags fl;
  fl.busy = st.connecting || st.listing_busy || st.speedtest_busy || st.autotune_busy || st.op_busy ||
            st.checking_destination;
  // Any entry left in `st.transfers` keeps this false, and with it rename and delete disabled.
  fl.idle = !fl.busy && st.transfers.empty();
  fl.enabled = enabled;
  // `env.pick` may be null, so it is tested before it is asked.
  fl.picking = env.pick && env.pick->is_open();
  separator(6);
  draw_path_bar(st, fl, slot);
  space(6);
  draw_upload_row(fl, slot);
  draw_save_to_row(st, env.pick);
  // An unframed section header: its arrow and title, no fill across the column.
  if (ImGui::TreeNodeEx((tr_or("s3.connection_settings", "Connection settings") + "##s3_conn_settings").c_str(),
                        ImGuiTreeNodeFlags_NoTreePushOnOpen))
    draw_connection_settings(st, slot);
  window::note_last_item(window::ItemKind::Button, tr_or("s3.connection_settings", "Connection settings"));
  space(6);
  draw_search_sort_row(st, fl);
  space(4);
  // A running listing hides the old rows. The empty panel depends on the listing itself, so a
  // search without matches shows the table's header with no rows under it.
  if (st.listing_busy)
    draw_listing_spinner();
  else if (st.listing.empty())
    draw_empty_listing(fl, slot);
  else
    draw_object_table(st, fl, slot);
  if (st.rename_index) draw_rename_prompt(st, fl, slot);
  if (st.new_folder_open) draw_new_folder_prompt(st, fl, slot);
  // Comes last, so F5 replaces an action that a widget wrote earlier in the same frame. It is held
  // back while a task runs, like the Refresh button.
  if (enabled && !fl.busy && key_pressed(window::Key::F5)) slot = s3act::Refresh{};
}

}  // namespace

void draw_storage_browser(S3TabState& st, S3ActionSlot& slot, const S3DrawEnv& env) {
  if (draw_storage_browser_top(st, slot)) draw_browser_proper(st, slot, env);
}

// The button stays disabled while a bucket is being created, so creation cannot be asked for
// twice; the BucketCreated result clears that flag on success and on failure.
void draw_missing_bucket(const std::string& bucket, bool bucket_busy, S3ActionSlot& slot) {
  ImGui::AlignTextToFramePadding();
  line(tr_fill("s3.bucket_missing", "Bucket \u201c{bucket}\u201d doesn't exist yet.", {{"bucket", bucket}}), kWarnColour);
  ImGui::SameLine();
  if (plain_button(tr_fill("s3.create_bucket", "Create \u201c{bucket}\u201d", {{"bucket", bucket}}), "s3_create_bucket",
                   !bucket_busy))
    slot = s3act::CreateBucket{};
  if (bucket_busy) {
    ImGui::SameLine();
    spinner(14);
  }
}

}  // namespace kavri::gui
