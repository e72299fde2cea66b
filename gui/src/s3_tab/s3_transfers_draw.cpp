// Running transfers with their progress and lanes; the connection settings (tuning and
// multiconnect rows).
#include <algorithm>

#include <fmt/format.h>

#include "format/format.hpp"
#include "i18n/i18n.hpp"
#include "kit/setting_widgets.hpp"
#include "kit/theme.hpp"
#include "s3_tab/s3_draw_util.hpp"
#include "s3_tab/s3_page.hpp"
#include "s3_tab/transfer_view.hpp"
#include "settings_tab/interface_pickers.hpp"

namespace kavri::gui {

using namespace s3draw;

namespace {

// Draws the page's transfer list and connection settings in immediate mode, anew on each call.
// Clicks are not carried out here: a button leaves a request in the S3ActionSlot, where a later
// assignment in the same pass replaces an earlier one. The parallel count is instead written
// straight into S3TabState. A Cancel click travels from the title row through
// draw_transfer_progress to draw_transfers_section, which turns the job number into a request. The
// busy check below switches off the tuning and speed test buttons while other work runs.
bool tasks_busy(const S3TabState& st) {
  return st.connecting || st.listing_busy || st.speedtest_busy || st.autotune_busy || st.op_busy ||
         st.checking_destination;
}

// Writes cancel on a click and otherwise leaves it alone, so a pick made in one row survives the
// drawing of the rows after it.
void draw_transfer_title(const TransferView& v, const S3Transfer& t, std::optional<std::uint64_t>& cancel) {
  const std::string c = tr("common.cancel");
  const float bw = ImGui::CalcTextSize(c.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x;
  const float y = ImGui::GetCursorPosY();
  ImGui::AlignTextToFramePadding();
  strong(v.title);
  ImGui::SameLine();
  // With a right edge of 400 and a button 60 wide, x is 340. A title that ends at 360 pushes the
  // button to 360, so it never covers the text.
  ImGui::SetCursorPos(ImVec2(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - bw), y));
  if (plain_button(c, "s3_cancel_job_" + std::to_string(t.job))) cancel = t.job;
}

void draw_tuning_row(S3TabState& st, S3ActionSlot& slot) {
  const bool busy = tasks_busy(st);
  ImGui::AlignTextToFramePadding();
  strong(tr("s3.parallel"));
  hover_line(tr("s3.parallel_tip"));
  ImGui::SameLine();
  // The stored value is clamped for display: 0 shows as 1 and 100 as 32. st.parallel itself
  // changes only when the drag reports an edit.
  int par = static_cast<int>(std::clamp<std::uint32_t>(st.parallel, 1, 32));
  ImGui::SetNextItemWidth(70);
  // At 0.25 per pixel, four pixels of dragging make one step. AlwaysClamp holds a typed number to
  // 1 to 32 as well.
  if (ImGui::DragInt("##s3_parallel", &par, 0.25f, 1, 32, "%d", ImGuiSliderFlags_AlwaysClamp))
    st.parallel = static_cast<std::uint32_t>(std::clamp(par, 1, 32));
  window::note_last_item(window::ItemKind::Other, "s3_parallel");
  ImGui::SameLine();
  if (plain_button(tr("s3.auto"), "s3_autotune", !busy)) slot = s3act::Autotune{};
  hover_line(tr("s3.auto_tip"));
  ImGui::SameLine();
  if (plain_button(tr("s3.speedtest"), "s3_speedtest", !busy)) slot = s3act::RunSpeedTest{};
  hover_line(tr("s3.speedtest_tip"));
  // Running work hides an older result, and tuning wins the wording if both flags are set. Other
  // busy states disable the buttons without a spinner.
  if (st.autotune_busy || st.speedtest_busy) {
    ImGui::SameLine();
    spinner(14);
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    weak(st.autotune_busy ? tr("s3.tuning") : tr("s3.testing"));
  } else if (st.speedtest_result) {
    const std::string r = tr_fill("s3.speedtest_result", "\u2191 {up}   \u2193 {down}",
                                  {{"up", format_rate(st.speedtest_result->upload_rate)},
                                   {"down", format_rate(st.speedtest_result->download_rate)}});
    // Wraps to the next line when the row is narrow.
    const float w = ImGui::CalcTextSize(r.c_str()).x;
    ImGui::SameLine();
    // NewLine right after SameLine undoes it, so the result starts on a row of its own.
    if (ImGui::GetContentRegionAvail().x < w) ImGui::NewLine();
    ImGui::AlignTextToFramePadding();
    line(r, kStatusColour);
  }
}

void draw_multiconnect_row(S3TabState& st) {
  setting_checkbox(tr("s3.multiconnect"), st.multiconnect, "s3_multiconnect");
  hover_line(tr("s3.multiconnect_tip"));
  if (st.multiconnect) {
    ImGui::SameLine();
    // The count is what multiconnect_addrs yields, not the size of selected_ifaces.
    weak(tr_fill("s3.ifaces_selected", "{n} interface(s) selected", {{"n", std::to_string(multiconnect_addrs(st).size())}}));
  }
}

}  // namespace

// Returns the job whose Cancel was clicked, or nothing. All rows are worked out against the same
// now.
std::optional<std::uint64_t> draw_transfer_progress(const std::vector<S3Transfer>& transfers, SteadyTime now) {
  std::optional<std::uint64_t> cancel;
  for (const S3Transfer& t : transfers) {
    const TransferView v = transfer_view(t, now);
    ImGui::PushID(static_cast<int>(t.job));
    draw_transfer_title(v, t, cancel);
    // The negative width stretches the bar to the right edge; zero height takes the default.
    ImGui::ProgressBar(v.fraction, ImVec2(-1, 0), v.progress_text.c_str());
    window::note_last_item(window::ItemKind::Text, v.progress_text);
    weak(v.rate_line);
    for (const std::string& l : v.lane_lines) weak(l);
    space(4);
    ImGui::PopID();
  }
  return cancel;
}

// A failed or cancelled transfer: its title with Retry (while connected to its integration)
// and Dismiss at the row's right end, as a running one has its Cancel, then what happened in
// words (the raw text on hover).
void draw_ended_transfer(const S3TabState& st, const EndedTransfer& e, S3ActionSlot& slot) {
  ImGui::PushID(static_cast<int>(e.job));
  const std::string retry = tr("common.retry"), dismiss = tr("s3.dismiss");
  const ImGuiStyle& style = ImGui::GetStyle();
  // Two buttons have four side paddings and one gap between them: texts of 40 and 50 with padding
  // 4 and spacing 8 need 114.
  const float bw = ImGui::CalcTextSize(retry.c_str()).x + ImGui::CalcTextSize(dismiss.c_str()).x +
                   4 * style.FramePadding.x + style.ItemSpacing.x;
  const float y = ImGui::GetCursorPosY();
  ImGui::AlignTextToFramePadding();
  strong(fmt::format("{} {} \u00b7 {}", e.upload ? "\u2b06" : "\u2b07", e.label, e.integration));
  ImGui::SameLine();
  ImGui::SetCursorPos(ImVec2(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - bw), y));
  const bool can = can_retry(st, e);
  if (plain_button(retry, "s3_retry_job_" + std::to_string(e.job), can,
                   can ? std::string() : tr_or("s3.retry_needs_connection", "Connect to this integration to try again.")))
    slot = s3act::RetryTransfer{e.job};
  ImGui::SameLine();
  if (plain_button(dismiss, "s3_dismiss_job_" + std::to_string(e.job))) slot = s3act::DismissTransfer{e.job};
  // A cancelled transfer gets neither the cross nor the error colour, as the user ended it.
  const std::string words = (e.cancelled ? "" : "\u2715 ") + e.failure.shown;
  if (e.cancelled) {
    weak_wrapped(words);
  } else {
    text_line(words, error_colour(), nullptr, 0);
  }
  if (e.failure.detail) hover_line(*e.failure.detail);
  space(4);
  ImGui::PopID();
}

