/*
 * Lays out each cloud transfer as one line of fixed height and reports which Cancel was pressed.
 * The section sizes a scroll area and passes the list down to draw_cloud_transfers, which reads a
 * row's counters and has transfer_row draw it. The wording and the state of a row come from the
 * functions in transfer_texts; only the placing is done here. Nothing is cancelled on the way: the
 * pressed id travels back up and becomes an action in the slot.
 */
#include "cloud_tab/transfer_rows.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>

#include "cloud_tab/transfer_texts.hpp"
#include "format/format.hpp"
#include "i18n/i18n.hpp"
#include "kavri/window/record.hpp"
#include "kit/common_widgets.hpp"
#include "kit/compact_widgets.hpp"
#include "kit/framed_box.hpp"
#include "kit/rows.hpp"
#include "kit/widgets.hpp"

namespace kavri::gui {

namespace {

constexpr float kLabelW = 220, kLabelH = 28, kBarW = 220, kSpinner = 12;

// The label in its fixed box, cut with "…" when longer, vertically centred.
void row_label_box(const std::string& text) {
  // The position is read before Dummy moves the cursor. The text goes straight to the draw list
  // and takes no layout space, so Dummy reserves the box and is also the item the hover test asks
  // about.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(kLabelW, kLabelH));
  const float y = at.y + (kLabelH - ImGui::GetTextLineHeight()) / 2;
  ImGui::RenderTextEllipsis(ImGui::GetWindowDrawList(), ImVec2(at.x, y), ImVec2(at.x + kLabelW - 6, at.y + kLabelH),
                            at.x + kLabelW - 6, at.x + kLabelW - 6, text.c_str(), nullptr, nullptr);
  window::note_last_item(window::ItemKind::Text, text);
  // The text has 220 - 6 = 214 points, so the tooltip appears just for labels that were cut.
  if (ImGui::IsItemHovered() && ImGui::CalcTextSize(text.c_str()).x > kLabelW - 6) ImGui::SetTooltip("%s", text.c_str());
}

// The next item of the row, its height `h` centred in the row's 28 points.
void next_in_row(float row_y, float h) {
  // SameLine alone would align with the previous item; setting y from the row's top gives items of
  // different heights one centre line. A height of 12 starts 8 points below row_y.
  ImGui::SameLine();
  ImGui::SetCursorPosY(row_y + (kLabelH - h) / 2);
}

void state_text(float row_y, const std::string& t, std::optional<ImU32> colour = std::nullopt) {
  next_in_row(row_y, ImGui::GetTextLineHeight());
  text_line(t, colour);
}

bool transfer_row(const CloudTransfer& t, std::uint64_t done, std::uint64_t total, CloudClock::time_point now) {
  ImGui::PushID(static_cast<int>(t.id & 0x7fffffff));
  const float row_y = ImGui::GetCursorPosY();
  row_label_box(std::string(transfer_icon(t.kind)) + " " + t.label);
  const TransferBar bar = transfer_bar(t.kind, done, total);
  next_in_row(row_y, ImGui::GetFrameHeight());
  ImGui::ProgressBar(bar.fraction, ImVec2(kBarW, 0), bar.text.c_str());
  window::note_last_item(window::ItemKind::Text, bar.text);
  // At least a millisecond, so the rate below never divides by zero, even when `now` is not after
  // the start.
  const double elapsed = std::max(0.001, std::chrono::duration<double>(now - t.started).count());
  const std::string el = format_elapsed_short(elapsed);
  const TransferState state = transfer_state(t.kind, t.stop && t.stop->load(), done, total);
  auto spin = [&] {
    next_in_row(row_y, std::max(kSpinner, ImGui::GetTextLineHeight()));
    spinner(kSpinner);
  };
  switch (state) {
    case TransferState::Stopping:
      spin();
      state_text(row_y, tr_or_text("cloud.paste_stopping", "Stopping after the current item\u2026"), weak_text_colour());
      break;
    case TransferState::Elapsed: state_text(row_y, el, weak_text_colour()); break;
    case TransferState::Finishing:
      spin();
      state_text(row_y, tr_or_text("cloud.xfer_finishing", "Finishing \u2014 waiting for the server\u2026"), weak_text_colour());
      state_text(row_y, el, weak_text_colour());
      break;
    case TransferState::Rate:
      state_text(row_y, format_rate(static_cast<double>(done) / elapsed));
      state_text(row_y, el, weak_text_colour());
      break;
  }
  next_in_row(row_y, ImGui::GetFrameHeight());
  // Disabled once a paste is stopping; transfer_state reports Stopping for no other kind.
  const bool cancel = button(tr("common.cancel"), "xfer_cancel_" + std::to_string(t.id), state != TransferState::Stopping);
  // A fixed step to the next row, the same one cloud_transfers_section multiplies to get its
  // height.
  ImGui::SetCursorPosY(row_y + kLabelH + ImGui::GetStyle().ItemSpacing.y);
  ImGui::PopID();
  return cancel;
}

}  // namespace

std::optional<std::uint64_t> draw_cloud_transfers(const std::vector<CloudTransfer>& rows, CloudClock::time_point now) {
  std::optional<std::uint64_t> pressed;
  for (const auto& t : rows) {
    // Read once per row and frame, so the bar, the state and the rate agree.
    const auto [done, total] = t.progress->get();
    if (transfer_row(t, done, total, now)) pressed = t.id;
  }
  return pressed;
}

void cloud_transfers_body(const std::vector<CloudTransfer>& rows, CloudClock::time_point now,
                          std::optional<std::uint64_t>& out) {
  out = draw_cloud_transfers(rows, now);
}

void cloud_transfers_section(const CloudTab& tab, CloudClock::time_point now, CloudActionSlot& slot) {
  if (tab.transfers.empty()) return;
  ImGui::Dummy(ImVec2(0, 8));
  text_line(tr_fill("s3.transfers_n", "Transfers ({n})", {{"n", std::to_string(tab.transfers.size())}}));
  const float row = kLabelH + ImGui::GetStyle().ItemSpacing.y;
  // With a spacing of 4 a row takes 32 points: three rows need 100, while five would need 164 and
  // scroll within 150.
  const float h = std::min(150.0f, row * static_cast<float>(tab.transfers.size()) + 4);
  std::optional<std::uint64_t> out;
  frame_group([&] {
    ImGui::BeginChild("##cloud_transfers", ImVec2(-FLT_MIN, h), false, 0);
    cloud_transfers_body(tab.transfers, now, out);
    ImGui::EndChild();
  });
  if (out) slot.set(act::CancelTransfer{*out});
}

}  // namespace kavri::gui
