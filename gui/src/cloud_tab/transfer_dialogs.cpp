/*
 * Draws the transfer questions as modal windows, along with the folder picker's new-folder row. In
 * each dialog the question held by the tab supplies the texts, question_window wraps them in a
 * modal, and buttons, Enter, Escape or the close button become an action in the slot. No transfer
 * is started and no question is cleared here; the tab itself changes only when a focus request is
 * taken or a folder name is typed. A caller must draw a dialog or the row only while its question
 * or picker is set, because each dereferences it unchecked.
 */
#include "cloud_tab/transfer_dialogs.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "cloud_tab/download_names.hpp"
#include "cloud_tab/paste_rules.hpp"
#include "i18n/i18n.hpp"
#include "kavri/window/record.hpp"
#include "kavri/window/window.hpp"
#include "kit/common_widgets.hpp"
#include "kit/compact_widgets.hpp"
#include "kit/modal.hpp"
#include "kit/widgets.hpp"

namespace kavri::gui {

namespace {

// The window of one question: a fixed identity, the title shown, a close button that cancels.
ModalShown question_window(const std::string& title, const char* id, const std::function<void()>& contents) {
  // Starts true on every frame, as a window being drawn is open. The form points at this local,
  // which is valid because modal_window is called before the function returns.
  bool open = true;
  // ImGui takes a window's identity from the part after "###" alone, so the title may change with
  // the language or the item asked about while the window stays the same one.
  const std::string key = title + "###" + id;
  ModalForm form;
  form.backdrop_id = id;
  form.title_key = key;
  form.open = &open;
  return modal_window(form, contents);
}

}  // namespace

void take_focus_request(CloudTab& tab, std::uint8_t code) {
  // A request for another widget is left for that widget to take. Clearing a matched one matters
  // as well: if it stayed set, the focus would be pulled back here on every frame.
  if (tab.focus_request != code) return;
  ImGui::SetKeyboardFocusHere();
  tab.focus_request = focus::kNone;
}

PasteConflictTexts paste_conflict_texts(const PasteJob& job) {
  PasteConflictTexts t;
  // An empty job gives empty texts; front() below needs at least one item.
  if (job.items.empty()) return t;
  const CloudItem& first = job.items.front();
  // A conflict target of "Work/a (2).pdf" gives "a (2).pdf", which may differ from the item's own
  // name. That name is used when there is no target or its last segment is empty.
  std::string name = job.conflict_target ? last_segment(*job.conflict_target) : std::string();
  if (name.empty()) name = first.name;
  if (first.is_dir) {
    t.title = tr_fill("cloud.conflict_folder_title", "Merge into existing folder \u201c{name}\u201d?", {{"name", name}});
    t.body = tr_or_text("cloud.conflict_folder_body",
                        "Files with the same name are replaced; other files in the existing folder stay.");
  } else {
    // The root has no last segment, so its translated name stands in for the folder.
    std::string folder = last_segment(job.dest);
    if (folder.empty()) folder = tr("cloud.root");
    t.title = tr_fill("cloud.conflict_file_title", "Replace \u201c{name}\u201d?", {{"name", name}});
    t.body = tr_fill("cloud.conflict_file_body", "A file with this name already exists in \u201c{folder}\u201d.",
                     {{"folder", folder}});
  }
  t.primary = paste_conflict_primary_label(job);
  t.remaining = paste_conflict_remaining(job);
  return t;
}

void upload_overwrite_dialog(CloudTab& tab, CloudActionSlot& slot) {
  const UploadOverwrite& q = *tab.upload_overwrite;
  const ModalShown shown = question_window(tr("cloud.overwrite_title"), "cloud_overwrite", [&] {
    // An item of no height that keeps the contents at least 380 wide, however short the texts are.
    ImGui::Dummy(ImVec2(380, 0));
    const std::string body = tr("cloud.overwrite_body");
    label(body);
    note_wrapped_at_window_edge(body);
    for (const auto& info : q.infos) text_line(overwrite_item_text(info));
    ImGui::Dummy(ImVec2(0, 8));
    // Must stay directly before the button, because ImGui gives the focus to the next widget
    // submitted.
    take_focus_request(tab, focus::kUploadOverwrite);  // Overwrite, once
    const bool ok = button(tr("cloud.overwrite_confirm"), "cloud_overwrite_confirm");
    ImGui::SameLine();
    const bool cancel = button(tr("common.cancel"), "cloud_overwrite_cancel");
    const DialogKeys k = dialog_keys({}, false);
    if (ok || k.enter) slot.set(act::ConfirmOverwrite{});
    // Escape counts only in a frame with neither Overwrite nor Enter, so the two keys together do
    // not also cancel.
    if (cancel || (!ok && !k.enter && k.escape)) slot.set(act::CancelOverwrite{});
  });
  // The window's own close button is reported outside the contents and is answered as a cancel.
  if (shown.closed) slot.set(act::CancelOverwrite{});
}

void download_conflict_dialog(CloudTab& tab, CloudActionSlot& slot) {
  const DownloadConflict& c = *tab.download_conflict;
  const ModalShown shown = question_window(tr("cloud.download_conflict_title"), "cloud_download_conflict", [&] {
    ImGui::Dummy(ImVec2(380, 0));
    const std::string body = tr_fill("cloud.download_conflict_body",
                                     "\u201c{name}\u201d already exists in the download folder.", {{"name", c.entry.name}});
    label(body);
    note_wrapped_at_window_edge(body);
    text_line(c.target, weak_text_colour());
    ImGui::Dummy(ImVec2(0, 6));
    const std::string question = tr("cloud.download_conflict_question");
    label(question);
    note_wrapped_at_window_edge(question);
    ImGui::Dummy(ImVec2(0, 8));
    const bool replace = button(tr("cloud.download_replace"), "cloud_dl_replace");
    ImGui::SameLine();
    take_focus_request(tab, focus::kDownloadConflict);  // Keep both, once
    const bool both = button(tr("cloud.download_keep_both"), "cloud_dl_keep_both");
    ImGui::SameLine();
    const bool cancel = button(tr("common.cancel"), "cloud_dl_cancel");
    const DialogKeys k = dialog_keys({}, false);
    // Enter means Keep both, the choice that leaves the existing file alone, unless Replace was
    // pressed in the same frame. That lets Enter on a focused Replace button still replace.
    if (both || (k.enter && !replace)) slot.set(act::DownloadKeepBoth{});
    if (replace) slot.set(act::DownloadReplace{});
    if (cancel || (!replace && !both && !k.enter && k.escape)) slot.set(act::CancelDownloadConflict{});
  });
  if (shown.closed) slot.set(act::CancelDownloadConflict{});
}

void paste_conflict_dialog(CloudTab& tab, CloudActionSlot& slot) {
  // Worked out anew for each frame and before the window, since the title depends on the item
  // asked about.
  const PasteConflictTexts t = paste_conflict_texts(*tab.paste_conflict);
  const ModalShown shown = question_window(t.title, "cloud_paste_conflict", [&] {
    ImGui::Dummy(ImVec2(380, 0));
    label(t.body);
    note_wrapped_at_window_edge(t.body);
    if (t.remaining != 0)
      text_line(tr_fill("cloud.conflict_remaining", "{n} more item(s) follow.", {{"n", std::to_string(t.remaining)}}),
                weak_text_colour());
    ImGui::Dummy(ImVec2(0, 8));
    take_focus_request(tab, focus::kPasteConflict);  // the primary button, once
    const bool primary = button(t.primary, "cloud_conflict_primary");
    ImGui::SameLine();
    const bool skip = button(tr_or_text("cloud.skip", "Skip"), "cloud_conflict_skip");
    ImGui::SameLine();
    const bool cancel = button(tr("common.cancel"), "cloud_conflict_cancel");
    const DialogKeys k = dialog_keys({}, false);
    // Enter stands for the primary button unless Skip or Cancel was pressed in the same frame, so
    // Enter on one of those, when focused, is not also taken as a replace.
    if (primary || (k.enter && !skip && !cancel)) slot.set(act::ConflictReplace{});
    if (skip) slot.set(act::ConflictSkip{});
    if (cancel || (!primary && !skip && !k.enter && k.escape)) slot.set(act::ConflictCancel{});
  });
  if (shown.closed) slot.set(act::ConflictCancel{});
}

void picker_new_folder_row(CloudTab& tab, CloudActionSlot& slot, bool& field_focused) {
  CloudFolderPicker& p = *tab.picker;
  ImGui::AlignTextToFramePadding();
  text_line(tr("s3.new_folder_label"));
  ImGui::SameLine();
  // The label must be the same as the InputText's and be hashed at the same ID level, or the
  // comparison below never matches.
  const ImGuiID id = ImGui::GetID("##cloud_picker_new_folder");
  // Read before the field is drawn: Enter ends the editing of a single-line field, so after the
  // InputText call it may no longer be active and the key would be missed.
  const bool held = ImGui::GetActiveID() == id;
  if (tab.focus_request == focus::kPickerNewFolder) {
    // The focus goes to the next widget submitted. SetNextItemWidth submits none, so the field
    // still receives it.
    ImGui::SetKeyboardFocusHere();
    tab.focus_request = focus::kNone;
  }
  ImGui::SetNextItemWidth(220);
  std::string& name = *p.new_folder_name;
  ImGui::InputText("##cloud_picker_new_folder", &name);
  window::note_last_item(window::ItemKind::TextField, "cloud_picker_new_folder");
  if (held) {
    // Stays true on the frame in which Enter ends the editing, so the caller can tell that the key
    // belonged to the field.
    field_focused = true;
    // The false turns off key repeat, so holding Enter asks for one folder.
    if (ImGui::IsKeyPressed(window::key_index(window::Key::Enter), false)) slot.set(act::PickerCreateFolder{});
  } else {
    // Asks about the last submitted item, so no other widget may come between the InputText and
    // this line.
    field_focused = ImGui::IsItemActive();
  }
  ImGui::SameLine();
  if (button(tr("common.create"), "cloud_picker_create", !p.creating)) slot.set(act::PickerCreateFolder{});
  ImGui::SameLine();
  if (button(tr("common.cancel"), "cloud_picker_cancel_new")) slot.set(act::PickerCancelNewFolder{});
}

}  // namespace kavri::gui
