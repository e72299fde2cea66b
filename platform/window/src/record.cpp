#include "kavri/window/record.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "kavri/window/fonts.hpp"

namespace kavri::window {

namespace {
thread_local DrawRecord* t_record = nullptr;
// The text field taking the keys, as noted into which record in which ImGui frame: the items
// file names it on a line "focused", a tab and its label, after the first line.
thread_local std::string t_focused;
thread_local const DrawRecord* t_focused_record = nullptr;
thread_local int t_focused_frame = -1;

// What the items file tells the window tours beside each item: the rectangle drawing was
// clipped to when the item was noted (its window's, child window's or table cell's visible
// part), whether that window scrolls vertically, the label's width in the font it was noted
// with and the label's code points that font has no glyph of its own for (drawn as the
// fallback box). Kept beside the record's items, index for index.
struct ItemExtra {
  ImVec2 clip0, clip1;
  bool scrolls = false;
  float text_width = 0;
  std::u32string missing;
};
thread_local std::vector<ItemExtra> t_extra;
thread_local const DrawRecord* t_extra_record = nullptr;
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
  ItemExtra extra;
  if (ImGuiWindow* w = ImGui::GetCurrentWindowRead()) {
    item.window = w->Name;
    extra.clip0 = w->DrawList->GetClipRectMin();
    extra.clip1 = w->DrawList->GetClipRectMax();
    extra.scrolls = w->ScrollMax.y > 0 || w->ScrollbarY;
  }
  item.enabled = enabled;
  if (kind != ItemKind::TextField && !item.label.empty()) {
    extra.text_width = ImGui::CalcTextSize(item.label.c_str(), item.label.c_str() + item.label.size()).x;
    if (const ImFont* font = ImGui::GetFont())
      for (char32_t c : decode_utf8(item.label))
        if (c >= 0x20 && !font_has_glyph(*font, c) && extra.missing.find(c) == std::u32string::npos) extra.missing += c;
  }
  // A record cleared (or another one) starts the list again.
  if (t_extra_record != t_record || t_extra.size() != t_record->items.size()) {
    t_extra.assign(t_record->items.size(), ItemExtra{});
    t_extra_record = t_record;
  }
  t_extra.push_back(std::move(extra));
  if (kind == ItemKind::TextField && ImGui::IsItemActive()) {
    t_focused = item.label;
    t_focused_record = t_record;
    t_focused_frame = ImGui::GetFrameCount();
  }
  t_record->items.push_back(std::move(item));
}

// After each item's label: a tab, "|", then by spaces the clip rectangle's four coordinates,
// whether the window scrolls (0/1), the label's width and its missing code points in
// hexadecimal, comma-separated ("-" for none).
std::string format_draw_record(const DrawRecord& record, std::uint64_t frame, std::uint64_t rendered) {
  std::string out = fmt::format("frame {} rendered {}\n", frame, rendered);
  auto clean = [](std::string s) {
    for (char& c : s)
      if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return s;
  };
  if (t_focused_record == &record && ImGui::GetCurrentContext() && t_focused_frame == ImGui::GetFrameCount())
    out += "focused\t" + clean(t_focused) + "\n";
  const bool extras = t_extra_record == &record && t_extra.size() == record.items.size();
  for (std::size_t i = 0; i < record.items.size(); ++i) {
    const DrawnItem& it = record.items[i];
    const ItemExtra e = extras ? t_extra[i] : ItemExtra{};
    std::string missing;
    for (char32_t c : e.missing) missing += fmt::format("{}{:x}", missing.empty() ? "" : ",", static_cast<std::uint32_t>(c));
    out += fmt::format("{}\t{}\t{:.0f}\t{:.0f}\t{:.0f}\t{:.0f}\t{}\t{}\t| {:.0f} {:.0f} {:.0f} {:.0f} {} {:.0f} {}\n",
                       static_cast<int>(it.kind), it.enabled ? 1 : 0, it.rect.min.x, it.rect.min.y, it.rect.max.x,
                       it.rect.max.y, clean(it.window), clean(it.label), e.clip0.x, e.clip0.y, e.clip1.x, e.clip1.y,
                       e.scrolls ? 1 : 0, e.text_width, missing.empty() ? "-" : missing);
  }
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
