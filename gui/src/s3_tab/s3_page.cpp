// The storage page's frame: results applied, the page drawn, one confirmation, one action.
#include "s3_tab/s3_page.hpp"

#include <algorithm>
#include <cmath>

#include <kavri/s3/providers.hpp>

#include "i18n/i18n.hpp"
#include "kit/modal.hpp"
#include "kit/theme.hpp"
#include "s3_tab/profiles_work.hpp"
#include "s3_tab/s3_apply.hpp"
#include "s3_tab/s3_draw_util.hpp"
#include "s3_tab/s3_look.hpp"

namespace kavri::gui {

using namespace s3draw;

namespace {

constexpr auto kBusyRepaint = std::chrono::milliseconds(120);

const Profile* profile_by_id(const S3TabState& st, const std::string& id) {
  for (const auto& p : st.profiles)
    if (p.id == id) return &p;
  return nullptr;
}

bool destructive(const std::string& text, std::string_view id) {
  return filled_button(text, id, kDestructiveFill, ImVec2(0, kMinWidgetHeight));
}

}  // namespace

void new_integration_button(const S3TabState& st, S3ActionSlot& slot) {
  // Not while the list is read: the new one would be saved into a list the page has not seen.
  const bool enabled = !st.editor.has_value() && !st.profiles_loading;
  if (button(tr("s3.new_integration_button"), "s3_new", enabled)) slot = s3act::NewIntegration{};
  if (st.profiles_loading) hover_line(tr("s3.integrations_loading_tip"));
}

void draw_page_header(const S3TabState& st, S3ActionSlot& slot) {
  const float top = ImGui::GetCursorPosY();
  page_title(tr("nav.connections"));
  const float title_bottom = ImGui::GetCursorPosY();
  const std::string b = tr("s3.new_integration_button");
  const float w = std::max(ImGui::CalcTextSize(b.c_str()).x + ImGui::GetStyle().FramePadding.x * 2, kMinWidgetWidth);
  ImGui::SetCursorPosY(top);
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - w));
  new_integration_button(st, slot);
  ImGui::SetCursorPosY(std::max(title_bottom, ImGui::GetCursorPosY()));
}

void draw_error_line(const std::string& text, const std::string* detail, S3ActionSlot& slot) {
  ImGui::AlignTextToFramePadding();
  line("\u2715 " + text, error_colour());
  if (detail) hover_line(*detail);
  ImGui::SameLine();
  if (small_button(tr("s3.dismiss"), "s3_dismiss_error")) slot = s3act::DismissError{};
}

