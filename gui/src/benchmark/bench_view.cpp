/*
 * Draws the hardware tab from a view and gathers the user's clicks in an intent, so drawing itself
 * changes no benchmark state. apply_bench_intent carries the intent out: it stores the chosen
 * order and, when no run is alive, spawns the benchmark task. The task shares stage, result and
 * cancel flag with the window through the handles; bench_pickup empties the result slot into the
 * report or the error. A report is turned into rows first, and the fastest measured rate then sets
 * the scale of their bars.
 */
#include "benchmark/bench_view.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include <kavri/agent/diagnostics.hpp>
#include <kavri/core/userdirs.hpp>

#include "kavri/window/record.hpp"
#include "format/format.hpp"
#include "kit/setting_widgets.hpp"
#include "kit/common_widgets.hpp"
#include "kit/compact_widgets.hpp"
#include "kit/text.hpp"
#include "kit/theme.hpp"
#include "kit/widgets.hpp"

namespace kavri::gui {

namespace {

constexpr float kRowText = 11;
constexpr float kNameWidth = 210;
constexpr float kNameHeight = 14;
constexpr float kBarHeight = 8;
constexpr float kSortWidth = 150;

std::string joined(const char* a, const char* b) { return fmt::format("{} · {}", tr(a), tr(b)); }

std::string with_iops(double bps, double iops) { return fmt::format("{} ({:.0f} IOPS)", format_rate(bps), iops); }

// The smallest of the values that are numbers (NaN when none is).
double min_of(std::initializer_list<double> vs) {
  // Starting from NaN lets the first number replace it: NaN, 500, 300 gives 500, then 300. One
  // missing measurement therefore does not void a ceiling.
  double out = std::nan("");
  for (double v : vs)
    if (!std::isnan(v) && (std::isnan(out) || v < out)) out = v;
  return out;
}

// A colour with all four channels scaled and rounded.
ImU32 scaled(ImU32 c, float f) {
  // Nothing clamps here, so f must lie between 0 and 1: a channel above 255 would spill into its
  // neighbour's bits. At 0.9 a channel of 200 becomes 180.
  auto ch = [&](int shift) {
    return static_cast<ImU32>(std::lround(static_cast<float>((c >> shift) & 0xff) * f)) << shift;
  };
  return ch(IM_COL32_R_SHIFT) | ch(IM_COL32_G_SHIFT) | ch(IM_COL32_B_SHIFT) | ch(IM_COL32_A_SHIFT);
}

// Text drawn through the draw list takes no space in the layout, so the Dummy reserves it and
// serves as the item that is recorded. The width does not clip the text.
void row_text(std::string_view text, ImU32 colour, float width, float height) {
  ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(width, height));
  ImGui::GetWindowDrawList()->AddText(ImGui::GetFont(), kRowText, ImVec2(pos.x, pos.y + (height - kRowText) / 2),
                                      colour, text.data(), text.data() + text.size());
  window::note_last_item(window::ItemKind::Text, text);
}

void bench_row(const BenchRow& row, double scale) {
  row_text(row.name, muted_colour(), kNameWidth, kNameHeight);
  hover_text(tr(row.tip_key));
  ImGui::SameLine();
  // Keeps 160 points for the value at the right: 600 left gives a bar of 440, while 200 left gives
  // the minimum of 60.
  const float bar_w = std::max(ImGui::GetContentRegionAvail().x - 160.0f, 60.0f);
  ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(bar_w, kNameHeight));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float top = pos.y + (kNameHeight - kBarHeight) / 2;
  dl->AddRectFilled(ImVec2(pos.x, top), ImVec2(pos.x + bar_w, top + kBarHeight), ImGui::GetColorU32(ImGuiCol_FrameBg),
                    4);
  // The scale is at least 1, so the division is defined. NaN is caught before the clamp, which
  // would let it through; such a row shows an empty track.
  double frac = row.bar / scale;
  frac = std::isnan(frac) ? 0 : std::clamp(frac, 0.0, 1.0);
  if (frac > 0) {
    // The ceiling rows: the accent at 45 % (premultiplied, that is the accent's own colour
    // with 45 % coverage; ImGui blends straight alpha).
    const ImU32 fill = row.ceiling ? (accent_colour() & ~IM_COL32_A_MASK) | (static_cast<ImU32>(std::lround(0.45 * 255))
                                                                              << IM_COL32_A_SHIFT)
                                   : accent_colour();
    dl->AddRectFilled(ImVec2(pos.x, top), ImVec2(pos.x + static_cast<float>(bar_w * frac), top + kBarHeight), fill, 4);
  }
  ImGui::SameLine();
  const float value_w = ImGui::GetFont()->CalcTextSizeA(kRowText, FLT_MAX, 0, row.value.c_str()).x;
  row_text(row.value, text_colour(), value_w, kNameHeight);
}

