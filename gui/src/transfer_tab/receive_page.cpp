// The Receive page's own parts: the list of the peer's files with their download, pause and
// resume buttons (acted on after the list is drawn) and the Save to field.
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include <fmt/format.h>

#include "format/format.hpp"
#include "transfer_tab/receive_rows.hpp"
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

// ---- Receive list --------------------------------------------------------------------------

void receive_list(const std::vector<ReceiveListRow>& rows, int percent, FlightWord word,
                  std::optional<std::size_t> in_flight, ReceiveListIntent& res) {
  {
    RowCursor head(kMinWidgetHeight);
    head.text(tr("client.files_header"), ImGui::GetColorU32(ImGuiCol_Text));
    // The click is only recorded in the intent; the rows stay as they are while the list is being
    // drawn.
    if (head.btn(tr("client.download_all"), "download_all", download_all_enabled(rows))) res.download_all = true;
    head.end(kMinWidgetHeight + ImGui::GetStyle().ItemSpacing.y);
  }

  const float row_h = kMinWidgetHeight + ImGui::GetStyle().ItemSpacing.y;
  // The list grows with its rows between 64 and 260 pixels. If a row were 30 pixels high, 5 rows
  // would give 150, 12 rows (360) would be held at 260, and an empty list would still take 64.
  float h = std::max(std::min(row_h * static_cast<float>(rows.size()), 260.0f), 64.0f);
  // The scroll bar comes only when the rows do not fit; a list that fits shows none.
  ImGui::BeginChild("##recv_rows", ImVec2(0, h), false, 0);
  const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text), weak = ImGui::GetColorU32(ImGuiCol_TextDisabled);
  ImGuiListClipper clip;
  // The clipper works out which rows are in view from this fixed height and skips the rest. Every
  // row therefore has to end at the same height, whatever its status draws, or the scroll position
  // would no longer match the rows.
  clip.Begin(static_cast<int>(rows.size()), row_h);
  while (clip.Step()) {
    for (int i = clip.DisplayStart; i < clip.DisplayEnd; ++i) {
      const std::size_t idx = static_cast<std::size_t>(i);
      const auto& r = rows[idx];
      // Each row uses the same button ids, such as "download", and the pushed index keeps them
      // apart.
      ImGui::PushID(i);
      RowCursor row(kMinWidgetHeight);
      switch (row_status(r)) {
        case RowStatus::Hashing:
          row.spin();
          // The estimate is unsigned and is capped at the largest signed value before the cast, so
          // a huge one cannot turn negative.
          row.text(tr("host.hashing") + eta_suffix(static_cast<std::int64_t>(std::min<std::uint64_t>(r.hash_eta_ms, INT64_MAX))), weak);
          break;
        case RowStatus::Downloading: {
          // An empty in_flight equals no index. A requested row that is not the one in flight
          // shows 0% and its Pause button is off.
          const bool flying = in_flight == idx;
          row.spin();
          if (flying && word == FlightWord::Verifying)
            row.text(tr("client.verifying"), text);
          else if (flying && word == FlightWord::Reconnecting)
            row.text(fmt::format("{}% \u00B7 {}", percent, tr("status.reconnecting")), text);
          else
            row.text(fmt::format("{}%", flying ? percent : 0), text);
          // Only the file being received can be paused: the pause names no file.
          if (row.btn(tr("client.pause"), "pause", flying)) res.pause = true;
          break;
        }
        case RowStatus::Paused:
          row.text(tr("client.paused"), weak);
          // Resume and Download fill the same field: to the caller both are a request for the row
          // at this index of the drawn list.
          if (row.btn(tr("client.resume"), "resume")) res.request = idx;
          break;
        case RowStatus::Saved: {
          std::string t;
          // Without a stored rate the row falls back to the plain saved text, since an average of
          // 0 would say nothing.
          if (r.avg_rate > 0) {
            std::string sz = format_byte_count(r.size);
            // The cap lies just under the largest 64-bit signed value, about 9.22e18; casting a
            // larger double to that type is undefined.
            std::string rate = format_bytes(static_cast<std::int64_t>(std::min(r.avg_rate, 9.2e18)));
            t = tr_fill("client.saved_avg", "\u2713 saved \u00B7 {size} \u00B7 avg {rate}/s", {{"size", sz}, {"rate", rate}});
          } else {
            t = tr("client.saved");
          }
          row.text(t, to_u32(Rgb{80, 200, 80}));
          // Saved beside a file of the same name: the row names the copy and says why.
          if (auto copy = saved_elsewhere(r)) {
            row.text(tr_fill("client.saved_as", "as {name}", {{"name", *copy}}), to_u32(Rgb{80, 200, 80}));
            hover_line(tr_fill("client.saved_beside",
                              "{name} was already in the folder, so this copy was saved beside it as {copy}.",
                              {{"name", r.name}, {"copy", *copy}}));
          }
          break;
        }
        case RowStatus::NotRequested:
          if (row.btn(tr("client.download"), "download")) res.request = idx;
          break;
      }
      const std::string size = format_byte_count(r.size);
      // Width held back for the size that is drawn after the name: its text plus two item
      // spacings.
      const float keep = ImGui::CalcTextSize(size.c_str()).x + 2 * ImGui::GetStyle().ItemSpacing.x;
      // A file inside a folder gets its folder part first, in the weak colour; a file without one
      // starts with its name.
      if (auto dir = path_dir_part(r.rel_path))
        row.text(row_name(*dir, row.x + path_dir_indent(*dir), keep, 0.4f), weak, path_dir_indent(*dir));
      row.text(row_name(r.name, row.x, keep), text);
      // The hover line shows the whole relative path, which the row may have had to shorten, or
      // the name when the path is empty.
      hover_line(window::one_line_text(r.rel_path.empty() ? r.name : r.rel_path, ImGui::GetFont(), 1000));
      row.text(size, weak);
      // Has to be the height given to the clipper above.
      row.end(row_h);
      ImGui::PopID();
    }
  }
  ImGui::EndChild();
}

}  // namespace

bool destination_picker(std::string& out, bool dialog_open) {
  // Leaves room for the 36 pixel button and the gap before it: with 400 available and a gap of 8,
  // the field gets 356. The floor of 60 on the next line keeps the width from reaching zero or
  // below in a narrow window.
  float w = ImGui::GetContentRegionAvail().x - 36 - ImGui::GetStyle().ItemSpacing.x;
  ImGui::SetNextItemWidth(std::max(w, 60.0f));
  ImGui::InputText("##out_dir", &out);
  window::note_last_item(window::ItemKind::TextField, out);
  ImGui::SameLine();
  // The button is off while a dialog is open, so a second one cannot be started from here; the
  // path can still be typed.
  const bool choose = sized_button("\u2026", "choose_out", ImVec2(36, 30), !dialog_open);
  hover_line(tr("common.choose"));
  return choose;
}

ReceiveListIntent receive_file_list(const ReceiveListView& v) {
  const std::uint64_t done = v.done_bytes, total = v.total_bytes;
  int percent = percent_of(done, total);
  ReceiveListIntent res;
  // Kept in the result as well, so that the caller can act on the row that was in flight when the
  // buttons were drawn, even if the session has moved on to another file since.
  res.in_flight = row_in_flight(v.rows, v.current_file);
  receive_list(v.rows, percent, flight_word(done, total, v.reconnecting), res.in_flight, res);
  return res;
}

}  // namespace kavri::gui::transfer_parts
