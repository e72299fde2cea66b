// The request page's windows over the modal form: the portal's form, the folder picker and
// the delete confirmations.
#include "request_tab/request_parts.hpp"

namespace kavri::gui::request_parts {

// ---- windows ------------------------------------------------------------------------------

// A text field that accepts at most `max` Unicode scalar values.
int limit_callback(ImGuiInputTextCallbackData* d) {
  // UserData points at the caller's limit, which only has to live as long as the InputText call.
  const int max = *static_cast<int*>(d->UserData);
  int count = 0;
  for (int i = 0; i < d->BufTextLen; ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx; skipping them counts characters, not bytes.
    // "é" is the two bytes C3 A9 and counts once.
    if ((static_cast<unsigned char>(d->Buf[i]) & 0xC0) != 0x80) {
      // Tested before counting, so i stands on the first byte of character max + 1 and the cut
      // never splits a character. Text goes from the end: typing in the middle of a full field
      // pushes its last characters out.
      if (count == max) {
        d->DeleteChars(i, d->BufTextLen - i);
        break;
      }
      ++count;
    }
  }
  return 0;
}

// The limit acts on edits only: a value set by code stays as it is until the user changes it. The
// hint shows only in the single-line form, and rows matters only in the multi-line one.
bool limited_field(const char* id, std::string& value, float width, int max, const std::string& hint = {},
                   bool multiline = false, float rows = 3) {
  ImGui::SetNextItemWidth(width);
  int m = max;
  bool changed;
  if (multiline) {
    changed = ImGui::InputTextMultiline(id, &value, ImVec2(width, ImGui::GetTextLineHeight() * rows + 8),
                                        ImGuiInputTextFlags_CallbackEdit, limit_callback, &m);
  } else {
    changed = hinted_text_field(id, hint.c_str(), &value, ImGuiInputTextFlags_CallbackEdit, limit_callback, &m);
  }
  // Records the item just drawn, so nothing may be drawn between the field and this call.
  note_last_item(ItemKind::TextField, id);
  return changed;
}

void counter(std::size_t n, int max) { text_in(std::to_string(n) + " / " + std::to_string(max), weak_text_colour(), small_font()); }

// Leaves the cursor on the same line at a fixed offset from the window's left edge, so that the
// fields form one column. With a padding of 8 and a widest label of 120 they start at 144.
void grid_label(const std::string& text, float label_w) {
  ImGui::AlignTextToFramePadding();
  text_in(text, ImGui::GetColorU32(ImGuiCol_Text));
  ImGui::SameLine(ImGui::GetStyle().WindowPadding.x + label_w + 16);
}

// Edits f in place. pick_folder is only ever raised here, never cleared, and message_id returns
// the message field's ImGui ID for the caller's Enter handling.
void portal_form_grid(PortalForm& f, bool focus_name, bool& pick_folder, bool editing, ImGuiID& message_id) {
  const char* keys[] = {"request.field_name", "request.field_dest", "request.field_message", "request.field_password",
                        "request.field_expiry", "request.field_max_package", "request.field_daily_cap",
                        "request.field_recipients"};
  // The column is as wide as the widest label in the current language; a new labelled row needs
  // its key in the list above.
  float label_w = 0;
  for (const char* k : keys) label_w = std::max(label_w, text_w(tr(k)));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 10));
  auto row_start = [&](const char* key) { grid_label(key ? tr(key) : std::string(), label_w); };

  row_start("request.field_name");
  // The group keeps the counter under its field; without it the second line would start at the
  // window's left margin.
  ImGui::BeginGroup();
  // Applies to the next widget, so it has to stand directly before the name field.
  if (focus_name) ImGui::SetKeyboardFocusHere();
  limited_field("##portal_name", f.name, 320, 100);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 2));
  counter(form_char_count(f.name), 100);
  ImGui::PopStyleVar();
  ImGui::EndGroup();

  row_start("request.field_dest");
  ImGui::SetNextItemWidth(284);
  hinted_text_field("##portal_dest", tr("request.field_dest_hint").c_str(), &f.dest_path);
  note_last_item(ItemKind::TextField, "##portal_dest");
  ImGui::SameLine();
  // As high as the field beside it (the kit's button is taller than a text field).
  if (sized_button("\u2026", "pick_folder", ImVec2(kMinWidgetWidth, ImGui::GetFrameHeight()), true)) pick_folder = true;
  hover_line(tr("request.pick_folder"));

  row_start("request.field_message");
  ImGui::BeginGroup();
  limited_field("##portal_message", f.message, 320, 1000, {}, true);
  // Has to be read before the counter is drawn, which would become the last item.
  message_id = ImGui::GetItemID();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 2));
  counter(form_char_count(f.message), 1000);
  ImGui::PopStyleVar();
  ImGui::EndGroup();

  row_start(nullptr);
  setting_checkbox(tr("request.field_require_email"), f.require_email, "require_email");

  row_start("request.field_password");
  ImGui::BeginGroup();
  // The check box that edits this flag comes after EndDisabled, so both tests see the same value
  // and the Begin and End calls stay paired.
  if (f.remove_password) ImGui::BeginDisabled();
  ImGui::SetNextItemWidth(220);
  hinted_text_field("##portal_password", tr(editing ? "cloud.keep_current" : "cloud.optional").c_str(), &f.password,
                    ImGuiInputTextFlags_Password);
  note_last_item(ItemKind::TextField, "##portal_password", !f.remove_password);
  if (f.remove_password) ImGui::EndDisabled();
  if (f.edited_portal && f.edited_portal->has_password)
    setting_checkbox(tr("cloud.remove_password"), f.remove_password, "remove_password");
  ImGui::EndGroup();

  row_start("request.field_expiry");
  // expiry_choice is an index into the list for this editing mode, so the preview and the entries
  // must be given the same flag.
  setting_combo("portal_expiry", tr(expiry_choice_key(f.expiry_choice, editing)), 220, [&] {
    auto entries = expiry_choice_keys(editing);
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (setting_selectable(tr(entries[i]), f.expiry_choice == i, "expiry" + std::to_string(i))) f.expiry_choice = i;
  });

  // 100 points, or what the hint needs so that it is never cut.
  const std::string gb_hint = tr("request.default_hint");
  // With a frame padding of 8, a hint 60 wide needs 80 and gets the minimum of 100, while one 90
  // wide gets 110.
  const float gb_w = std::max(100.0f, text_w(gb_hint) + ImGui::GetStyle().FramePadding.x * 2 + 4);
  row_start("request.field_max_package");
  setting_text_field("portal_max_package", f.max_package_gb, gb_w, gb_hint);
  row_start("request.field_daily_cap");
  setting_text_field("portal_daily_cap", f.daily_cap_gb, gb_w, gb_hint);

  row_start("request.field_recipients");
  ImGui::BeginGroup();
  limited_field("##portal_recipients", f.recipients, 320, 1000, tr("request.field_recipients_hint"));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 2));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 320);
  text_line(tr("request.recipients_note"), weak_text_colour(), small_font(), ImGui::GetCursorPosX() + 320);
  ImGui::PopTextWrapPos();
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  ImGui::PopStyleVar();
}

