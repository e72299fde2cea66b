// The integration editor: the form grid for the chosen provider, its check, the actions.
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include <kavri/s3/gdrive_client.hpp>
#include <kavri/s3/providers.hpp>

#include <kavri/runtime/text.hpp>

#include "i18n/i18n.hpp"
#include "kit/framed_box.hpp"
#include "kit/setting_widgets.hpp"
#include "kit/theme.hpp"
#include "s3_tab/s3_draw_util.hpp"
#include "s3_tab/s3_look.hpp"
#include "s3_tab/s3_page.hpp"

namespace kavri::gui {

using namespace s3draw;

namespace {

// Shared by the text inputs, the provider drop-down and the wrap of the sign-in text, so the
// grid's second column keeps one edge. It is a minimum for one-line inputs and the exact width
// elsewhere.
constexpr float kFieldWidth = 360;

// A one-line (or, with `rows`, multi-line) input 360 points wide, or as wide as its hint needs
// in the language shown (up to the room left), so the hint is never cut; its changes mark the
// form dirty.
bool form_field(IntegrationForm& f, std::string_view id, std::string& value, std::string_view hint,
                ImGuiInputTextFlags flags = 0, int rows = 0) {
  // ImGui hides what follows "##" but still hashes it, so the input has an identity without a
  // visible label.
  const std::string cid = "##" + std::string(id);
  const std::string h(hint);
  // Pushed before the measuring below, which reads the current style: the padding counted is then
  // the 4 points the field is drawn with.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4, 2));
  bool changed;
  if (rows > 0) {
    // The extra 4 points are the frame's padding, 2 above and 2 below, so exactly `rows` lines
    // fit.
    changed = ImGui::InputTextMultiline(cid.c_str(), &value, ImVec2(kFieldWidth, ImGui::GetTextLineHeight() * rows + 4), flags);
  } else {
    const float hint_w = ImGui::CalcTextSize(h.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x + 4;
    // A hint 400 points wide needs 400 + 8 + 4 = 412. With 500 left the field gets 412, with 380
    // left it gets 380, and with 300 left it still gets 360: the minimum wins over the room left.
    ImGui::SetNextItemWidth(std::max(kFieldWidth, std::min(hint_w, ImGui::GetContentRegionAvail().x)));
    changed = hinted_text_field(cid.c_str(), h.c_str(), &value, flags);
  }
  ImGui::PopStyleVar();
  // Must directly follow the input, since both the note and GetItemFlags refer to the last item
  // drawn. The field counts as usable only with no probe running and outside a disabled block.
  window::note_last_item(window::ItemKind::TextField, id, !f.probe_busy && !(ImGui::GetItemFlags() & ImGuiItemFlags_Disabled));
  if (changed) f.dirty = true;
  return changed;
}

// Runs as the body of the provider drop-down. A choice is written to the form at once and also
// reported through `slot`; Google Drive is listed only when client credentials for it exist.
void draw_provider_choices(IntegrationForm& f, S3ActionSlot& slot) {
  const bool drive_configured = s3::gdrive::drive_client_credentials().has_value();
  for (const s3::ProviderPreset& p : s3::providers()) {
    if (!p.offered) continue;
    if (p.id == "google-drive" && !drive_configured) continue;
    if (setting_selectable(provider_label(p), f.provider_id == p.id, p.id)) {
      f.provider_id = std::string(p.id);
      f.dirty = true;
      slot = s3act::ProviderChanged{};
    }
  }
}

// The consent page's address of a sign-in whose browser could not be opened: read-only, so it
// can be selected and copied but not changed, with a button that copies it whole.
void draw_consent_address(const std::string& url) {
  text_line(tr_or_text("s3.gdrive_open_by_hand",
                       "The browser could not be opened. Open this address in your browser to sign in:"),
            weak_text_colour(), nullptr, ImGui::GetCursorPosX() + kFieldWidth);
  // InputText wants a string it may write to, so it gets a copy made anew each frame; the button
  // copies from `url` itself.
  std::string shown = url;
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4, 2));
  ImGui::SetNextItemWidth(kFieldWidth);
  ImGui::InputText("##s3_drive_consent_url", &shown, ImGuiInputTextFlags_ReadOnly | ImGuiInputTextFlags_AutoSelectAll);
  window::note_last_item(window::ItemKind::TextField, "s3_drive_consent_url");
  ImGui::SameLine();
  // As tall as the field beside it.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 2));
  // The second FramePadding push is nested in the field's, hence the two pops after the button.
  const bool copy = plain_button(tr_or_text("s3.gdrive_copy_address", "Copy address"), "s3_drive_copy_address");
  ImGui::PopStyleVar();
  ImGui::PopStyleVar();
  if (copy) ImGui::SetClipboardText(url.c_str());
}

// While a sign-in runs, only the wait and, once posted, the consent address are drawn. The early
// return leaves out the button, so a second sign-in cannot be started from this cell.
void draw_drive_account_cell(IntegrationForm& f, S3ActionSlot& slot) {
  if (f.signin_busy) {
    spinner(14);
    ImGui::SameLine();
    weak(tr_or("s3.gdrive_waiting", "Waiting for the browser sign-in\u2026"));
    if (f.consent_url) draw_consent_address(*f.consent_url);
    return;
  }
  const bool connected = drive_account_connected(f);
  const std::string b = connected ? tr_or("s3.gdrive_reconnect", "Re-connect Google account")
                                  : tr_or("s3.gdrive_signin", "Sign in with Google");
  if (plain_button(b, "s3_drive_signin")) slot = s3act::DriveSignIn{};
  // For a Drive account the access key field holds the email shown. One made only of spaces counts
  // as empty, which avoids a "Connected as" with no name.
  if (connected && !std::string(runtime::trim_unicode_space(f.access_key)).empty()) {
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    line(tr_fill("s3.gdrive_connected_as", "Connected as {email}", {{"email", f.access_key}}), kStatusColour);
  }
}

void draw_integration_options(IntegrationForm& f, const EditorFlags& flags) {
  if (setting_checkbox(tr("s3.path_style"), f.path_style, "s3_path_style")) f.dirty = true;
  if (setting_checkbox(tr("s3.allow_http"), f.allow_http, "s3_allow_http")) f.dirty = true;
  // The checkbox call stands last in the condition because it also draws: for another backend
  // kind, or an unknown one, it is not reached and `f.checksum` keeps its value.
  if (flags.known && flags.kind == s3::BackendKind::S3 && setting_checkbox(tr("s3.checksum"), f.checksum, "s3_checksum"))
    f.dirty = true;
}

void draw_integration_form(IntegrationForm& f, S3ActionSlot& slot) {
  // Taken before the grid is drawn, so a provider picked in the drop-down changes these flags only
  // from the next frame.
  const EditorFlags flags = editor_flags(f.provider_id);
  const bool is_new = !f.editing_id.has_value();
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(7, 5));
  // EndTable may be called only when BeginTable returned true, but the style pushed above has to
  // be popped either way.
  if (!ImGui::BeginTable("##s3_form", 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::PopStyleVar();
    return;
  }
  for (const EditorRowSpec& r : editor_rows(f)) {
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    // Level with the inputs' text (their frames are padded by 2 points above and below).
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 2);
    strong(r.label);
    ImGui::TableSetColumnIndex(1);
    if (r.unused_reason) ImGui::BeginDisabled();
    switch (r.row) {
      case EditorRow::Name:
        // The focus request applies to the next widget, so it precedes the field. Clearing the
        // flag makes it happen once; otherwise the name would take the keyboard back every frame.
        if (f.focus_name) {
          ImGui::SetKeyboardFocusHere();
          f.focus_name = false;
        }
        form_field(f, "s3_name", f.name, "");
        break;
      case EditorRow::Provider: {
        const s3::ProviderPreset* p = s3::provider_by_id(f.provider_id);
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4, 2));
        // An id no preset matches gives a null `p`, and the drop-down then reads "Amazon S3"; the
        // form's id is left as it is.
        setting_combo("s3_provider", p ? provider_label(*p) : std::string("Amazon S3"), kFieldWidth, [&] { draw_provider_choices(f, slot); });
        ImGui::PopStyleVar();
        break;
      }
      case EditorRow::Endpoint:
        form_field(f, "s3_endpoint", f.endpoint,
                   flags.endpoint_required ? tr("s3.endpoint_hint") : tr("s3.endpoint_hint_aws"));
        break;
      case EditorRow::Region: form_field(f, "s3_region", f.region, "us-east-1"); break;
      case EditorRow::DriveAccount: draw_drive_account_cell(f, slot); break;
      case EditorRow::Bucket:
        form_field(f, "s3_bucket", f.bucket, flags.kind == s3::BackendKind::LocalMount ? "C:/data or /mnt/nas/share" : "");
        break;
      case EditorRow::Prefix: form_field(f, "s3_prefix", f.prefix, tr("s3.prefix_hint")); break;
      case EditorRow::AccessKey: form_field(f, "s3_access_key", f.access_key, ""); break;
      case EditorRow::Secret: {
        const std::string hint = is_new ? std::string() : tr("s3.secret_hint_edit");
        // A Gcs secret is typed in a three-line box in plain sight, others in one masked line. A
        // change sets `secret_edited` besides the `dirty` that form_field sets.
        const bool gcs = flags.kind == s3::BackendKind::Gcs;
        if (form_field(f, "s3_secret", f.secret, hint, gcs ? 0 : ImGuiInputTextFlags_Password, gcs ? 3 : 0))
          f.secret_edited = true;
        break;
      }
      case EditorRow::Options: draw_integration_options(f, flags); break;
    }
    // Same test as at BeginDisabled, to keep ImGui's disabled stack balanced; it nests inside the
    // block the editor opens during a probe.
    if (r.unused_reason) {
      ImGui::EndDisabled();
      hover_line(*r.unused_reason);
    }
  }
  ImGui::EndTable();
  ImGui::PopStyleVar();
  // Said once under the grid as well, so the reason is seen without hovering.
  for (const EditorRowSpec& r : editor_rows(f)) {
    if (!r.unused_reason) continue;
    weak_wrapped(*r.unused_reason);
    // Only the first reason found is written out; those of further rows remain in their hover
    // text.
    break;
  }
}

