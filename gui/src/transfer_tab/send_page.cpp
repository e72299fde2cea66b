// The Send page's list of files: the drop zone or the rows with their remove buttons, the add and
// clear buttons with the compression switch beside them, and the files that could not be read.
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "format/format.hpp"
#include "transfer_tab/transfer_rules.hpp"
#include "kavri/window/peer_text.hpp"
#include "kavri/window/record.hpp"
#include "kit/common_widgets.hpp"
#include "kit/rows.hpp"
#include "kit/setting_widgets.hpp"
#include "kit/text.hpp"
#include "kit/theme.hpp"
#include "kit/widgets.hpp"
#include "transfer_tab/page_parts.hpp"

namespace kavri::gui::transfer_parts {

namespace {

// ---- Host file list -------------------------------------------------------------------------

// The compression switch on the row of the list's buttons, centred on their height.
void compress_beside(const SendListView& v, float row_top) {
  // SameLine continues the row of the last item with a gap of 24. Its y may differ from the button
  // row's, so the next call keeps the x and replaces the y.
  ImGui::SameLine(0, 24);
  // The offset is half of what the button row has over a plain frame: heights of 36 and 22 would
  // lower the switch by 7. A frame taller than the buttons gives 0, so the switch never rises
  // above row_top.
  ImGui::SetCursorScreenPos(
      ImVec2(ImGui::GetCursorScreenPos().x, row_top + std::max(0.0f, (kMinWidgetHeight - ImGui::GetFrameHeight()) / 2)));
  if (v.compress_toggle) v.compress_toggle(v.busy);
}

// Clicks are only noted in the returned intent; the rows are read and left as they are. Buttons
// come first, then the limit and the failures, then the rows, so an empty list still shows its
// messages.
SendListIntent host_file_list(const SendListView& v, float form_width, float list_height) {
  SendListIntent res;
  const auto& rows = v.rows;
  const bool dialog = v.dialog_open;
  if (rows.empty()) {
    ImVec2 size(std::max(form_width, 360.0f), 150);
    // Taken before the button, which moves the cursor below itself. Everything painted into the
    // zone is placed from this corner.
    ImVec2 p = ImGui::GetCursorScreenPos();
    bool clicked = ImGui::InvisibleButton("##drop_zone", size);
    std::string hint = tr("host.drop_hint");
    std::string add = tr("host.add_files");
    window::note_last_item(window::ItemKind::Button, add, !dialog);
    bool hovered = ImGui::IsItemHovered();
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    // The invisible button still reports clicks while a dialog is open, so the click is dropped
    // here instead.
    if (clicked && !dialog) res.add_files = true;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImU32 border = ImGui::GetColorU32(hovered ? ImGuiCol_ButtonHovered : ImGuiCol_Border);
    // Draw list calls from here to the hint neither move the cursor nor create items; the
    // invisible button has already reserved the space.
    dashed_rect(dl, p, ImVec2(p.x + size.x, p.y + size.y), border);
    ImU32 text = ImGui::GetColorU32(ImGuiCol_Text), dim = ImGui::GetColorU32(ImGuiCol_TextDisabled);
    float cx = p.x + size.x / 2;
    // The upload glyph: an upward arrow over a short base line.
    float gy = p.y + 42;
    dl->AddLine(ImVec2(cx, gy - 16), ImVec2(cx, gy + 6), text, 2);
    dl->AddLine(ImVec2(cx - 8, gy - 8), ImVec2(cx, gy - 16), text, 2);
    dl->AddLine(ImVec2(cx + 8, gy - 8), ImVec2(cx, gy - 16), text, 2);
    dl->AddLine(ImVec2(cx - 12, gy + 12), ImVec2(cx + 12, gy + 12), text, 2);
    text_at_size(dl, 15.5f, ImVec2(cx, p.y + 86), text, hint);
    text_at_size(dl, 13, ImVec2(cx, p.y + 110), dim, add);
    // The last item is still the drop zone, so the hint is recorded there and not at the painted
    // text.
    window::note_last_item(window::ItemKind::Text, hint);
    // Read before the button is drawn, since the cursor has left this row afterwards and the
    // switch needs its top edge.
    const float top = ImGui::GetCursorScreenPos().y;
    if (button(tr("host.add_folder"), "add_folder", !dialog)) res.add_folder = true;
    compress_beside(v, top);
  } else {
    const float top = ImGui::GetCursorScreenPos().y;
    if (button(tr("host.add_files"), "add_files", !dialog)) res.add_files = true;
    ImGui::SameLine();
    if (button(tr("host.add_folder"), "add_folder", !dialog)) res.add_folder = true;
    std::string n = std::to_string(rows.size());
    text_beside(tr_fill("host.file_count", "{n} file(s)", {{"n", n}}), ImGui::GetColorU32(ImGuiCol_TextDisabled));
    ImGui::SameLine(0, 24);
    // The count text may leave the line at another height, so the y goes back to the row's top to
    // align Clear with the add buttons.
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, top));
    if (button(tr("common.clear"), "clear_list")) res.clear = true;
    compress_beside(v, top);
  }
  if (v.limit) secondary_line(*v.limit);

