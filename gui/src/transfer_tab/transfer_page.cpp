#include "transfer_tab/transfer_page.hpp"

#include <imgui.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <kavri/core/code.hpp>
#include <kavri/runtime/log.hpp>
#include <kavri/signal/service_hosts.hpp>

#include "format/format.hpp"
#include "session/address_lookup.hpp"
#include "session/session_control.hpp"
#include "shell/notices.hpp"
#include "tag_ui/recipient_picker.hpp"
#include "tag_ui/tag_frame.hpp"
#include "tag_ui/tag_receive.hpp"
#include "transfer_tab/header_row.hpp"
#include "transfer_tab/progress_line.hpp"
#include "transfer_tab/receive_rows.hpp"
#include "transfer_tab/send_page.hpp"
#include "transfer_tab/transfer_rules.hpp"
#include "kavri/window/record.hpp"
#include "kit/common_widgets.hpp"
#include "kit/rows.hpp"
#include "kit/setting_widgets.hpp"
#include "kit/text.hpp"
#include "kit/theme.hpp"
#include "kit/widgets.hpp"
#include "shell/app.hpp"
#include "transfer_tab/page_parts.hpp"

namespace kavri::gui {

using agent::SessionStatus;
using namespace transfer_parts;

namespace {

void cell_label(const std::string& t) {
  ImGui::AlignTextToFramePadding();
  row_label(t);
}

void transfer_form(App& app, bool busy, bool target_is_tag, float form_width, float list_height) {
  const std::uint8_t page = page_byte(app);
  auto tag = peer_tag(app);
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  switch (form_first_row(busy, tag.has_value(), target_is_tag)) {
    case FormFirstRow::PeerLine: {
      ImGui::TableNextColumn();
      std::string at = "@" + *tag;
      label(side_of(app) == 0 ? tr_fill("status.sending_to", "Sending to {tag}", {{"tag", at}})
                                     : tr_fill("status.receiving_from", "Receiving from {tag}", {{"tag", at}}));
      break;
    }
    case FormFirstRow::TagTarget:
      cell_label(tr("offer.target_tag"));
      ImGui::TableNextColumn();
      tag_target_cell(app, form_width);
      break;
    case FormFirstRow::Code:
      cell_label(tr("form.code"));
      ImGui::TableNextColumn();
      code_entry(app, page == 0, busy, form_width);
      break;
  }
  if (page == 1) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    cell_label(tr("client.save_to"));
    ImGui::TableNextColumn();
    // The page's width right of the label, not the column's: the fixed-fit column is only as
    // wide as its widest cell, so beside the peer line the field would narrow every frame.
    const float page_right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    float w = save_to_width_for(page_right - ImGui::GetCursorScreenPos().x);
    ImGui::BeginGroup();
    ImGui::PushItemWidth(w);
    ImGui::BeginChild("##save_to_cell", ImVec2(w, ImGui::GetFrameHeightWithSpacing()), false,
                      ImGuiWindowFlags_NoScrollbar);
    save_to_row("##save_to_row", [&] { destination_picker(app); });
    ImGui::EndChild();
    ImGui::PopItemWidth();
    ImGui::EndGroup();
  } else if (page == 0) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    cell_label(tr("form.files"));
    ImGui::TableNextColumn();
    send_file_list(app, form_width, list_height, busy);
  }
}

// ---- Conflict card and strip ----------------------------------------------------------------