void draw_s3_dialog(const S3TabState& st, S3ActionSlot& slot) {
  const auto d = pending_dialog(st);
  if (!d) return;
  // Each confirmation has a close control in its title bar: closing it answers as its Cancel
  // (or Keep editing) does, as Escape does.
  bool keep_open = true;
  ModalForm form{"##s3_dialog", kWindowBackdropAlpha, "", &keep_open, false};
  switch (*d) {
    case S3Dialog::RemoveIntegration: {
      form.title_key = "s3.remove_integration_title";
      form.title_fallback = "Remove integration?";
      const Profile* p = profile_by_id(st, *st.confirm_remove);
      modal_window(form, [&] {
        ImGui::Dummy(ImVec2(440, 0));  // wide enough for the title and short wrapped lines
        if (p) {
          strong(p->name);
          const s3::ProviderPreset* pr = s3::provider_by_id(p->provider_id);
          weak((pr ? provider_label(*pr) : std::string("S3")) + " \u00b7 " + p->bucket);
        }
        space(6);
        wrapped(tr_or("s3.remove_integration_body",
                      "Files in the storage will not be deleted. The saved connection and its stored secret will be "
                      "removed from this device."),
                ImGui::GetColorU32(ImGuiCol_Text));
        space(10);
        if (destructive(tr_or("s3.remove_integration_confirm", "Remove integration"), "s3_remove_yes"))
          slot = s3act::ConfirmRemoveIntegration{};
        ImGui::SameLine();
        if (button(tr("common.cancel"), "s3_remove_no")) slot = s3act::CancelRemoveIntegration{};
      });
      break;
    }
    case S3Dialog::Delete: {
      const ObjectEntry& e = st.listing[*st.confirm_delete];
      form.title_key = e.is_dir ? "s3.delete_folder_title" : "s3.delete_object_title";
      form.title_fallback = e.is_dir ? "Delete folder and its contents?" : "Delete object?";
      modal_window(form, [&] {
        ImGui::Dummy(ImVec2(440, 0));  // wide enough for the title and short wrapped lines
        strong(e.name);
        weak(e.key);
        space(6);
        wrapped(e.is_dir ? tr_or("s3.delete_folder_body",
                                 "Every object under this folder prefix will be permanently deleted. This cannot be "
                                 "undone.")
                         : tr_or("s3.delete_object_body", "This object will be permanently deleted. This cannot be undone."),
                ImGui::GetColorU32(ImGuiCol_Text));
        space(10);
        if (destructive(tr("common.delete"), "s3_delete_yes")) slot = s3act::ConfirmDelete{};
        ImGui::SameLine();
        if (button(tr("common.cancel"), "s3_delete_no")) slot = s3act::CancelDelete{};
      });
      break;
    }
    case S3Dialog::UnsavedChanges: {
      form.title_key = "s3.unsaved_changes_title";
      form.title_fallback = "Discard unsaved changes?";
      modal_window(form, [&] {
        ImGui::Dummy(ImVec2(440, 0));  // wide enough for the title and short wrapped lines
        wrapped(tr_or("s3.unsaved_changes_body", "Changes to this connection have not been saved."),
                ImGui::GetColorU32(ImGuiCol_Text));
        space(10);
        if (button(tr_or("s3.discard_changes", "Discard changes"), "s3_discard")) slot = s3act::DiscardChanges{};
        ImGui::SameLine();
        if (button(tr_or("s3.keep_editing", "Keep editing"), "s3_keep_editing")) slot = s3act::KeepEditing{};
      });
      break;
    }
    case S3Dialog::RemoteConflict: {
      const UploadRequest& r = *st.pending_upload;
      form.title_key = "s3.remote_conflict_title";
      form.title_fallback = "An item with this name already exists";
      modal_window(form, [&] {
        ImGui::Dummy(ImVec2(440, 0));  // wide enough for the title and short wrapped lines
        strong(r.name);
        space(6);
        wrapped(tr_or("s3.remote_conflict_body",
                      "Replace the remote item, keep both with a numbered name, or cancel the upload."),
                ImGui::GetColorU32(ImGuiCol_Text));
        if (r.is_folder)
          weak_wrapped(tr_or("s3.replace_folder_hint",
                             "Replacing a folder merges its contents and replaces files with matching names."));
        space(10);
        if (button(tr_or("s3.keep_both", "Keep both"), "s3_remote_keep")) slot = s3act::KeepBothRemote{};
        ImGui::SameLine();
        if (destructive(tr_or("s3.replace", "Replace"), "s3_remote_replace")) slot = s3act::ReplaceRemote{};
        ImGui::SameLine();
        if (button(tr("common.cancel"), "s3_remote_cancel")) slot = s3act::CancelRemoteConflict{};
      });
      break;
    }
    case S3Dialog::LocalConflict: {
      const DownloadRequest& r = *st.pending_download;
      form.title_key = "s3.local_conflict_title";
      form.title_fallback = "An item already exists at the destination";
      form.backdrop_id = "s3-download-conflict-dialog";
      modal_window(form, [&] {
        ImGui::Dummy(ImVec2(440, 0));  // wide enough for the title and short wrapped lines
        strong(r.entry.name);
        weak(r.local_target);
        space(6);
        wrapped(tr_or("s3.local_conflict_body",
                      "Replace the local item, keep both with a numbered name, or cancel the download."),
                ImGui::GetColorU32(ImGuiCol_Text));
        if (r.entry.is_dir)
          weak_wrapped(tr_or("s3.replace_local_folder_hint",
                             "Replacing a folder merges its contents and replaces files with matching names."));
        space(10);
        if (button(tr_or("s3.keep_both", "Keep both"), "s3_local_keep")) slot = s3act::KeepBothLocal{};
        ImGui::SameLine();
        if (destructive(tr_or("s3.replace", "Replace"), "s3_local_replace")) slot = s3act::ReplaceLocal{};
        ImGui::SameLine();
        if (button(tr("common.cancel"), "s3_local_cancel")) slot = s3act::CancelLocalConflict{};
      });
      break;
    }
  }
  if (!keep_open || ImGui::IsKeyPressed(window::key_index(window::Key::Escape), false)) slot = escape_action(*d);
}

void draw_page_body(S3TabState& st, S3ActionSlot& slot, const S3DrawEnv& env) {
  const float h = std::max(ImGui::GetContentRegionAvail().y - std::max(58.0f, st.footer_height), 280.0f);
  const float list_w = st.sidebar_collapsed ? 30 : 220;
  ImGui::BeginChild("##s3_list_column", ImVec2(list_w, h), false, ImGuiWindowFlags_NoScrollbar);
  draw_integrations_column(st, slot);
  ImGui::EndChild();
  ImGui::SameLine(0, 3);
  {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddLine(p, ImVec2(p.x, p.y + h), ImGui::GetColorU32(ImGuiCol_Separator));
    ImGui::Dummy(ImVec2(1, h));
  }
  ImGui::SameLine(0, 3);
  ImGui::BeginChild("##s3_detail_column", ImVec2(0, h), false, 0);
  draw_detail_column(st, slot, env);
  ImGui::EndChild();
}

