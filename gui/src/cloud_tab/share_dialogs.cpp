// Drawing the share, edit-link and revoke dialogs, and the calls they lead to.
#include "cloud_tab/share_dialogs.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cstring>

#include <kavri/cloud/client.hpp>

#include "cloud_tab/share_form.hpp"
#include "cloud_tab/share_rows.hpp"
#include "i18n/i18n.hpp"
#include "kavri/window/record.hpp"
#include "kavri/window/window.hpp"
#include "kit/common_widgets.hpp"
#include "kit/compact_widgets.hpp"
#include "kit/theme.hpp"
#include "kit/modal.hpp"
#include "kit/rows.hpp"
#include "kit/widgets.hpp"

namespace kavri::gui {

namespace {


bool dark_background() {
  const ImVec4 c = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
  return 0.299f * c.x + 0.587f * c.y + 0.114f * c.z < 0.5f;
}

// The window of one dialog: its own identity, the title shown, a close button that cancels.
ModalShown dialog_window(const std::string& title, const char* id, const std::function<void()>& contents) {
  bool open = true;
  // ImGui takes the identity only from the part starting at "###", so a title that changes with
  // the language or the item's name still belongs to the same window.
  const std::string key = title + "###" + id;
  ModalForm form;
  form.backdrop_id = id;
  form.title_key = key;
  form.open = &open;
  return modal_window(form, contents);
}

// The grid of labels and fields: 16 points between the columns, 10 between the rows.
bool begin_grid(const char* id) {
  // The padding applies on both sides of a cell, so 8 and 5 give 16 points between columns and 10
  // between rows.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8, 5));
  const bool open = ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingFixedFit);
  // An open grid keeps the style pushed until end_grid pops it. When the table does not open,
  // callers skip end_grid, so the style has to be popped here to keep the stack balanced.
  if (!open) ImGui::PopStyleVar();
  return open;
}
void end_grid() {
  ImGui::EndTable();
  ImGui::PopStyleVar();
}
// Starts a row, writes the label and leaves the cursor in the second column, so whatever the
// caller draws next lands beside the label. The alignment lowers the label to the text line of a
// framed field.
void grid_label(const std::string& text) {
  ImGui::TableNextRow();
  ImGui::TableSetColumnIndex(0);
  ImGui::AlignTextToFramePadding();
  text_line(text);
  ImGui::TableSetColumnIndex(1);
}

// Only reports the count: the field still accepts a longer text, and it is check_share_texts that
// keeps the dialog from being submitted.
void counter(std::string_view text, std::size_t max) {
  const TextCounter c = text_counter_text(text, max);
  text_line(c.text, c.over ? error_u32() : weak_text_colour(), small_font());
}

// A single-line field `width` wide, noted under `id`; true when its text changed.
// A field is as wide as its hint, up to 300 points.
bool field(const char* id, std::string& text, float width, const std::string& hint, bool password = false,
           bool focus = false) {
  // Focus goes to the next item drawn, so this must come before the field.
  if (focus) ImGui::SetKeyboardFocusHere();
  const float hint_w = ImGui::CalcTextSize(hint.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x + 4;
  // The given width is the minimum and 300 caps only the hint's share. With a width of 100, a hint
  // needing 162 gives 162 and one needing 400 gives 300; with a width of 260, a hint needing 80
  // leaves 260.
  ImGui::SetNextItemWidth(std::max(width, std::min(hint_w, 300.0f)));
  const std::string imgui_id = std::string("##") + id;
  const bool changed =
      hinted_text_field(imgui_id.c_str(), hint.c_str(), &text, password ? ImGuiInputTextFlags_Password : 0);
  // The disabled state comes from ImGui's current flags, so a field drawn between BeginDisabled
  // and EndDisabled is noted with false here.
  window::note_last_item(window::ItemKind::TextField, id, (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0);
  return changed;
}

// The multi-line message field, 260 points wide; its identity, so Enter in it breaks the line.
ImGuiID message_field(const char* id, std::string& text) {
  const std::string imgui_id = std::string("##") + id;
  ImGui::InputTextMultiline(imgui_id.c_str(), &text, ImVec2(260, ImGui::GetTextLineHeight() * 3 + 8));
  // Read directly after the field, since it names the last item drawn. The callers pass it to
  // dialog_keys.
  const ImGuiID fid = ImGui::GetItemID();
  // ImGui's multi-line input takes no hint, so one is painted over the empty field and left out
  // while the field is being edited.
  if (text.empty() && !ImGui::IsItemActive()) {
    // The hint, drawn where the text would be, wrapped inside the field (a language's longer
    // hint ran past its right edge).
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    const ImVec2 pad = ImGui::GetStyle().FramePadding;
    const std::string hint = tr_or_text("cloud.share_message_hint", "A note for the recipient (optional)");
    ImGui::GetWindowDrawList()->AddText(ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(a.x + pad.x, a.y + pad.y),
                                        field_hint_colour(), hint.c_str(), hint.c_str() + hint.size(),
                                        b.x - a.x - 2 * pad.x);
  }
  window::note_last_item(window::ItemKind::TextField, id);
  return fid;
}

// A drop-down of expiry choices bound to `index`; its entries noted by their texts.
void expiry_combo(const char* id, std::span<const ExpiryChoice> choices, std::size_t& index) {
  // An index beyond the table is shown as the first choice without being corrected. This agrees
  // with what is sent, because the first entry of both expiry tables has no seconds, just like an
  // index out of range. The list must not be empty.
  const std::size_t shown = index < choices.size() ? index : 0;
  const std::string closed = tr(choices[shown].key);
  ImGui::SetNextItemWidth(180);
  const std::string imgui_id = std::string("##") + id;
  const bool open = ImGui::BeginCombo(imgui_id.c_str(), closed.c_str());
  window::note_last_item(window::ItemKind::Button, id);
  // EndCombo may be called only when BeginCombo returned true.
  if (!open) return;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const std::string t = tr(choices[i].key);
    const SelectionText on_fill(i == shown);
    // The number after "##" is not displayed; it keeps the entries apart for ImGui even if two
    // translations read the same.
    if (ImGui::Selectable((t + "##" + std::to_string(i)).c_str(), i == shown)) index = i;
    window::note_last_item(window::ItemKind::Selectable, t);
  }
  ImGui::EndCombo();
}

// Shows a single text by rank, so a length error becomes visible only once the stored error is
// gone.
void status_line(const std::optional<std::string>& error, const std::optional<std::string>& length_error,
                 const std::string& help) {
  if (error)
    text_line(*error, error_u32());
  else if (length_error)
    text_line(*length_error, error_u32());
  else
    text_line(help, weak_text_colour());
}

// Edits the tab's members in place, so the typed text lasts from frame to frame. Creating and
// closing are only requested through the slot; dispatch_share_action carries them out. Needs
// share_dialog to be set, as its name serves as the hint.
void share_form_view(CloudTab& tab, CloudActionSlot& slot) {
  ImGuiID message_id = 0;
  if (begin_grid("##share_grid")) {
    grid_label(tr_or_text("cloud.package_name", "Package name"));
    const bool focus = tab.focus_request == focus::kShare;
    // Cleared as soon as it is used; otherwise the name field would take the keyboard back on
    // every frame.
    if (focus) tab.focus_request = focus::kNone;
    field("share_name", tab.share_name, 260, tab.share_dialog->name, false, focus);
    counter(tab.share_name, kShareNameMax);
    grid_label(tr_or_text("cloud.share_message", "Message"));
    message_id = message_field("share_message", tab.share_message);
    counter(tab.share_message, kShareMessageMax);
    grid_label(tr("cloud.share_password"));
    field("share_password", tab.share_password, 220, tr("cloud.optional"), true);
    grid_label(tr("cloud.share_expiry"));
    expiry_combo("share_expiry", share_expiry_choices(), tab.share_expiry);
    grid_label(tr("cloud.share_max_dl"));
    if (field("share_limit", tab.share_limit, 100, tr("cloud.unlimited"))) {
      const LimitResult r = parse_share_limit(tab.share_limit);
      // Every edit of the limit replaces share_error, so a valid number also clears an error that
      // spawn_create_share left there.
      tab.share_error = r ? std::nullopt : std::optional<std::string>(r.error());
    }
    end_grid();
  }
  const auto length_error = check_share_texts(tab.share_name, tab.share_message);
  status_line(tab.share_error, length_error,
              tr_or_text("cloud.share_limit_help", "Blank means unlimited downloads."));
  ImGui::Dummy(ImVec2(0, 8));
  // share_error follows the limit only when that field is edited, so the limit is parsed again to
  // cover a text that was already there.
  const bool valid = !tab.share_error && !length_error && parse_share_limit(tab.share_limit).has_value();
  // spawn_create_share does not look at share_busy itself; the test here and the one for Enter
  // below are what hold back a second call while one is running.
  const bool create = button(tr("cloud.share_create"), "share_create", valid && !tab.share_busy);
  if (tab.share_busy) {
    ImGui::SameLine();
    spinner(14);
  }
  ImGui::SameLine();
  const bool cancel = button(tr("common.cancel"), "share_cancel");
  // The message field's identity is handed over so that Enter typed in it breaks the line instead
  // of submitting. It stays 0 when the grid was not drawn.
  const DialogKeys k = dialog_keys({message_id}, false);
  if (create || (k.enter && valid && !tab.share_busy)) slot.set(act::CreateShare{});
  if (cancel || k.escape) slot.set(act::CloseShare{});
}

// Takes the form's place once created_share is set. The reference to its link holds while drawing
// because closing is only requested here, and the reset happens in dispatch_share_action.
void created_view(CloudTab& tab, CloudActionSlot& slot) {
  const std::string& url = tab.created_share->url;
  text_line(tr("cloud.share_created"));
  ImGui::Dummy(ImVec2(0, 4));
  text_line(url, std::nullopt, text_styles().monospace);
  ImGui::Dummy(ImVec2(0, 8));
  if (button(tr("cloud.copy"), "share_copy")) window::set_clipboard_text(url);
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  if (hyperlink(tr("cloud.email"), dark_background()))
    open_in_browser(share_mail_link(tab.share_name, tab.share_dialog->name, tab.share_message, url));
  ImGui::SameLine();
  const bool close = button(tr("common.close"), "share_close");
  const DialogKeys k = dialog_keys({}, false);
  // There is nothing left to confirm at this stage, so Enter closes just as Escape does.
  if (close || k.enter || k.escape) slot.set(act::CloseShare{});
}

// Moves a member's value out, leaving it empty.
template <class T>
std::optional<T> take(std::optional<T>& o) {
  std::optional<T> v = std::move(o);
  // A moved-from optional still counts as holding a value. Without the reset, revoke_confirm would
  // stay set and the question would remain open.
  o.reset();
  return v;
}

}  // namespace

void wipe_text(std::string& text) {
  // clear alone need not touch the old bytes, and the compiler may drop plain writes to a text
  // about to be emptied; writes through a volatile pointer have to be carried out.
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

void wipe_secret(std::string& text) {
  wipe_text(text);
  // The toolkit keeps its own copy of the text of the field being edited.
  ImGuiContext* g = ImGui::GetCurrentContext();
  // Without an ImGui context there is no second copy, and wiping the text itself is enough.
  if (!g) return;
  ImGuiInputTextState& st = g->InputTextState;
  auto zero = [](auto& v) {
    // Covers the whole capacity and not just the size in use, because a text that got shorter can
    // leave its old tail behind. A buffer never allocated has no data and is passed over.
    if (v.Data) std::memset(static_cast<void*>(v.Data), 0, static_cast<std::size_t>(v.Capacity) * sizeof(*v.Data));
  };
  // ImGui's state belongs to whichever text field was edited last, so it is cleared only if that
  // field was masked; an ordinary field keeps its editing state.
  if (st.Flags & ImGuiInputTextFlags_Password) {
    zero(st.TextW);
    zero(st.TextA);
    zero(st.InitialTextA);
    // The buffers must be zeroed before this call, which frees them and gives up the pointers.
    st.ClearFreeMemory();
    // Compared before the ID is set to 0, which would lose the match. Dropping the active item
    // ends the editing of the field, and with ID 0 the state no longer matches it, so a later edit
    // starts from the caller's text.
    if (g->ActiveId == st.ID) ImGui::ClearActiveID();
    st.ID = 0;
  }
}

bool open_share_url(const std::string& url) {
  if (!cloud::is_web_link(url)) return false;
  open_in_browser(url);
  return true;
}

// The dialog shows for as long as share_dialog holds an item. One window with a fixed identity
// serves both stages, and created_share alone decides whether it contains the form or the finished
// link.
void draw_share_dialog(CloudTab& tab, CloudActionSlot& slot) {
  if (!tab.share_dialog) return;
  const std::string title = tr_fill("cloud.share_title", "Share “{name}”", {{"name", tab.share_dialog->name}});
  const ModalShown shown = dialog_window(title, "cloud_share", [&] {
    if (tab.created_share)
      created_view(tab, slot);
    else
      share_form_view(tab, slot);
  });
  // The window's own close button leads to the same action as Cancel, so the password is wiped
  // whichever way the dialog is closed.
  if (shown.closed) slot.set(act::CloseShare{});
}

// Follows the create form but starts from an existing link, where a blank password or limit means
// no change. The typed values are compared with edit_share only on saving, in build_share_changes.
void draw_edit_share_dialog(CloudTab& tab, CloudActionSlot& slot) {
  if (!tab.edit_share) return;
  const ShareInfo& s = *tab.edit_share;
  const ModalShown shown = dialog_window(tr("cloud.edit_share"), "cloud_edit_share", [&] {
    text_line(s.path, weak_text_colour());
    text_line(s.has_password ? tr_or_text("cloud.access_password", "\xF0\x9F\x94\x92 Password")
                             : tr_or_text("cloud.access_anyone", "Anyone with link"),
              weak_text_colour());
    ImGuiID message_id = 0;
    if (begin_grid("##edit_grid")) {
      grid_label(tr_or_text("cloud.package_name", "Package name"));
      const bool focus = tab.focus_request == focus::kEditShare;
      if (focus) tab.focus_request = focus::kNone;
      field("edit_name", tab.edit_name, 260, tr_or_text("cloud.package_name_hint", "the file or folder name"), false,
            focus);
      counter(tab.edit_name, kShareNameMax);
      grid_label(tr_or_text("cloud.share_message", "Message"));
      message_id = message_field("edit_message", tab.edit_message);
      counter(tab.edit_message, kShareMessageMax);
      grid_label(tr("cloud.share_password"));
      // The checkbox that flips this flag is drawn after EndDisabled, so both tests see the same
      // value within a frame and the calls stay paired. A password typed earlier remains in the
      // disabled field but is not sent while removal is ticked.
      if (tab.edit_remove_password) ImGui::BeginDisabled();
      field("edit_password", tab.edit_password, 220, tr("cloud.keep_current"), true);
      if (tab.edit_remove_password) ImGui::EndDisabled();
      // Removal is offered only for a link that has a password.
      if (s.has_password) {
        ImGui::SameLine();
        const std::string t = tr("cloud.remove_password");
        ImGui::Checkbox((t + "##edit_remove_pw").c_str(), &tab.edit_remove_password);
        window::note_last_item(window::ItemKind::Checkbox, t);
      }
      grid_label(tr("cloud.share_expiry"));
      expiry_combo("edit_expiry", edit_expiry_choices(), tab.edit_expiry);
      grid_label(tr("cloud.share_max_dl"));
      if (field("edit_limit", tab.edit_limit, 100, tr("cloud.keep_current"))) {
        const LimitResult r = parse_edit_limit(tab.edit_limit);
        tab.edit_error = r ? std::nullopt : std::optional<std::string>(r.error());
      }
      end_grid();
    }
    const auto length_error = check_share_texts(tab.edit_name, tab.edit_message);
    status_line(tab.edit_error, length_error,
                tr_or_text("cloud.edit_limit_help", "Blank keeps the current limit; 0 means unlimited."));
    ImGui::Dummy(ImVec2(0, 8));
    // Parsed with the edit rules, under which 0 is valid, unlike in the create form.
    const bool valid = !tab.edit_error && !length_error && parse_edit_limit(tab.edit_limit).has_value();
    const bool save = button(tr("common.save"), "edit_save", valid && !tab.edit_busy);
    if (tab.edit_busy) {
      ImGui::SameLine();
      spinner(14);
    }
    ImGui::SameLine();
    const bool cancel = button(tr("common.cancel"), "edit_cancel");
    const DialogKeys k = dialog_keys({message_id}, false);
    if (save || (k.enter && valid && !tab.edit_busy)) slot.set(act::SaveEditShare{});
    if (cancel || k.escape) slot.set(act::CloseEditShare{});
  });
  if (shown.closed) slot.set(act::CloseEditShare{});
}

// Asks about the link whose token is in revoke_confirm; the text is built again on each frame from
// the current list of shares.
void draw_revoke_dialog(CloudTab& tab, CloudActionSlot& slot) {
  if (!tab.revoke_confirm) return;
  const std::string title = tr_or_text("cloud.revoke_confirm_title", "Revoke shared link?");
  const ModalShown shown = dialog_window(title, "cloud_revoke", [&] {
    const std::string body = revoke_confirm_body(tab.shares, *tab.revoke_confirm);
    // An item without height that keeps the content at least 380 points wide, while the body text
    // wraps at 420.
    ImGui::Dummy(ImVec2(380, 0));
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 420);
    label(body);
    ImGui::PopTextWrapPos();
    ImGui::Dummy(ImVec2(0, 8));
    if (tab.focus_request == focus::kRevoke) {
      ImGui::SetKeyboardFocusHere();
      tab.focus_request = focus::kNone;
    }
    // The error colour is for the Revoke button alone and is popped before Cancel is drawn.
    ImGui::PushStyleColor(ImGuiCol_Text, error_u32());
    const bool revoke = button(tr("cloud.share_revoke"), "revoke_confirm");
    ImGui::PopStyleColor();
    ImGui::SameLine();
    const bool cancel = button(tr("common.cancel"), "revoke_cancel");
    // The Revoke button holds the focus: Enter revokes.
    const DialogKeys k = dialog_keys({}, false);
    if (revoke || k.enter) slot.set(act::ConfirmRevoke{});
    // Escape counts only if neither the button nor Enter asked to revoke in the same frame.
    if (cancel || (!revoke && !k.enter && k.escape)) slot.set(act::CancelRevoke{});
  });
  if (shown.closed) slot.set(act::CancelRevoke{});
}

// The arguments are taken by value because the coroutine goes on after its spawner has returned.
// It never touches the tab: success and failure both come back as one message on the channel,
// carrying either the new link or the error text.
runtime::Task<void> create_share_task(CloudSender tx, CloudClient client, cloud::NewShare share) {
  auto r = co_await cloud::create_share(client, std::move(share));
  cmsg::ShareCreateDone m;
  if (r)
    m.result = std::move(*r);
  else
    m.result = std::unexpected(r.error().text());
  post_cloud(tx, std::move(m));
}

runtime::Task<void> update_share_task(CloudSender tx, CloudClient client, std::string token,
                                      cloud::ShareChanges changes) {
  auto r = co_await cloud::update_share(client, std::move(token), std::move(changes));
  cmsg::ShareUpdated m;
  // An unset error is what marks success in this message.
  if (!r) m.error = r.error().text();
  post_cloud(tx, std::move(m));
}

runtime::Task<void> revoke_share_task(CloudSender tx, CloudClient client, std::string token) {
  auto r = co_await cloud::revoke_share(client, std::move(token));
  cmsg::ShareRevoked m;
  if (!r) m.error = r.error().text();
  post_cloud(tx, std::move(m));
}

// Starts the call from what is typed now. On a bad limit or length it returns before share_busy is
// set, leaving the form open with its error and the typed text intact.
void spawn_create_share(CloudTab& tab, const CloudEnv& env) {
  if (!tab.share_dialog) return;
  // Filled by position, so the order must match the members of ShareForm; two strings swapped
  // would still compile.
  ShareForm form{tab.share_name, tab.share_message, tab.share_password, tab.share_limit, tab.share_expiry};
  auto share = build_new_share(tab.share_dialog->path, tab.share_dialog->is_dir, form);
  // Only the form's own copy is wiped, on success and on error alike. The tab keeps the typed
  // password until the dialog is closed, so a rejected form can be corrected.
  wipe_text(form.password);
  if (!share) {
    tab.share_error = share.error();
    return;
  }
  CloudClient c = cloud_tab_client(tab, env.url);
  tab.share_busy = true;
  tab.share_error.reset();
  // With an earlier link gone, the dialog shows the form while the new call runs.
  tab.created_share.reset();
  runtime::spawn(env.ex, create_share_task(tab.results_tx, std::move(c), std::move(*share)));
}

void spawn_update_share(CloudTab& tab, const CloudEnv& env) {
  if (!tab.edit_share) return;
  EditShareForm form{tab.edit_name, tab.edit_message, tab.edit_password, tab.edit_limit, tab.edit_expiry,
                     tab.edit_remove_password};
  auto changes = build_share_changes(*tab.edit_share, form);
  wipe_text(form.password);
  if (!changes) {
    tab.edit_error = changes.error();
    return;
  }
  CloudClient c = cloud_tab_client(tab, env.url);
  tab.edit_busy = true;
  tab.edit_error.reset();
  // The token is copied into the task, so closing the dialog during the call does not take it
  // away.
  runtime::spawn(env.ex, update_share_task(tab.results_tx, std::move(c), tab.edit_share->token, std::move(*changes)));
}

void spawn_revoke_share(CloudTab& tab, const CloudEnv& env, std::string token) {
  CloudClient c = cloud_tab_client(tab, env.url);
  tab.op_busy = true;
  runtime::spawn(env.ex, revoke_share_task(tab.results_tx, std::move(c), std::move(token)));
}

// True means the action belonged here, not that a call was started: a form that fails its checks
// also returns true.
bool dispatch_share_action(CloudTab& tab, CloudAction& action, const CloudEnv& env) {
  if (std::holds_alternative<act::CreateShare>(action)) {
    spawn_create_share(tab, env);
    return true;
  }
  if (std::holds_alternative<act::SaveEditShare>(action)) {
    spawn_update_share(tab, env);
    return true;
  }
  if (std::holds_alternative<act::ConfirmRevoke>(action)) {
    // Taking the token closes the question before the call starts, and a second confirmation then
    // finds nothing and starts nothing.
    if (auto token = take(tab.revoke_confirm)) spawn_revoke_share(tab, env, std::move(*token));
    return true;
  }
  // Closing neither cancels a call already running nor changes share_busy.
  if (std::holds_alternative<act::CloseShare>(action)) {
    tab.share_dialog.reset();
    tab.created_share.reset();
    tab.share_error.reset();
    // wipe_text would not be enough here, since the password may still be in ImGui's editing
    // state.
    wipe_secret(tab.share_password);
    return true;
  }
  if (std::holds_alternative<act::CloseEditShare>(action)) {
    tab.edit_share.reset();
    tab.edit_error.reset();
    wipe_secret(tab.edit_password);
    return true;
  }
  return false;
}

}  // namespace kavri::gui