void bench_sort_picker(const BenchView& view, const agent::BenchReport& r, BenchIntent& intent) {
  const std::string when = format_short_local_time(static_cast<std::int64_t>(r.when_ms));
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float when_w = ImGui::CalcTextSize(when.c_str()).x;
  // 150 points, or wider when a language's longest order name would be cut.
  float sort_w = kSortWidth;
  for (std::uint8_t s = 0; s < 3; ++s)
    sort_w = std::max(sort_w, ImGui::CalcTextSize(tr(bench_sort_key(s)).c_str()).x + ImGui::GetFrameHeight() +
                                  ImGui::GetStyle().FramePadding.x * 2);
  // At the title line's right end; on a line of its own when the line has no room left (a
  // narrow panel, a long stage text while a run goes on), and never past the panel's edge.
  const float right = ImGui::GetContentRegionMax().x;
  ImGui::SameLine();
  // SameLine comes first so that the cursor tells where the date would start. With a right edge of
  // 600, a date of 100, spacing of 8 and a picker of 150, the pair needs a start at 342 or further
  // left to stay on this line.
  if (ImGui::GetCursorPosX() + sort_w + spacing + when_w > right) ImGui::NewLine();
  sort_w = std::max(60.0f, std::min(sort_w, right - ImGui::GetCursorPosX() - spacing - when_w));
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - sort_w - spacing - when_w));
  ImGui::AlignTextToFramePadding();
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  ImGui::TextUnformatted(when.c_str());
  ImGui::PopStyleColor();
  window::note_last_item(window::ItemKind::Text, when);
  ImGui::SameLine();
  // A choice goes into the intent alone; this label follows once the intent is applied, while the
  // rows below use the new order at once.
  setting_combo("bench_sort", tr(bench_sort_key(view.sort)), sort_w, [&] {
    for (std::uint8_t s = 0; s < 3; ++s)
      if (setting_selectable(tr(bench_sort_key(s)), view.sort == s, fmt::format("bench_sort_{}", s)))
        intent.sort = s;
  });
}

void bench_panel(const BenchView& view, BenchIntent& intent) {
  const bool running = view.running;
  ImGui::AlignTextToFramePadding();
  const std::string title = tr("bench.title");
  ImGui::TextUnformatted(title.c_str());
  window::note_last_item(window::ItemKind::Heading, title);
  ImGui::SameLine();
  ImGui::PushStyleColor(ImGuiCol_Button, accent_colour());
  // Scaling dims alpha along with the colour, so the mask makes it opaque again.
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, scaled(accent_colour(), 0.9f) | IM_COL32_A_MASK);
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, scaled(accent_colour(), 0.8f) | IM_COL32_A_MASK);
  ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32_WHITE);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6);
  const bool clicked = button(tr("bench.run"), "bench_run", !running);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(4);
  if (clicked && !running) intent.start = true;
  const std::string& stage = view.stage;
  if (running && !stage.empty()) {  // empty only until the task has set its first stage
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    const std::string text = tr("bench.stage." + stage);
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopStyleColor();
    window::note_last_item(window::ItemKind::Text, text);
  }
  if (view.report) bench_sort_picker(view, *view.report, intent);
}

}  // namespace

// These numbers are also what the picker's loops count through and bench_result_rows branches on,
// so a new order must be added in all of them.
const char* bench_sort_key(std::uint8_t sort) {
  switch (sort) {
    case 1: return "bench.sort.speed";
    case 2: return "bench.sort.name";
    default: return "bench.sort.default";
  }
}