// The running session's word for its own page while it waits, or that the files were
// delivered; its technical detail in a tooltip.
void wait_notice_line(App& app, const window::Frame& frame, std::uint8_t page) {
  WaitNoticeInputs in;
  std::string detail;
  if (app.transfer.session) {
    std::lock_guard lk(app.transfer.session->m);
    in.notice = app.transfer.session->notice;
    in.since = app.transfer.session->notice_since;
    in.status = app.transfer.session->status;
    detail = app.transfer.session->notice_detail;
  }
  in.sessions_page = session_kind(app) == page;
  if (const auto& p = app.transfer.progress; p && page == 0)
    in.delivered = p->complete_deliveries.load() > 0 && p->total_bytes.load() == 0;
  const WaitNoticePlan plan = wait_notice_plan(in, frame.now);
  if (plan.recheck_in) frame.request_repaint_after(*plan.recheck_in);
  if (!plan.key) return;
  if (*plan.key == "notice.delivered")
    coloured_label(Rgb{80, 200, 80}, tr(*plan.key));
  else
    coloured_label(Rgb{200, 140, 0}, tr(*plan.key));
  if (!detail.empty()) hover_line(detail);
}

void conflict_strip(App& app, std::uint8_t kind) {
  card(12, [&] {
    status_dot(kGreen);
    ImGui::SameLine();
    row_label(tr(kind == 0 ? "conflict.strip_send" : "conflict.strip_receive"));
    const auto& p = app.transfer.progress;
    if (p && p->total_bytes.load() > 0) {
      ImGui::SameLine();
      int pc = percent_of(p->done_bytes.load(), p->total_bytes.load());
      row_weak(fmt::format("{} %  \u00B7  {}", pc, format_rate(app.transfer.control.rate_meter.smoothed_bps)));
    }
    std::string open = tr("activity.open");
    same_line_right(button_width(open));
    if (button(open, "strip_activity")) open_activity(app);
  });
  vspace(8);
}

bool conflict_card(App& app, std::uint8_t kind) {
  bool disconnect = false;
  card(18, [&] {
    heading(tr(kind == 0 ? "conflict.send_active_title" : "conflict.receive_active_title"));
    label(tr("conflict.body"));
    vspace(8);
    if (filled_button(tr("conflict.disconnect"), "conflict_disconnect", IM_COL32(196, 43, 28, 255), ImVec2(0, 0), true))
      disconnect = true;
    ImGui::SameLine();
    if (button(tr("conflict.keep"), "conflict_keep")) pages(app).kept_session_kind = kind;
    ImGui::SameLine();
    if (button(tr("activity.open"), "conflict_activity")) open_activity(app);
  });
  vspace(8);
  return disconnect;
}

}  // namespace

void install_transfer_pages(App& app) {
  app.transfer.control.prepare_inputs = [](App&, agent::TransferInputs& in) {
    in.hooks.on_catalog_files = on_catalog_files_hook(in.shared, in.finished_page, in.hooks.repaint);
    in.hooks.on_reconnecting = session_event_hook(in.shared, in.hooks, in.progress, in.options.lan);
  };
  if (!app.transfer.pages.open_dialog) {
    app.transfer.pages.open_dialog = [&work = app.rt.work()](DialogKind kind, std::shared_ptr<DialogSlot> slot,
                                                             std::function<void()> done) {
      portal_dialog(work, kind, std::move(slot), std::move(done));
    };
  }
}

void transfer_pages_step(App& app, const window::Frame& frame, bool busy) {
  if (!busy) pages(app).kept_session_kind.reset();
  // A short code left from the Receive page's field is no code to send with: the Send page
  // does not show its code before the start, so it would only warn about a code the user
  // cannot see and keep Send disabled. A fresh one takes its place, as switching does.
  if (app.nav.page == Page::Send && !busy && !app.transfer.control.queue_running &&
      app.transfer.code.size() < kMinCodeBytes && !app.transfer.code.starts_with("t#"))
    app.transfer.code = app.settings.gen_words ? core::random_word_code() : core::random_transfer_code();
  std::optional<DialogAnswer> answer;
  {
    std::lock_guard lk(pages(app).dialog->m);
    answer.swap(pages(app).dialog->answer);
  }
  if (answer) {
    // The page says what failed in words; the system's own text goes to the log.
    if (answer->error) runtime::log("gui", "file dialog: {}", *answer->error);
    if (answer->error && answer->kind == DialogKind::OutDir) {
      // Dropping files does not choose a folder: the Save to field takes a typed path.
      notice(app, 1, tr_or("host.no_folder_dialog",
                           "No folder dialog could be opened. Type the folder's path into Save to instead."));
    } else if (answer->error) {
      notice(app, 0, tr_or("host.no_file_dialog",
                           "No file dialog could be opened. Drop files on the window or pass them on the command "
                           "line instead."));
    } else if (!answer->paths.empty()) {
      if (answer->kind == DialogKind::OutDir)
        app.settings.out_dir = answer->paths.front();
      else
        add_send_items(app, answer->paths);
    }
  }
  // Files dropped on the Send page go to the send list, whatever overlay is open.
  if (app.nav.page == Page::Send && !frame.dropped_files.empty()) {
    std::vector<std::string> paths;
    for (const auto& f : frame.dropped_files)
      if (!f.empty()) paths.push_back(f);
    if (!paths.empty()) {
      add_send_items(app, paths);
      if (app.nav.overlays.start) app.set_page(Page::Send);
    }
  }
}

