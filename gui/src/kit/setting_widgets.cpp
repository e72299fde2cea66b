/*
 * Draws Dear ImGui widgets and notes each interactive one, and each wrapped line, in the window's
 * draw record right after it is drawn. That order matters, because the record and the enabled flag
 * both refer to ImGui's last item. Values stay with the caller, and a returned bool tells of a
 * change or click in this frame.
 */
#include "kit/setting_widgets.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>

#include "kavri/window/record.hpp"
#include "kit/modal.hpp"
#include "kit/theme.hpp"
#include "kit/widgets.hpp"

namespace kavri::gui {

namespace {

// The tick and the radio dot in the text colour: the theme's check-mark colour is the one
// drawn on the selection fill, which does not show on the light theme's white frames.
struct MarkColour {
  MarkColour() { ImGui::PushStyleColor(ImGuiCol_CheckMark, ImGui::GetStyleColorVec4(ImGuiCol_Text)); }
  ~MarkColour() { ImGui::PopStyleColor(); }
};

// Reads the flags of the last item submitted, so it has to run before another widget is drawn.
bool item_enabled() { return !(ImGui::GetItemFlags() & ImGuiItemFlags_Disabled); }

}  // namespace

bool setting_checkbox(std::string_view label, bool& value, std::string_view id) {
  std::string l = with_id(label, id);
  MarkColour mark;
  bool changed = ImGui::Checkbox(l.c_str(), &value);
  window::note_last_item(window::ItemKind::Checkbox, l, item_enabled());
  return changed;
}

// Only draws `selected` and reports the click; moving the selection is left to the caller.
bool setting_radio(std::string_view label, bool selected, std::string_view id) {
  std::string l = with_id(label, id);
  MarkColour mark;
  bool clicked = ImGui::RadioButton(l.c_str(), selected);
  window::note_last_item(window::ItemKind::Selectable, l, item_enabled());
  return clicked;
}

bool setting_selectable(std::string_view label, bool selected, std::string_view id) {
  std::string l = with_id(label, id);
  bool clicked = false;
  {
    // The inner braces end this guard right after the draw, so its effect does not reach later
    // widgets.
    const SelectionText on_fill(selected);
    clicked = ImGui::Selectable(l.c_str(), selected);
  }
  window::note_last_item(window::ItemKind::Selectable, l, item_enabled());
  return clicked;
}

void setting_combo(std::string_view id, std::string_view closed, float width, const std::function<void()>& popup) {
  std::string cid = "##";
  cid += id;
  std::string preview(closed);
  ImGui::SetNextItemWidth(width);
  bool open = ImGui::BeginCombo(cid.c_str(), preview.c_str(), ImGuiComboFlags_HeightLarge);
  // Noted before popup() runs, whose entries would otherwise become the last item.
  window::note_last_item(window::ItemKind::Other, preview, item_enabled());
  if (open) {
    popup();
    ImGui::EndCombo();
  }
}

bool setting_text_field(std::string_view id, std::string& value, float width, std::string_view hint) {
  std::string cid = "##";
  cid += id;
  std::string h(hint);
  ImGui::SetNextItemWidth(width);
  bool changed = hinted_text_field(cid.c_str(), h.c_str(), &value);
  window::note_last_item(window::ItemKind::TextField, std::string(id), item_enabled());
  return changed;
}

bool setting_drag(std::string_view id, double& value, double lo, double hi, std::string_view suffix) {
  std::string cid = "##";
  cid += id;
  // A '%' in the suffix would be read as a conversion: written as "%%".
  std::string format = "%.1f";
  for (char c : suffix) format += c == '%' ? std::string("%%") : std::string(1, c);
  // std::clamp lets NaN through, so it becomes 0 first: in a range of 5 to 10 it ends as 5. Needs
  // lo <= hi.
  double v = std::clamp(std::isnan(value) ? 0.0 : value, lo, hi);
  ImGui::SetNextItemWidth(140);
  bool changed = ImGui::DragScalar(cid.c_str(), ImGuiDataType_Double, &v, 1.0f, &lo, &hi, format.c_str(),
                                   ImGuiSliderFlags_AlwaysClamp);
  window::note_last_item(window::ItemKind::Other, std::string(id), item_enabled());
  v = std::clamp(v, lo, hi);
  // Catches a stored value that was NaN or out of range, even with no drag: 150 in a range of 0 to
  // 100 is written back as 100 and reported as a change.
  if (v != value) {
    value = v;
    changed = true;
  }
  return changed;
}

namespace {

// Text in `colour`, wrapped at the window's edge.
void wrapped_line(std::string_view text, const ImVec4& colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  ImGui::PushTextWrapPos(0.0f);
  // With the end pointer given, the view needs no terminating zero, and a '%' is printed as it is.
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  note_wrapped_at_window_edge(text);
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  window::note_last_item(window::ItemKind::Text, text);
}

}  // namespace

void secondary_line(std::string_view text) { wrapped_line(text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled)); }

void coloured_line(std::string_view text, int r, int g, int b) {
  wrapped_line(text, ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, 1));
}

void hover_text(std::string_view text) {
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::BeginTooltip();
    // The wrap width follows the font: 420 px at a 15 px font size.
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 28);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
  }
}

// Dummy is an item too, so ItemSpacing.y is added after it and a hover_text() called next would
// refer to it.
void vspace(float points) { ImGui::Dummy(ImVec2(0, points)); }

}  // namespace kavri::gui