std::vector<BenchRow> bench_result_rows(const agent::BenchReport& r, std::uint8_t sort) {
  // A transfer runs no faster than its slowest step; sending reads the disk, receiving writes it.
  // With read 3000, write 900, hash 2000 and cipher 1500, sending is capped at 1500 and receiving
  // at 900.
  const double send = min_of({r.disk.read_bps, r.hash_bps, r.crypto_bps});
  const double receive = min_of({r.disk.write_bps, r.hash_bps, r.crypto_bps});
  std::vector<BenchRow> rows = {
      {joined("bench.disk_seq", "bench.write"), format_rate(r.disk.write_bps), "bench.tip.seq_write", r.disk.write_bps,
       false},
      {joined("bench.disk_seq", "bench.read"), format_rate(r.disk.read_bps), "bench.tip.seq_read", r.disk.read_bps, false},
      {joined("bench.disk_rand", "bench.read"), with_iops(r.disk.rand_read_bps, r.disk.rand_read_iops),
       "bench.tip.rand_read", r.disk.rand_read_bps, false},
      {joined("bench.disk_rand", "bench.write"), with_iops(r.disk.rand_write_bps, r.disk.rand_write_iops),
       "bench.tip.rand_write", r.disk.rand_write_bps, false},
      {"BLAKE3", format_rate(r.hash_bps), "bench.tip.hash", r.hash_bps, false},
      {tr("bench.crypto_row"), format_rate(r.crypto_bps), "bench.tip.crypto", r.crypto_bps, false},
      {tr("bench.send_ceiling"), "≈ " + format_rate(send), "bench.tip.send_ceiling", send, true},
      {tr("bench.recv_ceiling"), "≈ " + format_rate(receive), "bench.tip.recv_ceiling", receive, true},
  };
  if (sort == 1) {
    // Rows whose value is a number are ordered among their own places; the others stay put.
    std::vector<std::size_t> slots;
    std::vector<BenchRow> numbered;
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (!std::isnan(rows[i].bar)) {
        slots.push_back(i);
        numbered.push_back(rows[i]);
      }
    // NaN must not get here: it compares false with every number, which breaks the ordering
    // std::stable_sort relies on.
    std::stable_sort(numbered.begin(), numbered.end(), [](const BenchRow& a, const BenchRow& b) { return a.bar > b.bar; });
    // Bars of 5, NaN, 9 give slots 0 and 2 and the sorted values 9, 5, so the result is 9, NaN, 5.
    for (std::size_t k = 0; k < slots.size(); ++k) rows[slots[k]] = std::move(numbered[k]);
  } else if (sort == 2) {
    std::stable_sort(rows.begin(), rows.end(), [](const BenchRow& a, const BenchRow& b) { return a.name < b.name; });
  }
  return rows;
}

// Ceilings can be left out because each is the minimum of measured rates and never exceeds the
// largest. Starting at 1 keeps the scale usable when nothing was measured. With a top rate of
// 4000, a row of 1000 fills a quarter.
double bench_bar_scale(const std::vector<BenchRow>& rows) {
  double scale = 1.0;
  for (const auto& r : rows)
    if (!r.ceiling && !std::isnan(r.bar)) scale = std::max(scale, r.bar);
  return scale;
}

std::optional<std::string> bench_droop_text(const agent::DiskBench& d) {
  // Written as a negation so that NaN ends here too, as in the threshold test below.
  if (!(d.write_head_bps > 0)) return std::nullopt;
  // A head of 1000 and a tail of 600 give 0.4, shown as 40; a tail faster than the head counts as
  // no droop.
  const double droop = std::max(1 - d.write_tail_bps / d.write_head_bps, 0.0);
  if (!(droop > 0.3)) return std::nullopt;
  const long pct = std::lround(droop * 100);
  return tr_fill("bench.droop", "", {{"pct", std::to_string(pct)}});
}

