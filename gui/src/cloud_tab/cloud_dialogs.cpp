// The Skyvel page's dialogs over the modal form: the delete confirmation, the folder picker of
// a move or copy, and the share, transfer and paste windows it hands over to.
#include "cloud_tab/cloud_parts.hpp"


#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "cloud_tab/cloud_page.hpp"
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

namespace kavri::gui::cloud_parts {

namespace {

// The window of one dialog: its own identity, the title shown, a close button that cancels.
ModalShown dialog_window(const std::string& title, const char* id, const std::function<void()>& contents) {
  // The flag lives for one call and starts true in each frame, so a close is not remembered here.
  // Callers read it from the returned value and put their own cancel action in the slot.
  bool open = true;
  // ImGui takes the window's identity from the part after the three hash signs, so the title may
  // change with the item's name or the language while the window stays the same one.
  const std::string key = title + "###" + id;
  ModalForm form;
  form.backdrop_id = id;
  form.title_key = key;
  form.open = &open;
  return modal_window(form, contents);
}

// Needs a non-empty tab.delete_confirm, which cloud_dialogs checks before the call. For a single
// entry t.lines is empty and the loop draws nothing, as the name is already in the title. For more
// entries the first kDeleteLines rows come from the list itself, with a painted icon, and the one
// line beyond them is the ellipsis from delete_texts.
void delete_dialog(CloudTab& tab, CloudActionSlot& slot) {
  const DeleteTexts t = delete_texts(*tab.delete_confirm);
  const ModalShown shown = dialog_window(t.title, "cloud_delete", [&] {
    ImGui::Dummy(ImVec2(380, 0));
    label(t.body);
    note_wrapped_at_window_edge(t.body);
    const auto& list = *tab.delete_confirm;
    for (std::size_t i = 0; i < t.lines.size(); ++i) {
      if (i < list.size() && i < kDeleteLines)
        cloud_icon_text(list[i].is_dir, list[i].name, weak_text_colour());
      else
        line(t.lines[i], weak_text_colour());
    }
    ImGui::Dummy(ImVec2(0, 8));
    // The Delete button takes the keyboard focus once, when the question opens.
    take_focus_request(tab, focus::kDelete);
    ImGui::PushStyleColor(ImGuiCol_Text, error_u32());
    const bool del = button(tr("common.delete"), "cloud_del_confirm");
    ImGui::PopStyleColor();
    ImGui::SameLine();
    const bool cancel = button(tr("common.cancel"), "cloud_del_cancel");
    // A later set replaces an earlier one, so a click on Cancel wins over Enter in the same frame,
    // while Escape counts only when neither Delete nor Enter was given.
    const DialogKeys k = dialog_keys({}, false);
    if (del || k.enter) slot.set(act::ConfirmDelete{});
    if (cancel || (!del && !k.enter && k.escape)) slot.set(act::CancelDelete{});
  });
  // Set after the contents have run, so closing the window overrides a choice made inside it in
  // the same frame.
  if (shown.closed) slot.set(act::CancelDelete{});
}

// Draws one folder and, when it is expanded, calls itself for each child with the depth raised by
// one. The id is the full path, so two folders of the same name in different branches keep
// separate ids.
void folder_tree_node(const CloudFolderPicker& p, const std::string& path, const std::string& label_text, int depth,
                      CloudActionSlot& slot) {
  ImGui::PushID(path.c_str());
  ImGui::Dummy(ImVec2(16.0f * static_cast<float>(depth), 0));
  ImGui::SameLine(0, 0);
  const bool open = p.expanded.contains(path);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(2, 1));
  if (sized_button(open ? "\xE2\x96\xBE" : "\xE2\x96\xB8", "toggle", ImVec2(18, 20), true))  // ▾ ▸
    slot.set(act::PickerToggle{path});
  ImGui::PopStyleVar();
  ImGui::SameLine();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const std::string l = item_label(true, label_text);
  // The six spaces keep room for the icon, which is painted over the row afterwards. ImGui does
  // not show the part from the double hash on.
  const std::string shown = std::string(6, ' ') + label_text + "##sel";
  bool picked = false;
  {
    const SelectionText on_fill(p.target == path);
    picked = ImGui::Selectable(shown.c_str(), p.target == path, 0, ImVec2(0, 0));
  }
  if (picked) slot.set(act::PickerSelect{path});
  window::note_last_item(window::ItemKind::Selectable, l);
  // The icon is centred on the row that was really drawn: with a row 20 points high and a text
  // line of 14, it starts 3 points below the row's top.
  const float y = ImGui::GetItemRectMin().y + (ImGui::GetItemRectSize().y - ImGui::GetTextLineHeight()) / 2;
  paint_icon(ImGui::GetWindowDrawList(), ImVec2(at.x + 3, y), true, ImGui::GetColorU32(ImGuiCol_Text));
  ImGui::PopID();
  if (!open) return;
  auto it = p.children.find(path);
  // A listed folder without subfolders has a list, though an empty one, and draws nothing below
  // itself. A path with no entry, or an entry without a list, falls through to the spinner row.
  if (it != p.children.end() && it->second) {
    for (const auto& name : *it->second) folder_tree_node(p, join_cloud_path(path, name), name, depth + 1, slot);
    return;
  }
  // The indent is that of a child plus 18 points for the toggle's width: 34 points under the root,
  // where the depth is 0.
  ImGui::Dummy(ImVec2(16.0f * static_cast<float>(depth + 1) + 18, 0));
  ImGui::SameLine(0, 0);
  spinner(12);
  ImGui::SameLine();
  line(tr("s3.listing"), weak_text_colour());
}

void picker_dialog(CloudTab& tab, CloudActionSlot& slot) {
  const CloudFolderPicker& p = *tab.picker;
  const std::string what = p.items.size() == 1 ? p.items[0].name : cloud_items_text(p.items.size());
  const std::string title = p.is_move ? tr_fill("cloud.picker_move_title", "Move {what} to…", {{"what", what}})
                                      : tr_fill("cloud.picker_copy_title", "Copy {what} to…", {{"what", what}});
  // Worked out once, before the window is drawn, so that the button, the reason line and the Enter
  // key of one frame agree.
  const bool can_confirm = can_drop_into(p.items, p.target, p.is_move) && !p.creating;
  const ModalShown shown = dialog_window(title, "cloud_picker", [&] {
    ImGui::BeginChild("##cloud_picker_tree", ImVec2(460, 300), true, 0);
    folder_tree_node(p, "", tr("cloud.root"), 0, slot);
    ImGui::EndChild();
    ImGui::Dummy(ImVec2(0, 6));
    // An error takes the place of the reason why the target cannot be used, and no reason is given
    // while a new folder is being created.
    if (p.error)
      line("\xE2\x9C\x95 " + *p.error, error_u32());
    else if (!can_confirm && !p.creating)
      line(picker_block_reason(p.items, p.target), weak_text_colour());
    // Filled in by picker_new_folder_row through the reference, and stays false while there is no
    // name field.
    bool field_focused = false;
    if (p.new_folder_name) {
      picker_new_folder_row(tab, slot, field_focused);
      ImGui::Dummy(ImVec2(0, 4));
    }
    const std::string here = p.is_move ? tr("cloud.picker_move_here") : tr("cloud.picker_copy_here");
    // Move here / Copy here takes the keyboard focus once, when the picker opens.
    take_focus_request(tab, focus::kPicker);
    if (button(here, "cloud_picker_confirm", can_confirm)) slot.set(act::PickerConfirm{});
    if (p.creating) {
      ImGui::SameLine();
      spinner(14);
    }
    ImGui::SameLine();
    if (button(tr("s3.new_folder"), "cloud_picker_new_folder", !p.new_folder_name && !p.creating))
      slot.set(act::PickerNewFolder{});
    ImGui::SameLine();
    const bool cancel = button(tr("common.cancel"), "cloud_picker_cancel");
    // The second argument is where Enter is tied to can_confirm and to the name field's focus. The
    // line that sets PickerConfirm tests k.enter alone, so leaving a condition out here would lose
    // it for the keyboard.
    const DialogKeys k = dialog_keys({}, !can_confirm || field_focused);
    if (cancel || k.escape) slot.set(act::PickerCancel{});
    if (k.enter) slot.set(act::PickerConfirm{});
  });
  if (shown.closed) slot.set(act::PickerCancel{});
}

}  // namespace