void draw_detail_column(S3TabState& st, S3ActionSlot& slot, const S3DrawEnv& env) {
  // Beside the browser, the transfers (running and ended) keep a panel of their own at the
  // column's foot, as tall as their rows were in the last frame (at most half the column;
  // beyond that it scrolls), so no row is drawn under the browser's bottom edge.
  const bool transfers = !st.editor && !(st.transfers.empty() && st.ended.empty());
  const float avail = ImGui::GetContentRegionAvail().y;
  const float panel_h = transfers ? std::clamp(st.transfers_height, 1.0f, std::max(avail / 2, 1.0f)) : 0.0f;
  const float browser_h = transfers ? std::max(avail - panel_h - ImGui::GetStyle().ItemSpacing.y, 1.0f) : 0.0f;
  // Two remembered scroll positions: the editor's and the browser's.
  ImGui::BeginChild(st.editor ? "##s3_editor_scroll" : "##s3_browser_scroll", ImVec2(0, browser_h), false, 0);
  if (st.editor)
    draw_integration_editor(st, slot, env.enabled);
  else
    draw_storage_browser(st, slot, env);
  ImGui::EndChild();
  if (!transfers) return;
  ImGui::BeginChild("##s3_transfers", ImVec2(0, panel_h), false, 0);
  draw_transfers_section(st, slot, env.now);
  // The rows' whole height, however far the panel is scrolled.
  st.transfers_height = ImGui::GetCursorPosY();
  ImGui::EndChild();
}

void s3_page(S3TabState& st, window::Frame& frame, const runtime::Executor& ex, OffThread& work,
             const PickLocalPath& pick) {
  // 1. Results of background work, and a file dialog's answer; a read that found another
  //    account in force is made again for the one now.
  drain_events(st, ex);
  apply_pick_answer(st, ex, pick);
  if (st.profiles_loading && st.read_step == 0) start_profiles_read(st, work);
  // 2. Repaint while work runs, so results and progress show without input.
  //    The editor's test, sign-in and save report back the same way.
  const bool editor_busy = st.editor && (st.editor->probe_busy || st.editor->signin_busy || st.editor->save_busy);
  if (st.busy() || st.profiles_loading || editor_busy || !st.transfers.empty()) frame.request_repaint_after(kBusyRepaint);
  // 3. The frame's action slot.
  S3ActionSlot slot;
  // 4. Behind a pending confirmation the page is visible but takes no input.
  const bool enabled = !pending_dialog(st).has_value();
  ImGui::BeginChild("##s3_page", ImVec2(0, 0), false, ImGuiWindowFlags_NoScrollbar);
  if (!enabled) ImGui::BeginDisabled();
  space(4);
  draw_page_header(st, slot);
  space(6);
  separator(6);
  if (st.load_error) wrapped("\u26a0 " + *st.load_error, error_colour());
  const float transfers_height = st.transfers_height;
  draw_page_body(st, slot, S3DrawEnv{frame.now, enabled, &pick});
  // The transfers' panel takes its rows' new height in the next frame, drawn at once.
  if (std::abs(st.transfers_height - transfers_height) > 0.5f) frame.request_repaint();
  const float footer_top = ImGui::GetCursorPosY();
  if (st.missing_bucket) {
    space(6);
    const Profile* p = profile_by_id(st, *st.missing_bucket);
    draw_missing_bucket(p ? p->bucket : std::string(), st.bucket_busy, slot);
  }
  if (st.status_line) {
    space(6);
    wrapped(*st.status_line, kStatusColour);
  }
  if (st.error_line) {
    space(6);
    draw_error_line(*st.error_line, error_line_detail(st), slot);
  }
  // The body takes the room these lines leave from the next frame on, drawn at once.
  const float footer = ImGui::GetCursorPosY() - footer_top + ImGui::GetStyle().ItemSpacing.y;
  if (std::abs(footer - st.footer_height) > 0.5f) {
    st.footer_height = footer;
    frame.request_repaint();
  }
  if (!enabled) ImGui::EndDisabled();
  ImGui::EndChild();
  // 11. The confirmation.
  draw_s3_dialog(st, slot);
  // 12. The one action of this frame.
  if (slot) apply_action(st, std::move(*slot), ex, work, pick);
}

}  // namespace kavri::gui