void draw_http_warning() {
  wrapped(tr_or("s3.http_warning",
                "Unencrypted HTTP can expose credentials and file contents. Use it only for a trusted local endpoint."),
          kWarnColour);
}

void draw_editor_actions(const IntegrationForm& f, const std::optional<std::string>& error, S3ActionSlot& slot) {
  // Saving needs a valid form and neither a probe nor a save under way. Testing waits only for a
  // running probe, so an incomplete form can be tested.
  const bool can_save = !error && !f.probe_busy && !f.save_busy;
  if (plain_button(tr("common.save"), "s3_save", can_save, tr_or("s3.save_shortcut", "Save connection (Ctrl+Enter)")))
    slot = s3act::SaveIntegration{};
  ImGui::SameLine();
  if (plain_button(tr("common.cancel"), "s3_edit_cancel")) slot = s3act::CancelEdit{};
  ImGui::SameLine();
  if (plain_button(tr("s3.test_connection"), "s3_test", !f.probe_busy)) slot = s3act::TestConnection{};
  if (f.probe_busy || f.save_busy) {
    ImGui::SameLine();
    spinner(14);
  }
  // 1 means reachable and 0 failed; any other value shows no verdict.
  if (f.probe_status == 1) {
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    line(tr("s3.reachable"), kStatusColour);
  } else if (f.probe_status == 0) {
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    line(tr("s3.failed"), error_colour());
  }
}

}  // namespace