// Changes only the form's fields; submitting and closing are requested through slot. The grid is
// drawn before validation, so the message and the submit button already reflect this frame's
// edits.
void portal_dialog_body(bool picker_open, PortalForm& f, bool focus_name, bool& pick_folder, bool editing,
                        ActionSlot& slot, const Look& look) {
  ImGuiID message_id = 0;
  const bool locked = picker_open || f.saving;
  if (locked) ImGui::BeginDisabled();
  portal_form_grid(f, focus_name, pick_folder, editing, message_id);
  if (locked) ImGui::EndDisabled();
  auto invalid = validate_portal_form(f);
  const float wrap = ImGui::GetCursorPosX() + 520;
  // One line at a time: a stored error hides the validation message, and the help shows only when
  // there is neither.
  if (f.error) text_line(*f.error, look.error, nullptr, wrap);
  else if (invalid) text_line(*invalid, look.error, nullptr, wrap);
  else text_line(tr("request.form_help"), look.weak, nullptr, wrap);
  ImGui::Dummy(ImVec2(0, 8));
  const bool can_submit = !invalid && !f.saving && !picker_open;
  if (button(tr(editing ? "common.save" : "request.create"), "portal_submit", can_submit)) set(slot, K::SubmitDialog);
  if (f.saving) {
    ImGui::SameLine();
    spinner(14);
  }
  ImGui::SameLine();
  // Stays clickable during a save, but the page refuses to close the dialog until the save has
  // ended.
  if (button(tr("common.cancel"), "portal_cancel")) set(slot, K::CloseDialog);
  // The open picker reads Enter and Escape itself; without this test one key press would act on
  // both windows.
  if (!picker_open) {
    // Enter in the multi-line message is a line break, so dialog_keys is told when that field is
    // active. The test for 0 matters because the active ID is also 0 when nothing is active.
    const bool in_message = ImGui::GetActiveID() == message_id && message_id != 0;
    auto keys = dialog_keys({}, in_message);
    if (keys.escape) set(slot, K::CloseDialog);
    else if (keys.enter && !f.saving && !invalid) set(slot, K::SubmitDialog);
  }
}