void bench_pickup(agent::BenchResultSlot& slot, std::optional<agent::BenchReport>& report,
                  std::optional<std::string>& error) {
  std::lock_guard lk(slot.m);
  if (!slot.value) return;
  agent::BenchOutcome out = std::move(*slot.value);
  // Moving from the value leaves the optional engaged, so without this reset the next frame would
  // take the emptied outcome again.
  slot.value.reset();
  if (auto* text = std::get_if<std::string>(&out)) {
    // A failed run leaves the previous report in place.
    error = std::move(*text);
    return;
  }
  report = std::move(std::get<agent::BenchReport>(out));
  agent::publish_bench_cipher_rates(*report);
  agent::diag::set_hw_ceilings(agent::diag::hw_ceilings_from(*report));
  error.reset();
}

// Not a pure query: it drops the handle of a finished task. The starting flag covers the time in
// which the folder is still being looked up and no task exists yet.
bool bench_running(BenchGroup& bench) {
  if (bench.starting) return true;
  if (!bench.task) return false;
  if (bench.task->is_finished()) {
    bench.task.reset();
    return false;
  }
  return true;
}

std::string bench_stage(const BenchGroup& bench) {
  std::lock_guard lk(bench.handles.stage->m);
  return std::string(bench.handles.stage->stage);
}

namespace {

void spawn_benchmark(BenchGroup& bench, const runtime::Executor& executor, std::filesystem::path folder,
                     window::RepaintHandle repaint) {
  bench.task = runtime::spawn(executor, agent::hardware_benchmark_task(std::move(folder), bench.handles,
                                                                      [repaint] { repaint.request_repaint(); }));
}

}  // namespace

void start_benchmark(BenchContext& c) {
  BenchGroup& bench = c.bench;
  bench.error.reset();
  // The flag lives on between runs, so one left set would carry over into this run.
  bench.handles.cancel->store(false);
  if (!c.out_dir.empty()) {
    spawn_benchmark(bench, c.executor, std::filesystem::path(c.out_dir), c.repaint);
    return;
  }
  // The default download folder is made when missing: found off the GUI thread, the run
  // counting as alive meanwhile.
  bench.starting = true;
  // The callback runs after this function has returned, so it copies the executor and the repaint
  // handle instead of referring to c. The benchmark state is held by reference and must outlive
  // the pending work.
  c.work.run([] { return std::filesystem::path(core::default_download_dir()); },
             [&bench, executor = c.executor, repaint = c.repaint](std::filesystem::path folder) {
               bench.starting = false;
               spawn_benchmark(bench, executor, std::move(folder), repaint);
             });
}

void apply_bench_intent(BenchContext& c, const BenchIntent& intent) {
  if (intent.sort) c.bench.sort = *intent.sort;
  // A start is ignored while a run is alive or starting, so there is one task at a time.
  if (intent.start && !bench_running(c.bench)) start_benchmark(c);
}

BenchIntent hardware_tab(const BenchView& view) {
  BenchIntent intent;
  // The stage text, and at the end the result, show up without input.
  intent.repaint_soon = view.running;
  // Must come first: the error line and the row order below depend on the intent it fills.
  bench_panel(view, intent);
  if (view.error && !intent.start) text_line(*view.error, error_u32());  // a new run clears it
  if (const auto& r = view.report) {
    // An order chosen in this frame already orders its rows.
    const auto rows = bench_result_rows(*r, intent.sort.value_or(view.sort));
    const double scale = bench_bar_scale(rows);
    const float row_h = kNameHeight + ImGui::GetStyle().ItemSpacing.y;
    // Leaves 90 points for the lines under the list, but allows it at least 150. With spacing of
    // 4, eight rows want 8 × 18 = 144 and fit; when they want more than the limit, the child
    // scrolls.
    const float max_h = std::max(ImGui::GetContentRegionAvail().y - 90.0f, 150.0f);
    const float want = row_h * static_cast<float>(rows.size());
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::BeginChild("##bench_rows", ImVec2(0, std::min(want, max_h)), false);
    for (const auto& row : rows) bench_row(row, scale);
    ImGui::EndChild();
    ImGui::PopStyleVar();
    if (auto droop = bench_droop_text(r->disk)) coloured_line(*droop, 200, 90, 90);
  }
  secondary_line(tr("bench.hint"));
  return intent;
}

}  // namespace kavri::gui
