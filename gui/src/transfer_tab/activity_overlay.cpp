/*
 * Draws the overlay top to bottom from one view and gathers the clicks in one intent. The waiting
 * offer's card comes first, then a test whether anything else has content; if nothing has, the
 * page returns early, with the empty card unless an offer was drawn. Otherwise the busy session's
 * card, the packages, the cloud rows, the storages' section and the ended session's card follow,
 * each under its own condition. Cards are drawn by lambdas that capture local flags by reference,
 * which is how a click inside a card reaches the intent. Copying the code is done on the spot and
 * not reported.
 */
#include "transfer_tab/activity_overlay.hpp"

#include <imgui.h>

#include <mutex>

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
#include "transfer_tab/page_parts.hpp"

namespace kavri::gui {

using agent::SessionStatus;
using namespace transfer_parts;

// ---- Activity overlay -------------------------------------------------------------------------

namespace {

// The user's own offer to a contact while the recipient has not answered; true when its
// Cancel was clicked.
bool offer_waiting_card(const std::string& tag) {
  bool cancel = false;
  card(14, [&] {
    spinner(16);
    ImGui::SameLine();
    label(tr_fill("offer.waiting_for", "Offer sent to {tag} \u2014 waiting for them to accept\u2026", {{"tag", "@" + tag}}));
    secondary_line(tr("offer.keep_open_note"));
    cancel = button(tr("offer.cancel"), "activity_offer_cancel");
  });
  return cancel;
}

// Nothing runs: the way to the Send page, each line centred in the card.
bool activity_empty_card() {
  bool open_send = false;
  card(24, [&] {
    // Both are read before the first item, so the three centred lines share one left edge and one
    // width.
    const float x0 = ImGui::GetCursorPosX();
    const float avail = ImGui::GetContentRegionAvail().x;
    // With 400 available, a width of 100 starts 150 to the right of x0. With 100 available and a
    // width of 400 the offset would be -150, so it is held at 0.
    auto centre = [&](float w) { ImGui::SetCursorPosX(x0 + std::max(0.0f, (avail - w) / 2)); };
    const std::string title = tr("activity.empty_title"), body = tr("activity.empty_body"),
                      send = tr("page.send_title");
    // The title is measured in the heading font, since measuring it in the current font would put
    // it off centre; the current font stands in when no heading font is loaded.
    ImFont* hf = text_styles().heading ? text_styles().heading : ImGui::GetFont();
    centre(hf->CalcTextSizeA(hf->FontSize, FLT_MAX, 0, title.c_str()).x);
    heading(title);
    vspace(6);
    centre(ImGui::CalcTextSize(body.c_str()).x);  // a body wider than the card wraps from the left
    secondary_line(body);
    vspace(14);
    centre(button_width(send));
    if (button(send, "activity_send")) open_send = true;
  });
  return open_send;
}

// Keeps the shortest delay asked for, so callers may come in any order: 50 ms for the spinner
// followed by 150 ms for the rows leaves 50 ms.
void repaint_within(ActivityIntent& intent, std::chrono::milliseconds after) {
  if (!intent.repaint_after || after < *intent.repaint_after) intent.repaint_after = after;
}

}  // namespace

ActivityIntent activity_page(const ActivityView& v) {
  ActivityIntent intent;
  const SessionStatus status = v.status;
  const std::string& text = v.status_line;
  const bool busy = agent::is_busy(status);
  // The frame's pace while the session runs is the shell's (session_repaint_after).
  const auto kind = v.session_kind;
  // The offer sent to a contact, while it waits for the answer; its Cancel withdraws it at once
  // (the service's answer to the withdrawal is the shell's).
  bool offer_card = false;
  if (v.waiting_offer_to) {
    offer_card = true;
    if (offer_waiting_card(*v.waiting_offer_to)) intent.cancel_offer = true;
    repaint_within(intent, std::chrono::milliseconds(50));  // the spinner turns
    vspace(8);
  }
  // The flags also guard the pointers: both may be null, and they are dereferenced further down
  // only where their flag is true.
  const bool cloud_rows = v.cloud_transfers && !v.cloud_transfers->empty();
  const bool packages = v.request_packages && activity_has_request_section(*v.request_packages);
  if (cloud_rows || v.storage_running) repaint_within(intent, std::chrono::milliseconds(150));
  // An ended session counts only while its kind is known. With an error status, no kind and
  // nothing else to show, the page falls through to the empty card.
  const bool something = busy || (status != SessionStatus::Idle && kind) || packages || cloud_rows || v.storage_running;
  if (!something) {
    // A waiting offer is content enough, so the empty card is left out. Neither return here
    // reaches the storages' section.
    if (offer_card) return intent;
    intent.open_send = activity_empty_card();
    return intent;
  }
  // The session's own page wins over the page shown, so a receiving session keeps its wording when
  // viewed from Send. A value other than 0 or 1 gets the neutral heading and no file rows.
  const std::uint8_t k = kind.value_or(v.page);
  const char* heading_key = k == 0 ? "activity.sending" : k == 1 ? "activity.receiving" : "nav.activity";
  if (busy) {
    card(18, [&] {
      ImGui::AlignTextToFramePadding();
      heading(tr(heading_key));
      if (v.session_running) {
        std::string stop = tr(k == 0 ? "host.stop" : "client.disconnect");
        // The button's width is needed before it is drawn, because the cursor is moved so that its
        // right edge meets the card's.
        same_line_right(button_width(stop));
        if (filled_button(stop, "activity_stop", to_u32(kStopFill), ImVec2(0, 0), true)) intent.stop = true;
      }
      // A peer tag takes the place of the code: the code and its Copy are drawn only when there is
      // no tag.
      if (const auto& tag = v.peer_tag) {
        std::string at = "@" + *tag;
        label(k == 0 ? tr_fill("status.sending_to", "Sending to {tag}", {{"tag", at}})
                            : tr_fill("status.receiving_from", "Receiving from {tag}", {{"tag", at}}));
      } else if (!v.code.empty()) {
        ImGui::AlignTextToFramePadding();
        row_label(tr("form.code"));
        // The code and its Copy at the right edge.
        ImFont* mono = text_styles().monospace;
        // Measured with the font the code is drawn in. That font is not pushed yet, so the plain
        // text measurement would use the wrong one.
        const float code_w = mono ? mono->CalcTextSizeA(mono->FontSize, FLT_MAX, 0, v.code.c_str()).x
                                  : ImGui::CalcTextSize(v.code.c_str()).x;
        same_line_right(code_w + ImGui::GetStyle().ItemSpacing.x + button_width(tr("form.copy")));
        if (mono) ImGui::PushFont(mono);
        row_label(v.code);
        // Popped before the Copy button, whose width was measured in the normal font.
        if (mono) ImGui::PopFont();
        ImGui::SameLine();
        if (button(tr("form.copy"), "activity_copy")) ImGui::SetClipboardText(v.code.c_str());
      }
      row_label(tr("nav.route"));
      ImGui::SameLine();
      row_label(tr(v.lan_session ? "nav.route_lan" : "nav.route_internet"));
      if (status == SessionStatus::Connected && v.connected_since) {
        // A start later than the view's now would give a negative age and is shown as 0; fractions
        // are dropped, so 59.9 seconds counts as 59.
        double s = std::max(0.0, std::chrono::duration<double>(v.now - *v.connected_since).count());
        ImGui::SameLine(0, 12);
        std::string ago = time_text(std::floor(s));
        row_label(tr_fill("activity.started_ago", "Started {ago} ago", {{"ago", ago}}));
      }
      // The error kind is looked up first and the status text only if that finds nothing; when
      // neither has a key, the text itself is shown below.
      if (auto key = session_error_words_key(status, v.error_kind).or_else([&] { return relay_refusal_words_key(text); })) {  // a system failure in words, its own text on hover
        secondary_line(tr(*key));
        hover_line(text);
      } else if (!text.empty()) {
        secondary_line(text);
      }
      const std::string& cur = v.current_file;
      if (!cur.empty()) {
        row_label(tr("activity.current_file"));
        ImGui::SameLine();
        row_label(cur);
      }
      vspace(8);
      draw_progress_line(v.progress);
      const std::uint64_t total = v.total_bytes, done = v.done_bytes;
      // A total of 0 gives 0 percent without calling percent_of.
      int percent = total >= 1 ? percent_of(done, total) : 0;
      const FlightWord word = flight_word(done, total, v.reconnecting);
      const auto& rows = v.receive_rows;
      // Picks the row that the shared percent and flight word belong to; other requested rows show
      // 0%.
      const auto in_flight = row_in_flight(rows, v.current_file);
      std::vector<std::pair<std::string, std::string>> file_rows;
      if (k == 1) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
          const auto& r = rows[i];
          std::string st;
          // Pending is tested before the state, so a row still being hashed says so whatever its
          // state is.
          if (r.pending)
            st = tr("host.hashing");
          else
            switch (r.state) {
              case ReceiveState::None: st = format_byte_count(r.size); break;
              case ReceiveState::Requested:
                // At 42 percent the row in flight reads "42%", or "42%" with the reconnecting word
                // after it; while verifying, the word replaces the number.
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
        // The estimate is capped at INT64_MAX before the signed cast, so a huge unsigned value
        // cannot turn negative.
        for (const auto& r : v.send_rows)
          file_rows.emplace_back(r.name, r.pending ? tr("host.hashing") + eta_suffix(static_cast<std::int64_t>(
                                                                               std::min<std::uint64_t>(r.hash_eta_ms, INT64_MAX)))
                                                   : format_byte_count(r.size));
      }
      if (!file_rows.empty()) {
        vspace(8);
        const float row_h = ImGui::GetTextLineHeightWithSpacing();
        // The list grows with its rows up to 180 and then scrolls: at a row height of 20, 5 rows
        // take 100 and 50 rows stay at 180.
        float h = std::min(row_h * static_cast<float>(file_rows.size()), 180.0f);
        ImGui::BeginChild("##activity_files", ImVec2(0, h), false, 0);
        // The clipper works out the visible range from one fixed row height, so each row has to
        // stay a single line; a wrapped row would put the scroll positions out.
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
  if (packages) {
    vspace(8);
    card(14, [&] { activity_request_section(*v.request_packages, intent.open_requests, intent.package_folders); });
  }
  if (cloud_rows) {
    // The Skyvel page's running transfers; a Cancel here cancels the row as the page would.
    vspace(8);
    std::optional<std::uint64_t> cancel;
    card(14, [&] {
      label(tr("cloud.title"));
      cancel = draw_cloud_transfers(*v.cloud_transfers, v.frame_now);
    });
    intent.cancel_cloud = cancel;
  }
  // Called outside any card and tested first, since calling an empty std::function throws.
  if (v.storage_section) v.storage_section();
  // The last progress line stays visible after the session ends, under a weak heading with
  // Dismiss, as long as the session's kind is still set.
  if (kind && (status == SessionStatus::Disconnected || status == SessionStatus::Error)) {
    vspace(8);
    bool dismiss = false;
    card(14, [&] {
      ImGui::AlignTextToFramePadding();
      row_weak(tr(heading_key));
      std::string d = tr("common.dismiss");
      same_line_right(button_width(d));
      if (button(d, "activity_dismiss")) dismiss = true;
      draw_progress_line(v.progress);
    });
    intent.dismiss = dismiss;
  }
  return intent;
}

}  // namespace kavri::gui
