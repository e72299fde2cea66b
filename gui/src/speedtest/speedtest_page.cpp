// The speed-test page. It copies the run's shared records once per frame and never holds
// their locks while drawing; a run is a task on the runtime (agent/speedtest).
#include "speedtest/speedtest_page.hpp"
#include "kit/theme.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <kavri/agent/speedtest.hpp>
#include <kavri/dbus/file_chooser.hpp>

#include <kavri/runtime/text.hpp>
#include <kavri/runtime/unix_time.hpp>

#include "i18n/i18n.hpp"
#include "kavri/window/record.hpp"
#include "format/format.hpp"
#include "settings_tab/interface_pickers.hpp"
#include "kit/common_widgets.hpp"
#include "kit/framed_box.hpp"
#include "kit/rows.hpp"
#include "kit/widgets.hpp"

namespace kavri::gui {

namespace {

using agent::SpeedtestPhase;
using agent::SpeedtestResult;
using window::ItemKind;
using window::note_last_item;

constexpr ImU32 kFailColour = IM_COL32(200, 90, 90, 255);
// Width of the settings card's content, without the 12-point margin on each side. The check box's
// wrap test measures against it too.
constexpr float kSettingsWidth = 430;

// Draws the string without treating it as a format, so a percent sign in a translation or server
// name shows as it is. The item is noted straight after it is drawn, while it is still ImGui's
// last item.
void text_item(const std::string& s, ItemKind kind = ItemKind::Text) {
  ImGui::TextUnformatted(s.c_str());
  note_last_item(kind, s);
}

void weak_small(const std::string& s, bool centred) {
  const auto& st = text_styles();
  // The font is pushed before the text is measured, so the centring uses the small font's width.
  // The pop below repeats this same test to keep ImGui's font stack balanced.
  if (st.small) ImGui::PushFont(st.small);
  if (centred) {
    float w = ImGui::CalcTextSize(s.c_str()).x;
    // Half of the spare room goes to the left: with 300 points free and a text of 100, the cursor
    // moves by 100. A text wider than the room gives a negative number, which the maximum turns
    // into no shift.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (ImGui::GetContentRegionAvail().x - w) / 2));
  }
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  text_item(s);
  ImGui::PopStyleColor();
  if (st.small) ImGui::PopFont();
}

void centred_text(const std::string& s, ImFont* font = nullptr) {
  // As in `weak_small`, the font has to be current before the width is measured. A null font means
  // the current one stays, and nothing is popped.
  if (font) ImGui::PushFont(font);
  float w = ImGui::CalcTextSize(s.c_str()).x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (ImGui::GetContentRegionAvail().x - w) / 2));
  text_item(s);
  if (font) ImGui::PopFont();
}

// Inside a table column the available width is the column's own, so `result_view` gets one gauge
// centred in each half.
void centred_gauge(bool accent, bool text, double bps, float w, double scale) {
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (ImGui::GetContentRegionAvail().x - w) / 2));
  speed_gauge(accent, text, bps, w, scale);
}

// `width` 0 leaves the style's width at zero. The margin of 12 is what callers subtract twice, as
// 24, to get the width left for a card's content.
BoxStyle card_style(float width = 0) {
  BoxStyle b;
  b.width = width;
  b.margin = 12;
  b.radius = 8;
  b.fill = ImGui::GetColorU32(ImGuiCol_ChildBg) | IM_COL32(0, 0, 0, 255);
  b.fill = ImGui::GetColorU32(ImGuiCol_FrameBg);
  b.stroke = ImGui::GetColorU32(ImGuiCol_Border);
  b.shadow = true;
  return b;
}