void cloud_dialogs(CloudTab& tab, CloudActionSlot& slot) {
  // Fixed order; a later dialog's action wins.
  draw_share_dialog(tab, slot);
  draw_edit_share_dialog(tab, slot);
  if (tab.upload_overwrite) upload_overwrite_dialog(tab, slot);
  if (tab.download_conflict) download_conflict_dialog(tab, slot);
  if (tab.delete_confirm && !tab.delete_confirm->empty()) delete_dialog(tab, slot);
  draw_revoke_dialog(tab, slot);
  if (tab.picker) picker_dialog(tab, slot);
  // The paste question waits until none of the other seven is held. This reads the state as it was
  // before this frame's action, since drawing only fills the slot.
  const bool seven = tab.share_dialog || tab.edit_share || tab.upload_overwrite || tab.download_conflict ||
                     tab.delete_confirm || tab.revoke_confirm || tab.picker;
  if (seven || !tab.paste_conflict) {
    tab.paste_conflict_shown = false;
  } else {
    // Focus is asked for on the first frame of each showing. If another dialog covers the
    // question, the flag is reset above, and the question asks for focus again when it returns.
    if (!tab.paste_conflict_shown) tab.focus_request = focus::kPasteConflict;
    tab.paste_conflict_shown = true;
    if (!tab.paste_conflict->items.empty()) paste_conflict_dialog(tab, slot);
  }
}


}  // namespace kavri::gui::cloud_parts