namespace {

// The header row's view of the App.
HeaderView header_view(App& app, bool busy) {
  const std::uint8_t page = page_byte(app);
  StartInputs si;
  si.busy = busy;
  si.page = page;
  si.code = app.transfer.code;
  si.out_dir = app.settings.out_dir;
  si.send_entries = send_entry_count(app);
  const auto& offers = app.tag.offers;
  const auto& accepted = app.transfer.control.accepted_offer;
  si.tag_mode = page == 0 && tag_features_on(app) && app.tag.picker.target_is_tag;
  si.offer_request_pending = offers.offer_request;
  si.outgoing_offer_unsettled = offers.outgoing_offer && !offers.outgoing_offer->answered;
  si.recipient_chosen = offers.recipient.has_value();
  si.accepted_offer = accepted.has_value();
  si.accepted_incoming = accepted && accepted->side == OfferSide::Receive;

  HeaderView v;
  v.busy = busy;
  v.on_send_page = page == 0;
  v.sending = side_of(app) == 0;
  v.can_start = start_enabled(si);
  v.tag_mode = si.tag_mode;
  v.no_files = page == 0 && si.send_entries == 0;
  v.lan_mode = app.transfer.control.lan_mode;
  if (busy) {
    const SessionStatus status = status_of(app);
    const auto& p = app.transfer.progress;
    const bool running = p && p->speedtest_running.load();
    if (side_of(app) == 1) {
      v.speed_test_enabled = status == SessionStatus::Connected && !any_row_downloading(app) && !running;
    } else {
      const bool accepts = p && p->peer_accepts_speedtest.load();
      v.speed_test_enabled = status == SessionStatus::Connected && !running && accepts;
      v.peer_too_old = status == SessionStatus::Connected && !accepts;
    }
  }
  return v;
}

// What the header row asked for, after it was drawn.
void apply_header(App& app, const HeaderView& v, const HeaderIntent& in) {
  if (in.stop) request_stop(app);
  if (in.start) {
    const auto& accepted = app.transfer.control.accepted_offer;
    const bool accepted_incoming = accepted && accepted->side == OfferSide::Receive;
    if (v.tag_mode && (!accepted || accepted_incoming)) {
      send_tag_offer(app);
    } else {
      if (v.tag_mode) app.tag.offers.outgoing_offer.reset();
      start_session(app);
    }
  }
  if (in.send_and_copy) {
    start_session(app);
    ImGui::SetClipboardText(app.transfer.code.c_str());
    push_toast(app.messages.toasts, tr("common.copied"), "", NotifyTarget::activity(), ToastClock::now());
  }
  if (in.paste_and_receive) {
    // An empty clipboard says so instead of doing nothing.
    if (!paste_code(app))
      notice(app, 1, tr("client.clipboard_empty"));
    else if (receive_code_usable(app.transfer.code, false) && !app.settings.out_dir.empty())
      start_session(app);
  }
  if (in.lan_mode && !v.busy) app.transfer.control.lan_mode = *in.lan_mode;
  if (in.speed_test) {
    if (!v.sending) {
      (void)request_file_download(app.transfer.control.download_requests, agent::kSpeedTestRequest);
    } else if (const auto& p = app.transfer.progress) {
      agent::progress_request_speedtest(*p);
    }
    start_ip_lookup(app);
  }
}

}  // namespace