bool selectable(const std::string& label, bool selected) {
  // A chosen option keeps its selection fill under the pointer and its label is drawn in the
  // selection stroke colour (the light theme's text colour is unreadable on the fill).
  if (selected) {
    ImGui::PushStyleColor(ImGuiCol_HeaderHovered, ImGui::GetColorU32(ImGuiCol_Header));
    ImGui::PushStyleColor(ImGuiCol_HeaderActive, ImGui::GetColorU32(ImGuiCol_Header));
    ImGui::PushStyleColor(ImGuiCol_Text, selection_stroke_u32());
  }
  // The width is set to the label's, because a `Selectable` of width 0 would take the rest of the
  // line and leave no room for the options placed beside it with `SameLine`.
  bool c = ImGui::Selectable(label.c_str(), selected, 0, ImVec2(ImGui::CalcTextSize(label.c_str()).x, 0));
  // Three colours were pushed under the same condition, so three are popped.
  if (selected) ImGui::PopStyleColor(3);
  note_last_item(ItemKind::Selectable, label);
  return c;
}

// The three button states share one colour, so the button does not change under the pointer. The
// result is kept in `c`, as the item must be noted and the styles popped before returning.
bool accent_button(const std::string& label, ImVec2 size = {0, 0}) {
  ImGui::PushStyleColor(ImGuiCol_Button, accent_colour());
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, accent_colour());
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, accent_colour());
  ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32_WHITE);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6);
  bool c = ImGui::Button(label.c_str(), size);
  note_last_item(ItemKind::Button, label);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(4);
  return c;
}

// Maps a stored address to its list label by exact comparison. An address that is not in the list
// is returned unchanged, so the closed combo shows the custom address itself.
std::string builtin_label_for(const std::string& server) {
  for (const auto& row : builtin_speedtest_servers())
    if (server == row.url) return row.label;
  return server;
}

bool is_builtin(const std::string& server) {
  for (const auto& row : builtin_speedtest_servers())
    if (server == row.url) return true;
  return false;
}

// A label and a narrow drag field for a count from 1 to `max` (kept in range as it is dragged
// or typed), on one line.
void count_field(const char* label_key, const char* id, const char* format, std::uint64_t& value,
                 std::uint64_t max) {
  // Lowers the label's baseline to that of the framed field that follows on the line.
  ImGui::AlignTextToFramePadding();
  text_item(tr(label_key));
  ImGui::SameLine();
  ImGui::SetNextItemWidth(60);
  ImGui::DragScalar(id, ImGuiDataType_U64, &value, 0.25f, nullptr, nullptr, format);
  // The drag itself has no limits, so the value is brought back into range here in each frame,
  // even when the field was not touched. For seconds, with a maximum of 20, a typed 45 becomes 20
  // and a 0 becomes 1; a stored value out of range is corrected the same way.
  value = std::clamp<std::uint64_t>(value, 1, max);
}