void folder_picker_body(const FolderPicker& pk, ActionSlot& slot, const Look& look) {
  ImGui::Dummy(ImVec2(360, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(2, 8));
  if (pk.path.empty()) {
    ImFont* strong = text_styles().button;
    text_in("Cloud/", look.text, strong);
  } else if (small_button("Cloud/", "crumb_top")) {
    set(slot, K::PickerOpen, "");
  }
  std::vector<std::string> segs;
  // Splits the path at its slashes and drops empty parts, so "A//B" gives A and B. The last part
  // ends at the path's size, which moves i past it and ends the loop; an empty path gives no
  // parts.
  for (std::size_t i = 0; i <= pk.path.size();) {
    std::size_t j = pk.path.find('/', i);
    if (j == std::string::npos) j = pk.path.size();
    if (j > i) segs.push_back(pk.path.substr(i, j - i));
    i = j + 1;
  }
  std::string partial;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    // Grows into the path up to this crumb: for A/B/C the crumbs A and B open "A" and "A/B".
    partial += (i ? "/" : "") + segs[i];
    ImGui::SameLine();
    if (i + 1 == segs.size()) {
      text_in(segs[i], look.text, text_styles().button);
    } else {
      // The index keeps the IDs apart when two levels share a name, as in A/A/B.
      if (small_button(segs[i], "crumb" + std::to_string(i))) set(slot, K::PickerOpen, partial);
      ImGui::SameLine();
      text_in("/", look.weak);
    }
  }
  ImGui::PopStyleVar();
  ImGui::Separator();
  // One row more than there are folders, kept between 60 and 220. At a frame height of 20 a row
  // takes 30: no folders give 60, three give 120, and ten would need 330 and scroll within 220.
  ImGui::BeginChild("picker_list", ImVec2(0, std::min(220.0f, std::max(60.0f, static_cast<float>(pk.folders.size() + 1) * (ImGui::GetFrameHeight() + 10)))));
  if (pk.loading) {
    listing_indicator();
  } else if (pk.error) {
    text_line(*pk.error, look.error, nullptr, ImGui::GetCursorPosX() + 340);
  } else if (pk.folders.empty()) {
    text_in(tr("request.pick_empty"), look.weak);
  }
  // Not part of the chain above: names still held are listed during loading or below an error too.
  for (const auto& name : pk.folders) {
    std::string l = std::string(folder_symbol()) + " " + name;
    // The top folder's path is empty, so a child there is just "x", not "/x"; inside A it is
    // "A/x".
    if (button(l, "folder_" + name)) set(slot, K::PickerOpen, pk.path.empty() ? name : pk.path + "/" + name);
  }
  ImGui::EndChild();
  ImGui::Dummy(ImVec2(0, 8));
  if (filled_button(tr("request.pick_this"), "pick_this", look.accent, ImVec2(0, 0), true, 6)) set(slot, K::PickerChoose);
  ImGui::SameLine();
  if (button(tr("common.cancel"), "picker_cancel")) set(slot, K::PickerClose);
  auto keys = dialog_keys({}, false);
  if (keys.escape) set(slot, K::PickerClose);
  else if (keys.enter) set(slot, K::PickerChoose);
}

void delete_body(RequestTab& tab, FocusTarget mine, const std::string& body, const std::vector<std::string>& extra,
                 K confirm, K cancel, ActionSlot& slot, const Look& look) {
  const float wrap = ImGui::GetCursorPosX() + 460;
  text_line(body, look.text, nullptr, wrap);
  for (const auto& e : extra) text_line(e, look.weak, nullptr, wrap);
  ImGui::Dummy(ImVec2(0, 8));
  // The focus goes to the next widget, the Delete button, and the target is cleared at once;
  // otherwise every frame would pull the focus back from Cancel.
  if (tab.focus_target == mine) {
    ImGui::SetKeyboardFocusHere();
    tab.focus_target = FocusTarget::None;
  }
  ImGui::PushStyleColor(ImGuiCol_Text, look.error);
  bool del = button(tr("common.delete"), "confirm_delete");
  ImGui::PopStyleColor();
  ImGui::SameLine();
  bool cancel_clicked = button(tr("common.cancel"), "cancel_delete");
  if (del) set(slot, confirm);
  if (cancel_clicked) set(slot, cancel);
  auto keys = dialog_keys({}, false);
  if (keys.escape) set(slot, cancel);
  else if (keys.enter && !del && !cancel_clicked && !ImGui::IsAnyItemFocused()) set(slot, confirm);
}

// A window of the page over the modal form: the title as given, its identity fixed.
ModalShown page_window(const char* id, const std::string& title, bool& open, const std::function<void()>& body) {
  // ImGui builds the window's ID only from "###" onwards, so the window keeps its state when the
  // visible title changes, for example with the language.
  std::string t = title + "###" + id;
  ModalForm form{.backdrop_id = id, .title_key = t, .open = &open};
  return modal_window(form, body);
}

}  // namespace kavri::gui::request_parts