// `st.editor` must hold a form, as it is dereferenced unchecked. Edits go straight into that form,
// while actions go to the single `slot`, where a later write replaces an earlier one; the
// shortcuts come last and so win over a click in the same frame.
void draw_integration_editor(S3TabState& st, S3ActionSlot& slot, bool enabled) {
  IntegrationForm& f = *st.editor;
  heading(f.editing_id ? tr("s3.edit_integration") : tr("s3.new_integration"));
  weak(tr_or("s3.required_hint", "Fields marked with * are required."));
  space(10);
  if (f.probe_busy) ImGui::BeginDisabled();
  draw_integration_form(f, slot);
  if (f.probe_busy) ImGui::EndDisabled();
  if (editor_flags(f.provider_id).is_drive) {
    space(8);
    weak_wrapped(tr("s3.gdrive_hint"));
  }
  if (f.allow_http) {
    space(8);
    BoxStyle box;
    box.margin = 10;
    box.radius = 8;
    box.fill = rgb(220, 160, 60, 22);
    box.stroke = ImGui::GetColorU32(ImGuiCol_Border);
    box.shadow = true;
    framed_box(box, [] { draw_http_warning(); });
  }
  // Checked after the grid, so it covers this frame's edits. The one result gates the Save button
  // and Ctrl+Enter and supplies the line below the buttons.
  const std::optional<std::string> error = validate_integration_form(f);
  space(12);
  draw_editor_actions(f, error, slot);
  if (error) {
    space(4);
    weak_wrapped(*error);
  }
  if (f.message) {
    space(4);
    wrapped(*f.message, error_colour());
    if (f.message_detail) hover_line(*f.message_detail);
  }
  // An Escape that closes the provider drop-down (open in the last frame) only closes it.
  ImGuiStorage* store = ImGui::GetStateStorage();
  const ImGuiID popup_key = ImGui::GetID("##s3_editor_popup_open");
  // Last frame's value is read before this frame's is stored: the Escape that closes a popup may
  // have closed it already, and asking only now would miss it. The store is updated even when
  // `enabled` is false, so the value stays current.
  const bool popup_was_open = store->GetBool(popup_key, false);
  store->SetBool(popup_key, ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId));
  // `enabled` governs only the keyboard shortcuts; the widgets above are drawn regardless.
  if (enabled) {
    const ImGuiIO& io = ImGui::GetIO();
    // The false turns off key repeat, so holding the key acts once. Escape is tested first and
    // wins if both shortcuts arrive together.
    if (ImGui::IsKeyPressed(window::key_index(window::Key::Escape), false)) {
      if (!popup_was_open) slot = s3act::CancelEdit{};
    } else if (!error && io.KeyCtrl && ImGui::IsKeyPressed(window::key_index(window::Key::Enter), false))
      slot = s3act::SaveIntegration{};
  }
}

}  // namespace kavri::gui