// Edits the settings in place through the view, but reports Start and Stop through the intent, so
// that no run starts while the page is drawing. The group makes the card's rows one item for the
// layout.
void settings_card(const SpeedtestView& view, bool running, SpeedtestIntent& intent) {
  SpeedtestPage& pg = view.page;
  SpeedtestSettings& s = view.settings;
  ImGui::BeginGroup();
  // The row's left edge is remembered for the later test of whether the check box still fits.
  const float row_x = ImGui::GetCursorPosX();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 4));
  // A run took its parameters when it started, so the options are locked while it is live.
  ImGui::BeginDisabled(running);
  // Server row.
  ImGui::AlignTextToFramePadding();
  text_item(tr("speedtest.server"));
  ImGui::SameLine();
  // Remembered so that the address field can be lined up under the combo.
  float combo_x = ImGui::GetCursorPosX();
  std::string closed = builtin_label_for(s.server);
  // 190 points, or as wide as the built-in server's label and the arrow, so it is not cut.
  float server_w = 190;
  for (const auto& row : builtin_speedtest_servers())
    server_w = std::max(server_w, ImGui::CalcTextSize(row.label).x + ImGui::GetFrameHeight() +
                                      ImGui::GetStyle().FramePadding.x * 2);
  ImGui::SetNextItemWidth(server_w);
  if (ImGui::BeginCombo("##st-server", closed.c_str())) {
    for (const auto& row : builtin_speedtest_servers()) {
      if (selectable(row.label, s.server == row.url)) {
        s.server = row.url;
        pg.custom_server = false;
      }
    }
    // Choosing the custom entry keeps the current address, so the text field opens with it as the
    // starting text. Choosing a built-in server above clears the flag again.
    if (selectable(tr("speedtest.custom_url"), pg.custom_server)) pg.custom_server = true;
    ImGui::EndCombo();
  }
  note_last_item(ItemKind::Other, closed);
  ImGui::SameLine();
  ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
  ImGui::SameLine();
  if (selectable("QUIC", s.transport == SpeedtestTransport::Quic)) s.transport = SpeedtestTransport::Quic;
  ImGui::SameLine();
  if (selectable("HTTPS", s.transport == SpeedtestTransport::Https)) s.transport = SpeedtestTransport::Https;
  // The second test covers a custom address that came with the settings: `custom_server` may still
  // be false then, yet the field has to be there for editing it.
  if (pg.custom_server || !is_builtin(s.server)) {
    // Under the server list, lined up with it.
    ImGui::SetCursorPosX(combo_x);
    ImGui::SetNextItemWidth(180);
    char buf[1024];
    // ImGui edits a fixed buffer, so the address is copied in for each frame and copied back when
    // the field reports a change. The buffer holds 1023 characters and the ending zero; a longer
    // address is cut in the field.
    std::snprintf(buf, sizeof buf, "%s", s.server.c_str());
    if (hinted_text_field("##st-url", "https://\u2026", buf, sizeof buf)) s.server = buf;
    note_last_item(ItemKind::TextField, "st-url");
  }
  // Options row.
  ImGui::Dummy(ImVec2(0, 4));
  // The stream count is offered for HTTPS alone; with QUIC the stored count stays as it was.
  if (s.transport == SpeedtestTransport::Https) {
    count_field("speedtest.streams", "##st-streams", "%llu", s.streams, 16);
    ImGui::SameLine();
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    ImGui::SameLine();
  }
  // The field's number with the language's word for seconds ("10 с" in Russian).
  const std::string secs_format = tr_fill("unit.seconds", "", {{"n", "%llu"}});
  count_field("speedtest.seconds", "##st-secs", secs_format.c_str(), s.secs, 20);
  std::string mc = tr("settings.multiconnect");
  // The check box goes to the next line when the row has no room left for it.
  float mc_w = ImGui::CalcTextSize(mc.c_str()).x + ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x + 16;
  // Moves up beside the seconds field first, because the cursor then tells how far the row already
  // reaches.
  ImGui::SameLine();
  // With the row starting at 12, the limit is 12 + 430 = 442: a check box needing 150 fits from
  // position 280 (430) but not from 300 (450).
  if (ImGui::GetCursorPosX() + mc_w <= row_x + kSettingsWidth) {
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    ImGui::SameLine();
  } else {
    // Undoes the `SameLine` above, so the check box starts a new line.
    ImGui::NewLine();
  }
  ImGui::Checkbox(mc.c_str(), &s.multiconnect);
  note_last_item(ItemKind::Checkbox, mc);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr("speedtest.mc_hint").c_str());
  // Links picker.
  if (s.multiconnect) speedtest_iface_picker(view.interfaces, pg.multiconnect_addresses);
  // The disabled part ends before the action row, otherwise Stop could not be pressed during a
  // run.
  ImGui::EndDisabled();
  // Action row.
  ImGui::Dummy(ImVec2(0, 6));
  if (running) {
    bool c = ImGui::Button(tr("speedtest.stop").c_str());
    note_last_item(ItemKind::Button, tr("speedtest.stop"));
    if (c) intent.stop = true;
  } else {
    if (accent_button(tr("speedtest.start"))) intent.start = true;
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr("speedtest.subtitle").c_str());
  }
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  weak_small(tr("speedtest.data_note"), false);
  ImGui::PopStyleVar();
  ImGui::EndGroup();
}