  // Files the hashing job could not read: a failed row each, until the list is cleared.
  for (const auto& failure : v.failures)
    coloured_label(kErrorText, tr_fill("host.hash_failed", "\u2717 not sent: {error}", {{"error", failure}}));

  // Leaving here also keeps the child window from getting a height of 0, which ImGui takes as all
  // the remaining space.
  if (rows.empty()) return res;
  const ImGuiStyle& st = ImGui::GetStyle();
  // The clipper and row.end must get this same pitch, or the rows drawn drift away from the scroll
  // position.
  const float row_h = 36 + st.ItemSpacing.y;
  // With a spacing of 4 a row takes 40, so 3 rows ask for 120 and 100 rows for 4000, which
  // list_height then caps; the rest scrolls.
  float h = std::min(row_h * static_cast<float>(rows.size()), list_height);
  ImGui::BeginChild("##send_rows", ImVec2(0, h), false, 0);
  ImGuiListClipper clip;
  clip.Begin(static_cast<int>(rows.size()), row_h);
  // Only the rows in view are submitted, so a long list costs little per frame, and rows scrolled
  // out have no items at all.
  while (clip.Step()) {
    for (int i = clip.DisplayStart; i < clip.DisplayEnd; ++i) {
      const auto& r = rows[static_cast<std::size_t>(i)];
      // The row's id, not its index, keeps the widget state with the same file when a row above it
      // is removed.
      ImGui::PushID(static_cast<int>(r.id));
      RowCursor row(36);
      ImGui::SetCursorScreenPos(row.start);
      if (ImGui::Button("\u00D7##rm", ImVec2(36, 36))) res.remove_id = r.id;
      window::note_last_item(window::ItemKind::Button, "\u00D7");
      hover_line(tr("common.delete"));
      row.advance();
      const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text), weak = ImGui::GetColorU32(ImGuiCol_TextDisabled);
      const std::string size = format_byte_count(r.size);
      // The estimate is unsigned and the suffix takes a signed value; capping at INT64_MAX keeps a
      // huge one from turning negative.
      const std::string hashing =
          r.pending ? tr("host.hashing") + eta_suffix(static_cast<std::int64_t>(std::min<std::uint64_t>(r.hash_eta_ms, INT64_MAX)))
                    : std::string();
      const ImGuiStyle& sp = ImGui::GetStyle();
      // Width held back for what follows the name. With a spacing of 8, a size text of 50 keeps
      // 66; a pending row whose hashing text is 90 wide adds 90 + 14 + 16, 186 in all.
      const float keep = ImGui::CalcTextSize(size.c_str()).x + 2 * sp.ItemSpacing.x +
                         (r.pending ? ImGui::CalcTextSize(hashing.c_str()).x + 14 + 2 * sp.ItemSpacing.x : 0.0f);
      // The folder part goes first because row.x is read again for the name, which then gets only
      // the width that is left.
      if (auto dir = path_dir_part(r.rel_path))
        row.text(row_name(*dir, row.x + path_dir_indent(*dir), keep, 0.4f), weak, path_dir_indent(*dir));
      row.text(row_name(r.name, row.x, keep), text);
      hover_line(window::one_line_text(r.rel_path.empty() ? r.name : r.rel_path, ImGui::GetFont(), 1000));
      row.text(size, weak);
      if (r.pending) {
        row.spin();
        row.text(hashing, weak);
      }
      row.end(row_h);
      ImGui::PopID();
    }
  }
  // ImGui wants EndChild after every BeginChild, whatever BeginChild returned.
  ImGui::EndChild();
  return res;
}

}  // namespace

SendListIntent send_file_list(const SendListView& view, float form_width, float list_height) {
  return host_file_list(view, form_width, list_height);
}

}  // namespace kavri::gui::transfer_parts
