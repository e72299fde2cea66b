// The Send and Receive pages' body, drawn from its view.
#include "transfer_tab/transfer_page.hpp"

#include <imgui.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "format/format.hpp"
#include "shell/notices.hpp"
#include "transfer_tab/progress_line.hpp"
#include "transfer_tab/transfer_rules.hpp"
#include "kavri/window/record.hpp"
#include "kit/common_widgets.hpp"
#include "kit/rows.hpp"
#include "kit/setting_widgets.hpp"
#include "kit/text.hpp"
#include "kit/theme.hpp"
#include "kit/widgets.hpp"
#include "kit/framed_box.hpp"
#include "tag_ui/tag_state.hpp"
#include "transfer_tab/page_parts.hpp"

namespace kavri::gui {

using agent::SessionStatus;
using namespace transfer_parts;

namespace {

// Frame padding drops the text to the baseline of the framed fields in the next cell; it has to be
// applied before the label is drawn.
void cell_label(const std::string& t) {
  ImGui::AlignTextToFramePadding();
  row_label(t);
}

// Fills the rows of the two-column table that transfer_page_body has open, so it may only run
// between BeginTable and EndTable. Clicks are reported through intent: page 0 adds the file list
// under the first row, page 1 the Save to row, and any other page gets the first row alone.
void transfer_form(const TransferPageView& v, TransferPageIntent& intent, bool target_is_tag, float form_width,
                   float list_height) {
  const std::uint8_t page = v.inputs.page;
  const bool busy = v.inputs.busy;
  const auto& tag = v.peer_tag;
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  switch (form_first_row(busy, tag.has_value(), target_is_tag)) {
    case FormFirstRow::PeerLine: {
      // A second step to the next column leaves the label cell empty, so the peer line lines up
      // with the fields below it. The wording follows v.side, not the page.
      ImGui::TableNextColumn();
      std::string at = "@" + *tag;
      label(v.side == 0 ? tr_fill("status.sending_to", "Sending to {tag}", {{"tag", at}})
                                     : tr_fill("status.receiving_from", "Receiving from {tag}", {{"tag", at}}));
      break;
    }
    case FormFirstRow::TagTarget:
      cell_label(tr("offer.target_tag"));
      ImGui::TableNextColumn();
      // The callback may be empty; the row then keeps its label beside a blank cell.
      if (v.tag_target_cell) v.tag_target_cell(form_width);
      break;
    case FormFirstRow::Code:
      cell_label(tr("form.code"));
      ImGui::TableNextColumn();
      if (code_entry(CodeCell{v.code, v.gen_words, v.state, page == 0, busy}, form_width)) intent.paste_code = true;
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
    // The cursor stands at the left edge of the second column here, so the difference is the room
    // right of the label: with the page ending at x = 900 and the cursor at 220, save_to_width_for
    // gets 680.
    float w = save_to_width_for(page_right - ImGui::GetCursorScreenPos().x);
    ImGui::BeginGroup();
    ImGui::PushItemWidth(w);
    // ImGui requires EndChild whatever BeginChild returns, which is why the result is not tested.
    ImGui::BeginChild("##save_to_cell", ImVec2(w, ImGui::GetFrameHeightWithSpacing()), false,
                      ImGuiWindowFlags_NoScrollbar);
    save_to_row("##save_to_row", [&] {
      if (destination_picker(v.out_dir, v.dialog_open)) intent.dialog = DialogKind::OutDir;
    });
    ImGui::EndChild();
    ImGui::PopItemWidth();
    ImGui::EndGroup();
  } else if (page == 0) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    cell_label(tr("form.files"));
    ImGui::TableNextColumn();
    // The list's whole answer goes into the intent, and its two add requests are also turned into
    // a dialog kind. There is one dialog field, so a folder request would replace a files request
    // from the same frame.
    intent.send_list = send_file_list(v.send_list, form_width, list_height);
    if (intent.send_list.add_files) intent.dialog = DialogKind::Files;
    if (intent.send_list.add_folder) intent.dialog = DialogKind::Folder;
  }
}

// ---- Conflict card and strip ----------------------------------------------------------------

// The running session's word for its own page while it waits, or that the files were
// delivered; its technical detail in a tooltip.
void wait_notice_line(const TransferPageView& v, TransferPageIntent& intent) {
  const WaitNoticePlan plan = wait_notice_plan(v.wait, v.now);
  // Taken before the key is tested: a plan without a notice can still ask for a later repaint, and
  // returning first would lose that request.
  if (plan.recheck_in) intent.repaint_after = *plan.recheck_in;
  if (!plan.key) return;
  const std::string& detail = v.wait_detail;
  if (*plan.key == "notice.delivered")
    coloured_label(Rgb{80, 200, 80}, tr(*plan.key));
  else
    coloured_label(Rgb{200, 140, 0}, tr(*plan.key));
  if (!detail.empty()) hover_line(detail);
}

// Draws the running session's one-line summary and returns true only in the frame its Activity
// button is clicked. Kind 0 words it as a send, any other value as a receive.
bool conflict_strip(const TransferPageView& v, std::uint8_t kind) {
  bool open_activity = false;
  card(12, [&] {
    status_dot(kGreen);
    ImGui::SameLine();
    row_label(tr(kind == 0 ? "conflict.strip_send" : "conflict.strip_receive"));
    // Without a known total there is nothing to take a percentage of, so percentage and rate are
    // both left out.
    if (v.total_bytes > 0) {
      ImGui::SameLine();
      int pc = percent_of(v.done_bytes, v.total_bytes);
      row_weak(fmt::format("{} %  \u00B7  {}", pc, format_rate(v.rate)));
    }
    std::string open = tr("activity.open");
    // The button's width is needed before it is drawn, to place it against the right edge.
    same_line_right(button_width(open));
    if (button(open, "strip_activity")) open_activity = true;
  });
  vspace(8);
  return open_activity;
}

// Offers three ways out of a conflict with the running session. Keeping it stores the session's
// kind rather than a plain yes, so the caller knows which session the choice was made for.
void conflict_card(std::uint8_t kind, TransferPageIntent& intent) {
  card(18, [&] {
    heading(tr(kind == 0 ? "conflict.send_active_title" : "conflict.receive_active_title"));
    label(tr("conflict.body"));
    vspace(8);
    if (filled_button(tr("conflict.disconnect"), "conflict_disconnect", IM_COL32(196, 43, 28, 255), ImVec2(0, 0), true))
      intent.disconnect = true;
    ImGui::SameLine();
    if (button(tr("conflict.keep"), "conflict_keep")) intent.keep_session = kind;
    ImGui::SameLine();
    if (button(tr("activity.open"), "conflict_activity")) intent.open_activity = true;
  });
  vspace(8);
}

// The Send page's target choice row ("With a code" / "To a @tag"), greyed while busy; the
// choice clicked.
std::optional<bool> target_choice(bool is_tag, bool busy) {
  // Stays empty when nothing was clicked this frame, which differs from false, the click on the
  // code choice.
  std::optional<bool> chosen;
  if (busy) ImGui::BeginDisabled();
  std::string code = tr("offer.target_code"), to_tag = tr("offer.target_tag");
  // Each choice is given just its text's size, which leaves room for the second on the same line.
  ImVec2 a = ImGui::CalcTextSize(code.c_str()), b = ImGui::CalcTextSize(to_tag.c_str());
  if (selectable(code, "target_code", !is_tag, a.x, a.y)) chosen = false;
  ImGui::SameLine(0, 16);
  if (selectable(to_tag, "target_tag", is_tag, b.x, b.y)) chosen = true;
  if (busy) ImGui::EndDisabled();
  return chosen;
}

// The card of an accepted incoming offer, while no session runs.
void accepted_offer_card(const std::string& from) {
  framed_box(card_box_style(6), [&] {
    plain_text(tag_text("offer.accepted_ready", "Ready to receive from {tag} \u2014 press Receive to start.", from));
  });
  ImGui::Dummy(ImVec2(0, 8));
}

// The window's notices and the page's own in one box; its Dismiss clears both.
void page_notices(const TransferPageView& v) {
  const std::uint8_t page = v.inputs.page;
  // own_notices is indexed by page only for 0 and 1; other pages must leave before that lookup.
  if (page > 1) {
    notices_panel(v.notices);
    return;
  }
  auto& own = v.state.own_notices[page];
  if (own.empty()) {
    notices_panel(v.notices);
    return;
  }
  // The panel works on a merged copy. The page's own list is not empty here, so the copy starts
  // with at least one entry, and finding it empty after the call can only mean a dismissal, which
  // is then carried over to both sources.
  std::vector<std::string> shown = v.notices;
  shown.insert(shown.end(), own.begin(), own.end());
  notices_panel(shown);
  if (shown.empty()) {  // dismissed
    v.notices.clear();
    own.clear();
  }
}

}  // namespace