// Gives the text key of a phase that a live run passes through. Other phases give null, and the
// caller must test for it; the page then draws an empty line under the gauge.
const char* phase_key(SpeedtestPhase p) {
  switch (p) {
    case SpeedtestPhase::Connecting: return "speedtest.connecting";
    case SpeedtestPhase::Ping: return "speedtest.pinging";
    case SpeedtestPhase::Download: return "speedtest.downloading";
    case SpeedtestPhase::Upload: return "speedtest.uploading";
    default: return nullptr;
  }
}

void result_view(const SpeedtestResult& r, float w) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2));
  weak_small(fmt::format("{} \u00b7 {} \u00b7 {} s \u00b7 {}{}", r.server, transport_text(r), r.seconds,
                         format_short_local_time(static_cast<std::int64_t>(r.time_ms)),
                         r.my_address ? " \u00b7 IP " + *r.my_address : std::string()),
             true);
  // Both gauges share a scale chosen from the faster direction, so their readings can be compared
  // by eye. With 80 down and 20 up, the scale is picked for 80 and used for both.
  double scale = gauge_scale(std::max(r.download, r.upload), speed_unit());
  // Each gauge gets half the width less 24, held between 100 and 150: a width of 216 gives 84,
  // raised to 100, and a width of 400 gives 176, lowered to 150.
  float size = std::clamp(w / 2 - 24, 100.0f, 150.0f);
  if (ImGui::BeginTable("##st-result", 2, ImGuiTableFlags_SizingStretchSame, ImVec2(w, 0))) {
    for (int col = 0; col < 2; ++col) {
      ImGui::TableNextColumn();
      bool down = col == 0;
      centred_text(tr(down ? "speedtest.download" : "speedtest.upload"));
      centred_gauge(true, false, down ? r.download : r.upload, size, scale);
      centred_text(format_rate(down ? r.download : r.upload), text_styles().heading);
    }
    ImGui::EndTable();
  }
  if (r.ping) weak_small(fmt::format("{} {:.1f} ms", tr("speedtest.rtt"), *r.ping), true);
  if (r.client_location || r.server_location)
    weak_small(fmt::format("{} \u2192 {}", r.client_location.value_or("\u2014"), r.server_location.value_or(r.server)),
               true);
  for (const auto& l : r.links)
    weak_small(fmt::format("{}   \u2193 {}   \u2191 {}", l.label, format_rate(l.download), format_rate(l.upload)), true);
  ImGui::PopStyleVar();
}

// The portal's save dialog for an export; given up when the program closes.
Result<std::optional<std::string>> portal_export_dialog(bool html, std::shared_ptr<const std::atomic<bool>> stop) {
  dbus::DialogOptions options;
  options.cancel = std::move(stop);
  dbus::SaveDialog d;
  d.suggested_name = html ? "kavri-speedtest.html" : "kavri-speedtest.csv";
  d.filters = {html ? dbus::FileFilter{"HTML", {"html"}} : dbus::FileFilter{"CSV", {"csv"}}};
  auto chosen = dbus::choose_save_path(d, options);
  if (!chosen) return std::unexpected(chosen.error());
  if (!*chosen) return std::optional<std::string>();
  return std::optional<std::string>((*chosen)->string());
}

// The dialog and the write run off the GUI thread (the dialog may stay open for minutes); the
// outcome comes back as the flash message.
void do_export(SpeedtestContext& c, bool html) {
  SpeedtestPage& pg = c.page;
  // One export at a time. The flag is set below before the work is queued and cleared when its
  // outcome arrives, after an error or a cancel too.
  if (pg.export_running) return;
  std::vector<SpeedtestResult> runs;
  {
    std::lock_guard lk(pg.history->m);
    // The worker gets its own copy, so the lock is held just for the copying and runs added while
    // the dialog is open do not appear in the export. The page's filter is not applied: the whole
    // history is written.
    runs = pg.history->runs;
  }
  if (runs.empty()) return;
  pg.export_running = true;
  // A dialog set on the page takes the place of the portal's, and a path set on the page skips the
  // dialog altogether.
  std::function<Result<std::optional<std::string>>(bool)> dialog = pg.export_dialog;
  if (!dialog) dialog = [stop = c.work.stopping()](bool html) { return portal_export_dialog(html, stop); };
  // The first function does the slow part from its own copies. The second changes page state
  // without a lock and holds references to the page and the flash slot themselves, not to the
  // context `c`, which may be gone by then; both must outlive the work.
  c.work.run(
      [runs, html, dialog, path = pg.export_path_override]() mutable -> std::optional<std::string> {
        if (!path) {
          auto chosen = dialog(html);
          if (!chosen) return chosen.error().message;
          if (!*chosen) return std::nullopt;  // cancelled
          path = std::move(*chosen);
        }
        return export_history_to(runs, html, *path);
      },
      [&page = pg, &slot = c.flash](std::optional<std::string> flash) {
        page.export_running = false;
        if (flash) set_flash(slot, std::move(*flash), FlashClock::now());
      });
}

