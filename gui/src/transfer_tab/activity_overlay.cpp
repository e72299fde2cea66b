#include "transfer_tab/activity_overlay.hpp"

#include <imgui.h>

#include <mutex>

#include "cloud_tab/cloud_transfers.hpp"
#include "cloud_tab/transfer_rows.hpp"
#include "format/format.hpp"
#include "transfer_tab/progress_line.hpp"
#include "transfer_tab/session_pace.hpp"
#include "transfer_tab/transfer_rules.hpp"
#include "kavri/window/record.hpp"
#include "kit/common_widgets.hpp"
#include "kit/rows.hpp"
#include "kit/setting_widgets.hpp"
#include "kit/text.hpp"
#include "kit/theme.hpp"
#include "kit/widgets.hpp"
#include "request_tab/request_host.hpp"
#include "s3_tab/s3_host.hpp"
#include "shell/app.hpp"
#include "tag_ui/tag_frame.hpp"
#include "transfer_tab/page_parts.hpp"

namespace kavri::gui {

using agent::SessionStatus;
using namespace transfer_parts;

// ---- Activity overlay -------------------------------------------------------------------------

namespace {

// The user's own offer to a contact while the recipient has not answered; true when its
// Cancel was clicked.
bool offer_waiting_card(window::Frame& frame, const std::string& tag) {
  bool cancel = false;
  card(14, [&] {
    spinner(16);
    ImGui::SameLine();
    label(tr_fill("offer.waiting_for", "Offer sent to {tag} \u2014 waiting for them to accept\u2026", {{"tag", "@" + tag}}));
    secondary_line(tr("offer.keep_open_note"));
    cancel = button(tr("offer.cancel"), "activity_offer_cancel");
  });
  frame.request_repaint_after(std::chrono::milliseconds(50));  // the spinner turns
  return cancel;
}

// Nothing runs: the way to the Send page, each line centred in the card.
void activity_empty_card(App& app) {
  card(24, [&] {
    const float x0 = ImGui::GetCursorPosX();
    const float avail = ImGui::GetContentRegionAvail().x;
    auto centre = [&](float w) { ImGui::SetCursorPosX(x0 + std::max(0.0f, (avail - w) / 2)); };
    const std::string title = tr("activity.empty_title"), body = tr("activity.empty_body"),
                      send = tr("page.send_title");
    ImFont* hf = text_styles().heading ? text_styles().heading : ImGui::GetFont();
    centre(hf->CalcTextSizeA(hf->FontSize, FLT_MAX, 0, title.c_str()).x);
    heading(title);
    vspace(6);
    centre(ImGui::CalcTextSize(body.c_str()).x);  // a body wider than the card wraps from the left
    secondary_line(body);
    vspace(14);
    centre(button_width(send));
    if (button(send, "activity_send")) app.set_page(Page::Send);
  });
}

}  // namespace

void activity_overlay(App& app, window::Frame& frame) {
  SessionStatus status = SessionStatus::Idle;
  std::string text;
  ErrorKind error_kind = ErrorKind::kOther;
  std::optional<agent::ShareClock::time_point> connected_at;
  if (app.transfer.session) {
    std::lock_guard lk(app.transfer.session->m);
    status = app.transfer.session->status;
    text = app.transfer.session->status_line;
    error_kind = app.transfer.session->status_kind;
    connected_at = app.transfer.session->connected_since;
  }
  const bool busy = agent::is_busy(status);
  // The frame's pace while the session runs is the shell's (session_repaint_after).
  const auto kind = session_kind(app);
  // The offer sent to a contact, while it waits for the answer; its Cancel withdraws it at once
  // (the service's answer to the withdrawal is the shell's).
  bool offer_card = false;
  if (auto& own = app.tag.offers.outgoing_offer; own && !own->answered) {
    offer_card = true;
    if (offer_waiting_card(frame, own->offer.to)) {
      const std::string id = own->offer.id;
      own.reset();
      cancel_tag_offer(app, id);
    }
    vspace(8);
  }
  const bool cloud_rows = !app.cloud.transfers.empty();
  if (cloud_rows || storage_transfers_running(app)) frame.request_repaint_after(std::chrono::milliseconds(150));
  const bool something = busy || (status != SessionStatus::Idle && kind) || activity_has_request_packages(app) ||
                         cloud_rows || storage_transfers_running(app);
  if (!something) {
    if (offer_card) return;
    activity_empty_card(app);
    return;
  }
  const std::uint8_t k = kind.value_or(page_byte(app));
  const char* heading_key = k == 0 ? "activity.sending" : k == 1 ? "activity.receiving" : "nav.activity";
  if (busy) {
    card(18, [&] {
      ImGui::AlignTextToFramePadding();
      heading(tr(heading_key));
      if (session_busy(app.transfer.session)) {
        std::string stop = tr(k == 0 ? "host.stop" : "client.disconnect");
        same_line_right(button_width(stop));
        if (filled_button(stop, "activity_stop", to_u32(kStopFill), ImVec2(0, 0), true)) request_stop(app);
      }
      if (auto tag = peer_tag(app)) {
        std::string at = "@" + *tag;
        label(k == 0 ? tr_fill("status.sending_to", "Sending to {tag}", {{"tag", at}})
                            : tr_fill("status.receiving_from", "Receiving from {tag}", {{"tag", at}}));
      } else if (!app.transfer.code.empty()) {
        ImGui::AlignTextToFramePadding();
        row_label(tr("form.code"));
        // The code and its Copy at the right edge.
        ImFont* mono = text_styles().monospace;
        const float code_w = mono ? mono->CalcTextSizeA(mono->FontSize, FLT_MAX, 0, app.transfer.code.c_str()).x
                                  : ImGui::CalcTextSize(app.transfer.code.c_str()).x;
        same_line_right(code_w + ImGui::GetStyle().ItemSpacing.x + button_width(tr("form.copy")));
        if (mono) ImGui::PushFont(mono);
        row_label(app.transfer.code);
        if (mono) ImGui::PopFont();
        ImGui::SameLine();
        if (button(tr("form.copy"), "activity_copy")) ImGui::SetClipboardText(app.transfer.code.c_str());
      }
      row_label(tr("nav.route"));
      ImGui::SameLine();
      row_label(tr(app.transfer.control.lan_session ? "nav.route_lan" : "nav.route_internet"));
      if (status == SessionStatus::Connected && connected_at) {
        double s = std::max(0.0, std::chrono::duration<double>(agent::ShareClock::now() - *connected_at).count());
        ImGui::SameLine(0, 12);
        std::string ago = time_text(std::floor(s));
        row_label(tr_fill("activity.started_ago", "Started {ago} ago", {{"ago", ago}}));
      }
      if (auto key = session_error_words_key(status, error_kind).or_else([&] { return relay_refusal_words_key(text); })) {  // a system failure in words, its own text on hover
        secondary_line(tr(*key));
        hover_line(text);
      } else if (!text.empty()) {
        secondary_line(text);
      }
      std::string cur = current_file(app);
      if (!cur.empty()) {
        row_label(tr("activity.current_file"));
        ImGui::SameLine();
        row_label(cur);
      }
      vspace(8);
      draw_progress_line(app);
      const auto& p = app.transfer.progress;
      std::uint64_t total = p ? p->total_bytes.load() : 0;
      const std::uint64_t done = p ? p->done_bytes.load() : 0;
      int percent = p && total >= 1 ? percent_of(done, total) : 0;
      const FlightWord word = flight_word(done, total, app.transfer.control.path.reconnecting);
      const auto rows = k == 1 ? receive_rows(app) : std::vector<ReceiveListRow>{};
      const auto in_flight = row_in_flight(rows, current_file(app));
      std::vector<std::pair<std::string, std::string>> file_rows;
      if (k == 1) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
          const auto& r = rows[i];
          std::string st;
          if (r.pending)
            st = tr("host.hashing");
          else
            switch (r.state) {
              case ReceiveState::None: st = format_byte_count(r.size); break;
              case ReceiveState::Requested:
                if (in_flight == i && word == FlightWord::Verifying)
                  st = tr("client.verifying");
                else if (in_flight == i && word == FlightWord::Reconnecting)
                  st = fmt::format("{}% \u00B7 {}", percent, tr("status.reconnecting"));
                else
                  st = fmt::format("{}%", in_flight == i ? percent : 0);
                break;
              case ReceiveState::Paused: st = tr("client.paused"); break;
              case ReceiveState::Saved: st = tr("client.saved"); break;
            }
          file_rows.emplace_back(r.name, st);
        }
      } else if (k == 0) {
        for (const auto& r : send_rows(app))
          file_rows.emplace_back(r.name, r.pending ? tr("host.hashing") + eta_suffix(static_cast<std::int64_t>(
                                                                               std::min<std::uint64_t>(r.hash_eta_ms, INT64_MAX)))
                                                   : format_byte_count(r.size));
      }
      if (!file_rows.empty()) {
        vspace(8);
        const float row_h = ImGui::GetTextLineHeightWithSpacing();
        float h = std::min(row_h * static_cast<float>(file_rows.size()), 180.0f);
        ImGui::BeginChild("##activity_files", ImVec2(0, h), false, 0);
        ImGuiListClipper clip;
        clip.Begin(static_cast<int>(file_rows.size()), row_h);
        while (clip.Step())
          for (int i = clip.DisplayStart; i < clip.DisplayEnd; ++i) {
            row_label(file_rows[static_cast<std::size_t>(i)].first);
            ImGui::SameLine();
            row_weak(file_rows[static_cast<std::size_t>(i)].second);
          }
        ImGui::EndChild();
      }
    });
  }
  if (activity_has_request_packages(app)) {
    vspace(8);
    card(14, [&] { activity_request_packages(app); });
  }
  if (cloud_rows) {
    // The Skyvel page's running transfers; a Cancel here cancels the row as the page would.
    vspace(8);
    std::optional<std::uint64_t> cancel;
    card(14, [&] {
      label(tr("cloud.title"));
      cancel = draw_cloud_transfers(app.cloud.transfers, frame.now);
    });
    if (cancel) cancel_cloud_transfer(app.cloud, app.rt.handle(), *cancel);
  }
  storage_activity_section(app, frame);
  if (kind && (status == SessionStatus::Disconnected || status == SessionStatus::Error)) {
    vspace(8);
    bool dismiss = false;
    card(14, [&] {
      ImGui::AlignTextToFramePadding();
      row_weak(tr(heading_key));
      std::string d = tr("common.dismiss");
      same_line_right(button_width(d));
      if (button(d, "activity_dismiss")) dismiss = true;
      draw_progress_line(app);
    });
    if (dismiss) {
      app.nav.session_page.reset();
      if (auto& slot = app.transfer.control.peer_identity) {
        std::lock_guard lk(slot->m);
        slot->value.reset();
      }
      if (app.transfer.session) {
        std::lock_guard lk(app.transfer.session->m);
        app.transfer.session->status = SessionStatus::Idle;
        app.transfer.session->status_line.clear();
      }
    }
  }
}

}  // namespace kavri::gui