void connection_controls(App& app, bool busy) {
  const HeaderView v = header_view(app, busy);
  apply_header(app, v, header_row(v));
}

void send_receive_page(App& app, window::Frame& frame, bool busy) {
  page_notices_panel(app, page_byte(app));
  const SessionStatus status = status_of(app);
  const std::uint8_t page = page_byte(app);
  std::vector<ReceiveListRow> rows;
  const bool reconnecting = app.transfer.control.path.reconnecting;
  if (page == 1 && (status == SessionStatus::Connected || (reconnecting && busy))) rows = receive_rows(app);

  PageInputs in;
  in.page = page;
  in.busy = busy;
  in.session_kind = session_kind(app);
  in.kept_session_kind = pages(app).kept_session_kind;
  in.status = status;
  in.catalog_rows = rows.size();
  in.code = app.transfer.code;
  in.tag_features = tag_features_on(app);
  in.target_is_tag = app.tag.picker.target_is_tag;
  in.input_refused = pages(app).code_input_refused && !busy;
  in.reconnecting = reconnecting;
  // The offer is held until its session starts; the running session then knows its peer's tag.
  const auto& accepted = app.transfer.control.accepted_offer;
  in.incoming_offer = (accepted && accepted->side == OfferSide::Receive) || (busy && peer_tag(app).has_value());
  PagePlan plan = plan_page(in);
  if (plan.storage) return;  // the storage page draws itself (not built here)
  if (plan.conflict_strip) {
    conflict_strip(app, *in.session_kind);
    return;
  }
  if (plan.conflict_card) {
    if (conflict_card(app, *in.session_kind)) {
      clear_job_queue(app);
      disconnect_session(app);
    }
    return;
  }
  if (plan.target_row) target_choice(app, busy);
  if (plan.incoming_offers) {
    pending_offers_block(app);
    accepted_offer_card(app, busy);
  }
  if (plan.code_warning)
    coloured_label(Rgb{200, 140, 0}, tr_fill(plan.code_warning_key, "Code needs \u2265 {n} characters.",
                                             {{"n", plan.code_warning_key == "form.code_too_long" ? "256" : "26"}}));
  else if (page == 1 && !busy)
    ImGui::Dummy(ImVec2(0, ImGui::GetTextLineHeight()));  // the warning's line, kept while typing
  wait_notice_line(app, frame, page);
  vspace(10);
  ImVec2 avail = ImGui::GetContentRegionAvail();
  float fw = form_width_for(avail.x), lh = list_height_for(avail.y);
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(4, 4));
  if (ImGui::BeginTable("##transfer_form", 2, ImGuiTableFlags_SizingFixedFit)) {
    transfer_form(app, busy, page == 0 && in.tag_features && in.target_is_tag, fw, lh);
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();

  switch (plan.below) {
    case BelowForm::Nothing: return;
    case BelowForm::ProgressLine:
      ImGui::Spacing();
      ImGui::Separator();
      ImGui::Spacing();
      draw_progress_line(app);
      return;
    case BelowForm::WaitingCatalog:
    case BelowForm::ReceiveList: {
      ImGui::Spacing();
      ImGui::Separator();
      ImGui::Spacing();
      if (plan.below == BelowForm::WaitingCatalog) {
        label(tr("client.waiting_catalog"));
      } else {
        receive_file_list(app, rows);
      }
      ImGui::Spacing();
      ImGui::Separator();
      ImGui::Spacing();
      draw_progress_line(app);
      return;
    }
  }
}

}  // namespace kavri::gui