// Draws from the caller's copy of the history, while the filter, order and selection are kept in
// the page. Exports go out through the intent.
void history_card(const SpeedtestView& view, const std::vector<SpeedtestResult>& runs, bool result_shown, float inner_w,
                  SpeedtestIntent& intent) {
  SpeedtestPage& pg = view.page;
  const auto& st = text_styles();
  const float x0 = ImGui::GetCursorPosX();
  ImGui::AlignTextToFramePadding();
  if (st.heading) ImGui::PushFont(st.heading);
  text_item(tr("speedtest.history"), ItemKind::Heading);
  if (st.heading) ImGui::PopFont();
  // Export buttons from the right edge.
  std::string html_l = tr("speedtest.export_html"), csv_l = tr("speedtest.export");
  float pad = ImGui::GetStyle().FramePadding.x * 2, sp = ImGui::GetStyle().ItemSpacing.x;
  float wh = ImGui::CalcTextSize(html_l.c_str()).x + pad, wc = ImGui::CalcTextSize(csv_l.c_str()).x + pad;
  // Places the two buttons against the right edge: with x0 12, inner width 600, button widths 90
  // and 80 and spacing 8, they start at 12 + 600 - 90 - 80 - 8 - 12 = 422.
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), x0 + inner_w - wh - wc - sp - 12));
  const bool can_export = !runs.empty() && !pg.export_running;
  ImGui::BeginDisabled(!can_export);
  // Without runs the buttons say why they do nothing.
  const std::string why = runs.empty() ? tr("speedtest.export_none") : std::string();
  bool csv = ImGui::Button(csv_l.c_str());
  note_last_item(ItemKind::Button, csv_l, can_export);
  if (!why.empty()) hover_line(why);
  ImGui::SameLine();
  bool html = ImGui::Button(html_l.c_str());
  note_last_item(ItemKind::Button, html_l, can_export);
  if (!why.empty()) hover_line(why);
  ImGui::EndDisabled();
  if (csv && can_export) intent.export_html = false;
  if (html && can_export) intent.export_html = true;
  ImGui::Dummy(ImVec2(0, 4));
  if (runs.empty()) {
    text_item(tr("speedtest.history_empty"));
    // Returns before the child window and its style are opened, so there is nothing to close here.
    return;
  }
  ImGui::SetNextItemWidth(180);
  char buf[256];
  std::snprintf(buf, sizeof buf, "%s", pg.filter.c_str());
  if (hinted_text_field("##st-filter", tr("speedtest.filter").c_str(), buf, sizeof buf)) pg.filter = buf;
  note_last_item(ItemKind::TextField, "st-filter");
  ImGui::SameLine();
  // The two options exclude each other, and clicking the chosen one turns the filter off: 1 goes
  // back to 0, while a click on HTTPS takes 1 to 2.
  if (selectable("QUIC##tf", pg.transport_filter == 1)) pg.transport_filter = pg.transport_filter == 1 ? 0 : 1;
  ImGui::SameLine();
  if (selectable("HTTPS##tf", pg.transport_filter == 2)) pg.transport_filter = pg.transport_filter == 2 ? 0 : 2;
  ImGui::Dummy(ImVec2(0, 2));
  // The rows are indices into `runs`, in the order to be listed. Selection stores such an index
  // and not a row position, so it stays on its run when the filter or the order changes.
  auto rows = listed_runs(runs, pg);
  // Leaves 30 points below the list and never goes under 40: 300 available gives 270, and 50 gives
  // 40.
  float h = std::max(ImGui::GetContentRegionAvail().y - 30, 40.0f);
  std::optional<std::uint8_t> clicked_col;
  ImGui::BeginChild("##st-history", ImVec2(0, h), false);
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(9, 3));
  if (ImGui::BeginTable("##st-runs", 6, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) {
    for (int i = 0; i < 6; ++i) ImGui::TableSetupColumn(nullptr, ImGuiTableColumnFlags_WidthFixed, 0);
    ImGui::TableNextRow();
    const std::string titles[5] = {tr("speedtest.when"), tr("speedtest.transport"), "\u2193 " + tr("speedtest.download"),
                                   "\u2191 " + tr("speedtest.upload"), tr("speedtest.rtt")};
    // The first five columns can be sorted by. The IP column has a plain title, added after the
    // loop.
    for (std::uint8_t c = 0; c < 5; ++c) {
      ImGui::TableNextColumn();
      std::string t = sortable_title(titles[c], c, pg);
      // The part after `##` is not drawn but belongs to the widget's ID, which keeps the titles
      // apart from each other and from the rows.
      if (selectable(t + "##h" + std::to_string(c), pg.sort_column == c)) clicked_col = c;
    }
    ImGui::TableNextColumn();
    text_item("IP");
    for (std::size_t idx : rows) {
      const SpeedtestResult& r = runs[idx];
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      // Without a selection, run 0 is marked while the result card has a run to show, because that
      // is the run `shown_run` falls back to.
      bool sel = pg.selected_run ? *pg.selected_run == idx : (idx == 0 && result_shown);
      std::string when = format_short_local_time(static_cast<std::int64_t>(r.time_ms));
      // The index in the hidden part of the label keeps the IDs distinct when two runs have the
      // same displayed time.
      if (selectable(when + "##run" + std::to_string(idx), sel)) pg.selected_run = idx;
      ImGui::TableNextColumn();
      std::string links;
      if (r.multiconnect && !r.links.empty()) {
        // Joins the labels with a plus, so links eth0 and wlan0 become " (eth0+wlan0)" after the
        // transport.
        for (std::size_t i = 0; i < r.links.size(); ++i) links += (i ? "+" : "") + r.links[i].label;
        links = " (" + links + ")";
      }
      const std::string secs = std::to_string(r.seconds);
      text_item(fmt::format("{}{} \u00b7 {}", transport_text(r), links, tr_fill("unit.seconds", "", {{"n", secs}})));
      ImGui::TableNextColumn();
      text_item(format_rate(r.download));
      ImGui::TableNextColumn();
      text_item(format_rate(r.upload));
      ImGui::TableNextColumn();
      text_item(r.ping ? fmt::format("{:.0f} ms", *r.ping) : std::string());
      ImGui::TableNextColumn();
      text_item(r.my_address.value_or(""));
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  // ImGui requires `EndChild` whatever `BeginChild` returned, unlike `EndTable`, which is called
  // just when the table was opened.
  ImGui::EndChild();
  // Applied after the table because the rows were ordered before it was drawn; changing the order
  // inside the heading loop could give later titles the new order above rows in the old one.
  if (clicked_col) sort_click(pg, *clicked_col);
}

}  // namespace

// The tests go from strongest to weakest. A selection beyond the end is ignored and not treated as
// an error: with 5 runs and 7 selected, the answer is run 0 after a finished run and none in
// another idle phase. A returned index is below `runs`, so the caller may use it directly.
std::optional<std::size_t> shown_run(const SpeedtestPage& page, SpeedtestPhase phase, std::size_t runs) {
  if (agent::phase_running(phase)) return std::nullopt;
  if (page.selected_run && *page.selected_run < runs) return page.selected_run;
  if (phase == SpeedtestPhase::Done && runs > 0) return 0;
  return std::nullopt;
}

// Copies what the run needs out of the settings, so later edits do not reach a run already
// started. Callers check that no run is live; this function does not.
void start_speedtest(SpeedtestContext& c) {
  SpeedtestPage& pg = c.page;
  const SpeedtestSettings& s = c.settings;
  // An old selection would otherwise come before run 0 in `shown_run` and hide the new result once
  // it is done.
  pg.selected_run.reset();
  agent::SpeedtestParams p;
  p.server = std::string(runtime::trim(s.server));
  p.https = s.transport == SpeedtestTransport::Https;
  p.streams = s.streams;
  p.seconds = s.secs;
  p.multiconnect = s.multiconnect;
  if (s.multiconnect) {
    for (const auto& a : pg.multiconnect_addresses) {
      boost::system::error_code ec;
      auto addr = boost::asio::ip::make_address(a, ec);
      // An address that does not parse is skipped without a message, and the run goes on with the
      // remaining ones.
      if (!ec) p.local_addresses.push_back(addr);
    }
  }
  // The task outlives this call and the context, so its callback holds a copy of the handle and
  // not a reference to `c`.
  auto repaint = c.repaint;
  agent::SpeedtestOptions opts;
  if (pg.address_echo_url) opts.address_echo_url = *pg.address_echo_url;
  pg.task = runtime::spawn(c.executor,
                           agent::server_speedtest_task(std::move(p), pg.live, pg.cancel, pg.history,
                                                        [repaint] { repaint.request_repaint(); }, std::move(opts)));
}

// Sets a flag and returns at once. The page goes on showing the run as live until the phase in the
// live record changes.
void stop_speedtest(SpeedtestPage& page) { page.cancel->store(true); }

// The phase is read afresh for Start, since it may have changed after the page was drawn. Stop is
// handled first, and an export is independent of both.
void apply_speedtest_intent(SpeedtestContext& c, const SpeedtestIntent& intent) {
  if (intent.stop) stop_speedtest(c.page);
  if (intent.start && !agent::phase_running(c.page.live->snapshot().phase)) start_speedtest(c);
  if (intent.export_html) do_export(c, *intent.export_html);
}

void reset_speedtest_page(SpeedtestPage& page) {
  // The flag must be raised before the assignment, while the page still holds the one given to the
  // old run.
  page.cancel->store(true);
  // Assigning in place keeps the page at the same address, which the view, the context and a
  // pending export refer to.
  page = SpeedtestPage{};
}

// Replaces an existing file. Success and failure both come back as text to show, so a caller
// cannot tell them apart except by the wording.
std::string export_history_to(const std::vector<SpeedtestResult>& runs, bool html, const std::string& path) {
  std::string body = html ? history_html(runs, runtime::unix_millis()) : history_csv(runs);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return std::strerror(errno);
  f.write(body.data(), static_cast<std::streamsize>(body.size()));
  // Written data may still sit in the stream's buffer, so a full disk can show up as late as the
  // close. The stream is therefore tested again after it.
  f.close();
  if (!f) return std::strerror(errno);
  return tr("speedtest.exported");
}

SpeedtestIntent speedtest_page(const SpeedtestView& view) {
  SpeedtestPage& pg = view.page;
  SpeedtestIntent intent;
  // Preparation: the copies of the shared records.
  agent::SpeedLiveValues live = pg.live->snapshot();
  bool running = agent::phase_running(live.phase);
  intent.repaint_soon = running;
  // The handle is dropped once the task has really finished. The phase alone is not enough, as a
  // task just spawned may not have changed it yet.
  if (!running && pg.task && pg.task->is_finished()) pg.task.reset();
  std::vector<SpeedtestResult> runs;
  {
    std::lock_guard lk(pg.history->m);
    runs = pg.history->runs;
  }
  // Computed from the size of the same copy that the result card later indexes, so the index stays
  // valid even if the shared history changes during the frame.
  auto shown = shown_run(pg, live.phase, runs.size());

  ImGui::BeginChild("##speedtest_scroll", ImVec2(0, 0), false, 0);
  if (underline_tab(accent_colour(), pg.tab == 0, tr("speedtest.tab_network"))) pg.tab = 0;
  ImGui::SameLine(0, 22);
  if (underline_tab(accent_colour(), pg.tab == 1, tr("speedtest.tab_hardware"))) pg.tab = 1;
  ImGui::Dummy(ImVec2(0, 6));
  ImGui::Separator();
  if (pg.tab == 1) {
    ImGui::Dummy(ImVec2(0, 8));
    framed_box(card_style(), [&] {
      if (view.hardware) intent.hardware = hardware_tab(*view.hardware);
    });
    // The early return has to close the scroll child itself. `repaint_soon` is already set, so a
    // network run keeps its frames coming on this tab too.
    ImGui::EndChild();
    return intent;
  }
  float avail = ImGui::GetContentRegionAvail().x;
  // 430 of content and two margins of 12 make 454, or less when the window is narrower: with 400
  // available the card is 400 wide.
  window::Rect left = framed_box(card_style(std::min(kSettingsWidth + 24, avail)), [&] {
    ImVec2 start = ImGui::GetCursorPos();
    settings_card(view, running, intent);
    float used = ImGui::GetCursorPos().y - start.y;
    // Pads short content to 208 points, so the settings and result cards have the same height
    // unless one grows past that: 150 used adds 58.
    if (used < 208) ImGui::Dummy(ImVec2(0, 208 - used));
  });
  bool card = running || (live.phase == SpeedtestPhase::Error && live.error) || shown;
  if (card) {
    ImVec2 after = ImGui::GetCursorPos();
    // The result card goes beside the settings card, 6 points from its right edge and level with
    // its top. Screen coordinates are needed because the rectangle of the first card is in them.
    ImGui::SetCursorScreenPos(ImVec2(left.max.x + 6, left.min.y));
    float w = ImGui::GetContentRegionAvail().x;
    // At 500 free the card is 440 wide; at 200 it keeps its minimum of 240.
    float cw = std::max(w - 60, 240.0f);
    window::Rect right = framed_box(card_style(cw), [&] {
      ImVec2 start = ImGui::GetCursorPos();
      float inner = cw - 24;
      if (running) {
        centred_gauge(false, true, live.live_rate, 240, gauge_scale(live.live_rate, speed_unit()));
        const char* k = phase_key(live.phase);
        centred_text(k ? tr(k) : std::string());
      } else if (live.phase == SpeedtestPhase::Error && live.error) {
        ImGui::PushStyleColor(ImGuiCol_Text, kFailColour);
        // The wrap position makes a long error message break inside the card; plain text would run
        // past its edge.
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner);
        std::string t = tr_fill("speedtest.failed", "Speed test failed: {err}", {{"err", *live.error}});
        ImGui::TextUnformatted(t.c_str());
        note_last_item(ItemKind::Text, t);
        ImGui::PopTextWrapPos();
        ImGui::PopStyleColor();
      } else if (shown) {
        result_view(runs[*shown], inner);
      }
      float used = ImGui::GetCursorPos().y - start.y;
      if (used < 208) ImGui::Dummy(ImVec2(inner, 208 - used));
    });
    ImGui::SetCursorPos(after);
    // The history starts under the taller card: with bottoms at 250 and 300 and a spacing of 4, at
    // 304.
    ImGui::SetCursorScreenPos(ImVec2(left.min.x, std::max(left.max.y, right.max.y) + ImGui::GetStyle().ItemSpacing.y));
    // ImGui expects an item after a cursor move that extends the window's content, and an empty
    // one meets that.
    ImGui::Dummy(ImVec2(0, 0));
  }
  ImGui::Dummy(ImVec2(0, 8));
  float hist_w = ImGui::GetContentRegionAvail().x;
  framed_box(card_style(hist_w), [&] { history_card(view, runs, shown.has_value(), hist_w - 24, intent); });
  ImGui::EndChild();
  return intent;
}

}  // namespace kavri::gui
