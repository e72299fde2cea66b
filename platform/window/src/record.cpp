#include "kavri/window/record.hpp"

#include <imgui.h>
#include <imgui_internal.h>

namespace kavri::window {

namespace {
thread_local DrawRecord* t_record = nullptr;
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
  t_record->items.push_back(std::move(item));
}

}  // namespace kavri::window
