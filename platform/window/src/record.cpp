#include "kavri/window/record.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <fstream>

#include <fmt/format.h>

namespace kavri::window {

namespace {
thread_local DrawRecord* t_record = nullptr;
// The text field taking the keys, as noted into which record in which ImGui frame: the items
// file names it on a line "focused", a tab and its label, after the first line.
thread_local std::string t_focused;
thread_local const DrawRecord* t_focused_record = nullptr;
thread_local int t_focused_frame = -1;
}

void set_draw_record(DrawRecord* record) { t_record = record; }
DrawRecord* draw_record() { return t_record; }

std::string_view visible_label(std::string_view label) {
  auto cut = label.find("##");
  return cut == std::string_view::npos ? label : label.substr(0, cut);
}

void note_last_item(ItemKind kind, std::string_view label, bool enabled) {
  if (!t_record) return;
  DrawnItem item;
  item.kind = kind;
  item.label = std::string(visible_label(label));
  ImVec2 a = ImGui::GetItemRectMin();
  ImVec2 b = ImGui::GetItemRectMax();
  item.rect = Rect{{a.x, a.y}, {b.x, b.y}};
  if (ImGuiWindow* w = ImGui::GetCurrentWindowRead()) item.window = w->Name;
  item.enabled = enabled;
  if (kind == ItemKind::TextField && ImGui::IsItemActive()) {
    t_focused = item.label;
    t_focused_record = t_record;
    t_focused_frame = ImGui::GetFrameCount();
  }
  t_record->items.push_back(std::move(item));
}

std::string format_draw_record(const DrawRecord& record, std::uint64_t frame, std::uint64_t rendered) {
  std::string out = fmt::format("frame {} rendered {}\n", frame, rendered);
  auto clean = [](std::string s) {
    for (char& c : s)
      if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return s;
  };
  if (t_focused_record == &record && ImGui::GetCurrentContext() && t_focused_frame == ImGui::GetFrameCount())
    out += "focused\t" + clean(t_focused) + "\n";
  for (const auto& it : record.items)
    out += fmt::format("{}\t{}\t{:.0f}\t{:.0f}\t{:.0f}\t{:.0f}\t{}\t{}\n", static_cast<int>(it.kind), it.enabled ? 1 : 0,
                       it.rect.min.x, it.rect.min.y, it.rect.max.x, it.rect.max.y, clean(it.window), clean(it.label));
  return out;
}

void write_draw_record_file(const std::string& path, const DrawRecord& record, std::uint64_t frame,
                            std::uint64_t rendered) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return;
    f << format_draw_record(record, frame, rendered);
  }
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace kavri::window