// Ended transfers alone are enough to show the section; with both lists empty not even the
// separator is drawn.
void draw_transfers_section(const S3TabState& st, S3ActionSlot& slot, SteadyTime now) {
  if (st.transfers.empty() && st.ended.empty()) return;
  space(12);
  separator(6);
  // A single transfer has its own Cancel, so the heading with Cancel all starts at two.
  if (st.transfers.size() >= 2) {
    ImGui::AlignTextToFramePadding();
    strong(tr_fill("s3.transfers_n", "Transfers ({n})", {{"n", std::to_string(st.transfers.size())}}));
    ImGui::SameLine();
    if (plain_button(tr("s3.cancel_all"), "s3_cancel_all")) slot = s3act::CancelAllTransfers{};
  }
  if (auto job = draw_transfer_progress(st.transfers, now)) slot = s3act::CancelTransfer{*job};
  for (const EndedTransfer& e : st.ended) draw_ended_transfer(st, e, slot);
}

void draw_connection_settings(S3TabState& st, S3ActionSlot& slot) {
  draw_tuning_row(st, slot);
  draw_multiconnect_row(st);
  // Read after the checkbox row, so the picker follows a tick made in this same pass.
  if (st.multiconnect) storage_iface_picker(st.ifaces, st.selected_ifaces);
}

}  // namespace kavri::gui
