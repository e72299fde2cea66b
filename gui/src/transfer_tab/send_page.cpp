#include "transfer_tab/send_page.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include <kavri/signal/service_hosts.hpp>

#include "format/format.hpp"
#include "settings_tab/option_controls.hpp"
#include "shell/notices.hpp"
#include "transfer_tab/send_items.hpp"
#include "transfer_tab/transfer_rules.hpp"
#include "kavri/window/peer_text.hpp"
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

using namespace transfer_parts;

namespace {

std::optional<std::string> limit_text(App& app) {
  std::optional<std::string> plan;
  {
    std::lock_guard lk(app.shared.sign_in->m);
    if (app.shared.sign_in->value.account_id) plan = app.shared.sign_in->value.plan;
  }
  auto value = plan_limit_value(signal::current_plan_limit(), plan);
  if (!value) return std::nullopt;
  return tr_fill("host.max_file_size", "Max file size: {limit}", {{"limit", *value}});
}

// ---- Host file list -------------------------------------------------------------------------

struct HostListResult {
  bool add_files = false;
  bool add_folder = false;
  bool clear = false;
  std::optional<std::uint64_t> remove_id;
};

// The compression switch on the row of the list's buttons, centred on their height.
void compress_beside(App& app, bool busy, float row_top) {
  ImGui::SameLine(0, 24);
  ImGui::SetCursorScreenPos(
      ImVec2(ImGui::GetCursorScreenPos().x, row_top + std::max(0.0f, (kMinWidgetHeight - ImGui::GetFrameHeight()) / 2)));
  compress_toggle(app, busy);
}

HostListResult host_file_list(App& app, const std::vector<agent::CatalogDisplay>& rows, float form_width,
                              const std::optional<std::string>& limit_text, float list_height, bool busy) {
  HostListResult res;
  const bool dialog = dialog_open(app);
  if (rows.empty()) {
    ImVec2 size(std::max(form_width, 360.0f), 150);
    ImVec2 p = ImGui::GetCursorScreenPos();
    bool clicked = ImGui::InvisibleButton("##drop_zone", size);
    std::string hint = tr("host.drop_hint");
    std::string add = tr("host.add_files");
    window::note_last_item(window::ItemKind::Button, add, !dialog);
    bool hovered = ImGui::IsItemHovered();
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (clicked && !dialog) res.add_files = true;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImU32 border = ImGui::GetColorU32(hovered ? ImGuiCol_ButtonHovered : ImGuiCol_Border);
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
    window::note_last_item(window::ItemKind::Text, hint);
    const float top = ImGui::GetCursorScreenPos().y;
    if (button(tr("host.add_folder"), "add_folder", !dialog)) res.add_folder = true;
    compress_beside(app, busy, top);
  } else {
    const float top = ImGui::GetCursorScreenPos().y;
    if (button(tr("host.add_files"), "add_files", !dialog)) res.add_files = true;
    ImGui::SameLine();
    if (button(tr("host.add_folder"), "add_folder", !dialog)) res.add_folder = true;
    std::string n = std::to_string(rows.size());
    text_beside(tr_fill("host.file_count", "{n} file(s)", {{"n", n}}), ImGui::GetColorU32(ImGuiCol_TextDisabled));
    ImGui::SameLine(0, 24);
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, top));
    if (button(tr("common.clear"), "clear_list")) res.clear = true;
    compress_beside(app, busy, top);
  }
  if (limit_text) secondary_line(*limit_text);

  // Files the hashing job could not read: a failed row each, until the list is cleared.
  std::vector<std::string> failures = agent::live_catalog_failures(*app.transfer.live_catalog);
  for (std::size_t i = pages(app).failures_cleared; i < failures.size(); ++i)
    coloured_label(kErrorText, tr_fill("host.hash_failed", "\u2717 not sent: {error}", {{"error", failures[i]}}));

  if (rows.empty()) return res;
  const ImGuiStyle& st = ImGui::GetStyle();
  const float row_h = 36 + st.ItemSpacing.y;
  float h = std::min(row_h * static_cast<float>(rows.size()), list_height);
  ImGui::BeginChild("##send_rows", ImVec2(0, h), false, 0);
  ImGuiListClipper clip;
  clip.Begin(static_cast<int>(rows.size()), row_h);
  while (clip.Step()) {
    for (int i = clip.DisplayStart; i < clip.DisplayEnd; ++i) {
      const auto& r = rows[static_cast<std::size_t>(i)];
      ImGui::PushID(static_cast<int>(r.id));
      RowCursor row(36);
      ImGui::SetCursorScreenPos(row.start);
      if (ImGui::Button("\u00D7##rm", ImVec2(36, 36))) res.remove_id = r.id;
      window::note_last_item(window::ItemKind::Button, "\u00D7");
      hover_line(tr("common.delete"));
      row.advance();
      const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text), weak = ImGui::GetColorU32(ImGuiCol_TextDisabled);
      const std::string size = format_byte_count(r.size);
      const std::string hashing =
          r.pending ? tr("host.hashing") + eta_suffix(static_cast<std::int64_t>(std::min<std::uint64_t>(r.hash_eta_ms, INT64_MAX)))
                    : std::string();
      const ImGuiStyle& sp = ImGui::GetStyle();
      const float keep = ImGui::CalcTextSize(size.c_str()).x + 2 * sp.ItemSpacing.x +
                         (r.pending ? ImGui::CalcTextSize(hashing.c_str()).x + 14 + 2 * sp.ItemSpacing.x : 0.0f);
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
  ImGui::EndChild();
  return res;
}