// Draws the page from top to bottom as plan_page decides and returns what the user asked for; the
// caller carries it out afterwards. The notices come before the plan, so they also show on pages
// that return early. The conflict strip and card each replace the whole form.
TransferPageIntent transfer_page_body(const TransferPageView& v) {
  TransferPageIntent intent;
  page_notices(v);
  PageInputs in = v.inputs;
  // The plan is made from the code as it stands before the field is drawn, so an edit made further
  // down affects the warning from the next frame on.
  in.code = v.code;
  const std::uint8_t page = in.page;
  const bool busy = in.busy;
  PagePlan plan = plan_page(in);
  if (plan.storage) return intent;  // the storage page draws itself (not built here)
  if (plan.conflict_strip) {
    // Dereferenced without a test here and for the card below: plan_page may only ask for either
    // when session_kind is set.
    intent.open_activity = conflict_strip(v, *in.session_kind);
    return intent;
  }
  if (plan.conflict_card) {
    conflict_card(*in.session_kind, intent);
    return intent;
  }
  // The click only goes into the intent. The form below still uses in.target_is_tag, so the first
  // row changes once the caller has applied the choice.
  if (plan.target_row) intent.target_is_tag = target_choice(in.target_is_tag, busy);
  if (plan.incoming_offers) {
    if (v.pending_offers) v.pending_offers();
    if (!busy && v.accepted_from) accepted_offer_card(*v.accepted_from);
  }
  if (plan.code_warning)
    coloured_label(Rgb{200, 140, 0}, tr_fill(plan.code_warning_key, "Code needs \u2265 {n} characters.",
                                             {{"n", plan.code_warning_key == "form.code_too_long" ? "256" : "26"}}));
  else if (page == 1 && !busy)
    ImGui::Dummy(ImVec2(0, ImGui::GetTextLineHeight()));  // the warning's line, kept while typing
  wait_notice_line(v, intent);
  vspace(10);
  ImVec2 avail = ImGui::GetContentRegionAvail();
  // Measured after everything above is drawn and before the table opens, so the list height comes
  // from the space really left and not from a table cell.
  float fw = form_width_for(avail.x), lh = list_height_for(avail.y);
  // Pushed and popped outside the if to keep the style stack balanced when BeginTable returns
  // false; EndTable, in contrast, may only follow a true result.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(4, 4));
  if (ImGui::BeginTable("##transfer_form", 2, ImGuiTableFlags_SizingFixedFit)) {
    transfer_form(v, intent, page == 0 && in.tag_features && in.target_is_tag, fw, lh);
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();

  switch (plan.below) {
    case BelowForm::Nothing: return intent;
    case BelowForm::ProgressLine:
      ImGui::Spacing();
      ImGui::Separator();
      ImGui::Spacing();
      draw_progress_line(v.progress);
      return intent;
    // Both cases share the separators and the closing progress line. While the catalog is awaited,
    // intent.receive_list keeps its default value because no list is drawn.
    case BelowForm::WaitingCatalog:
    case BelowForm::ReceiveList: {
      ImGui::Spacing();
      ImGui::Separator();
      ImGui::Spacing();
      if (plan.below == BelowForm::WaitingCatalog) {
        label(tr("client.waiting_catalog"));
      } else {
        intent.receive_list = receive_file_list(v.receive_list);
      }
      ImGui::Spacing();
      ImGui::Separator();
      ImGui::Spacing();
      draw_progress_line(v.progress);
      return intent;
    }
  }
  return intent;
}

}  // namespace kavri::gui