void apply_host_list(App& app, const HostListResult& r) {
  if (r.add_files) open_dialog(app, DialogKind::Files);
  if (r.add_folder) open_dialog(app, DialogKind::Folder);
  auto& cat = *app.transfer.live_catalog;
  if (r.clear) {
    {
      std::lock_guard lk(cat.entries_m);
      cat.entries.clear();
    }
    {
      std::lock_guard lk(cat.dirs_m);
      cat.empty_dirs.clear();
    }
    cat.bump();
    app.transfer.send_list.clear();
    pages(app).failures_cleared = agent::live_catalog_failures(cat).size();
  }
  if (r.remove_id) {
    bool removed = false;
    {
      std::lock_guard lk(cat.entries_m);
      auto it = std::find_if(cat.entries.begin(), cat.entries.end(), [&](const agent::CatalogEntry& e) {
        return std::visit([](const auto& x) { return x.id; }, e) == *r.remove_id;
      });
      if (it != cat.entries.end()) {
        cat.entries.erase(it);
        removed = true;
      }
    }
    if (removed) cat.bump();
  }
}

}  // namespace

void transfer_parts::send_file_list(App& app, float form_width, float list_height, bool busy) {
  auto rows = send_rows(app);
  auto res = host_file_list(app, rows, form_width, limit_text(app), list_height, busy);
  apply_host_list(app, res);
}

void add_send_items(App& app, const std::vector<std::string>& paths) {
  if (!app.transfer.live_catalog) app.transfer.live_catalog = agent::live_catalog_new();
  std::vector<std::string> notices;
  std::vector<std::pair<std::string, std::string>> added;
  SendItemsTarget t;
  t.catalog = app.transfer.live_catalog;
  t.notices = &notices;
  t.added_items = &added;
  t.plan_limit = signal::current_plan_limit();
  add_send_items(t, paths);
  for (auto& [name, path] : added) app.transfer.send_list.push_back(SendItem{std::move(path), std::move(name)});
  for (auto& n : notices) notice(app, 0, std::move(n));
}

void launch_problem_notices(App& app, const LaunchProblems& problems) {
  // A text from the command line goes into the notice on one line and bounded.
  auto shown = [](const std::string& arg) { return window::one_line_text(arg, nullptr, 300); };
  if (problems.bad_link) {
    app.set_page(Page::Receive);
    notice(app, 1, tr_fill("launch.bad_link",
                           "{link} holds no receive code: a code has 26 to 256 letters A\u2013Z, digits, "
                           "\u201c-\u201d or \u201c_\u201d.",
                           {{"link", shown(*problems.bad_link)}}));
    return;
  }
  if (problems.missing_paths.empty()) return;
  app.set_page(Page::Send);
  for (const auto& path : problems.missing_paths)
    notice(app, 0, tr_fill("launch.missing_path", "{path} does not exist, so it was not added.",
                           {{"path", shown(path)}}));
}

void drop_hint_step(App& app, const window::Frame& frame) {
  if (frame.hovered_files.empty() || app.nav.page != Page::Send) return;
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  ImVec2 size = ImGui::GetIO().DisplaySize;
  dl->AddRectFilled(ImVec2(0, 0), size, IM_COL32(0, 0, 0, 160));
  std::string hint = tr("host.drop_hint");
  text_at_size(dl, 22, ImVec2(size.x / 2, size.y / 2), IM_COL32_WHITE, hint);
  if (auto* rec = window::draw_record()) rec->items.push_back({window::ItemKind::Text, hint, "##drop_hint", {}, true});
}

}  // namespace kavri::gui
