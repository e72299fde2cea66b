/*
 * Draws controls that several settings views share, keeping no state between frames: what is shown
 * is derived anew from the caller's values, the settings record or the process-wide units. The
 * multiconnect control builds on the interface list, whose rows are identified by index alone, so
 * a caller that shows this list next to another must wrap it in its own ImGui ID scope.
 */
#include "settings_tab/option_controls.hpp"

#include <imgui.h>

#include <algorithm>

#include <cmath>

#include <fmt/format.h>

#include "i18n/i18n.hpp"
#include "kavri/window/record.hpp"
#include "kit/setting_widgets.hpp"
#include "settings_tab/settings_rules.hpp"
#include "kit/theme.hpp"
#include "settings/settings_units.hpp"
#include "settings/settings_state.hpp"
#include "kit/common_widgets.hpp"
#include "kit/widgets.hpp"

namespace kavri::gui {

void settings_section_list(std::uint8_t& section) {
  vspace(4);
  const auto& keys = settings_section_keys();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::string text = tr(keys[i]);
    // The Selectable gets a hidden label and the text is painted over it, which frees its position
    // and colour. The index as ID also stays the same when the language changes.
    std::string id = "##section" + std::to_string(i);
    // The chosen row keeps its selection fill under the pointer: its label is drawn in the
    // selection stroke colour, which the light theme's hover fill would swallow.
    const bool chosen = section == i;
    if (chosen) {
      ImGui::PushStyleColor(ImGuiCol_HeaderHovered, ImGui::GetColorU32(ImGuiCol_Header));
      ImGui::PushStyleColor(ImGuiCol_HeaderActive, ImGui::GetColorU32(ImGuiCol_Header));
    }
    bool clicked = ImGui::Selectable(id.c_str(), chosen, 0, ImVec2(0, 38));
    // `chosen` is fixed before the click is handled, so pushes and pops match even in the frame in
    // which the section changes.
    if (chosen) ImGui::PopStyleColor(2);
    ImVec2 mn = ImGui::GetItemRectMin(), mx = ImGui::GetItemRectMax();
    window::note_last_item(window::ItemKind::Selectable, text);
    // The label 10 points in, in the middle of its row; on the selection fill in the selection
    // stroke colour, as the navigation panel draws it.
    float th = ImGui::GetTextLineHeight();
    ImU32 col = chosen ? selection_stroke_u32() : ImGui::GetColorU32(ImGuiCol_Text);
    // Rounded down to a whole pixel: a row from 100 to 138 with text 15 high gives 111.5, drawn at
    // 111.
    ImGui::GetWindowDrawList()->AddText(ImVec2(mn.x + 10, std::floor((mn.y + mx.y - th) / 2)), col, text.c_str());
    // Rows further down already compare with the new value. With row 5 chosen and row 2 clicked,
    // row 5 loses its fill in this frame and row 2 gains it in the next.
    if (clicked) section = static_cast<std::uint8_t>(i);
  }
}

// A stored text that matches no option leaves all radio buttons empty until one is clicked.
void theme_options(std::string& theme) {
  bool first = true;
  for (const auto& o : theme_option_list()) {
    if (!first) ImGui::SameLine();
    first = false;
    if (setting_radio(tr(o.key), theme == o.value, o.value)) theme = o.value;
  }
}

void units_grid() {
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8, 4));
  if (ImGui::BeginTable("##units", 2, ImGuiTableFlags_SizingFixedFit)) {
    // Clicks change these local copies; the process-wide pair is set once after the table, and
    // only if one of them differs.
    SpeedUnits speed = process_speed_units();
    StorageUnits storage = process_storage_units();
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::AlignTextToFramePadding();
    plain_text(tr("settings.speed_units"));  // not wrapped: a fitting column would wrap it letter by letter
    ImGui::TableSetColumnIndex(1);
    std::string_view sc = speed_unit_code(speed);
    bool first = true;
    for (std::string_view code : {std::string_view("mbps"), std::string_view("mbs")}) {
      if (!first) ImGui::SameLine(0, 16);
      first = false;
      // The code yields both the translation key and the widget ID, "mbps" becoming
      // "settings.speed_mbps", so a new code needs a matching translation.
      std::string key = fmt::format("settings.speed_{}", code);
      if (setting_radio(tr(key), sc == code, key)) speed = speed_units_for_code(code);
    }
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::AlignTextToFramePadding();
    plain_text(tr("settings.storage_units"));
    ImGui::TableSetColumnIndex(1);
    std::string_view stc = storage_unit_code(storage);
    first = true;
    for (std::string_view code : {std::string_view("mb"), std::string_view("gb"), std::string_view("mib")}) {
      if (!first) ImGui::SameLine(0, 16);
      first = false;
      std::string key = fmt::format("settings.storage_{}", code);
      if (setting_radio(tr(key), stc == code, key)) storage = storage_units_for_code(code);
    }
    ImGui::EndTable();
    if (speed != process_speed_units() || storage != process_storage_units()) set_process_units(speed, storage);
  }
  ImGui::PopStyleVar();
}

void compress_toggle(SettingsState& s, bool transfer_running) {
  ImGui::AlignTextToFramePadding();
  label(tr("settings.compress"));
  ImGui::SameLine();
  std::string tip = transfer_running ? tr("settings.applies_next_transfer") + "\n\n" + tr("settings.compress_tip")
                                     : tr("settings.compress_tip");
  // The switch has no flag of its own: it is on for any codec but kNone, and a flip stores what
  // codec_after_flip derives from the remembered codec.
  bool on = s.compress_codec != agent::Codec::kNone;
  // The 22-high switch in the middle of the row's frame height.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (ImGui::GetFrameHeight() - 22) / 2));
  Response r = toggle_switch(on, false, "compress_switch");
  window::note_last_item(window::ItemKind::Checkbox, tr("settings.compress"));
  if (r.hovered) hover_text(tip);
  if (r.changed) s.compress_codec = codec_after_flip(on, s.remembered_codec);
}

// Only clicked rows change `chosen`. Addresses in it without a current entry are not shown and
// stay in the list, also when there are no entries at all.
void bondable_interface_list(std::vector<std::string>& chosen, const std::vector<nat::NetInterface>& interfaces) {
  auto entries = bondable_entries(interfaces);
  if (entries.empty()) {
    secondary_line(tr("settings.no_bondable_ifaces"));
    return;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    bool ticked = iface_ticked(chosen, entries[i].address);
    if (setting_checkbox(bondable_label(entries[i]), ticked, std::to_string(i))) {
      iface_toggle(chosen, entries[i].address, ticked);
    }
  }
}


void multiconnect_toggle(SettingsState& s, const std::vector<nat::NetInterface>& interfaces) {
  bool changed = setting_checkbox(tr("settings.multiconnect"), s.multiconnect, "multiconnect");
  hover_text(tr("settings.multiconnect_tip"));
  // Runs in every frame, with `changed` telling whether the box was just clicked. It comes before
  // connection_controls, so the list's visibility is decided from the updated settings in the same
  // frame.
  s.transport = transport_after_multiconnect(changed, s.multiconnect, s.transport);
  if (connection_controls(false, s).show_iface_list) {
    ImGui::PushID("mc-ifaces");
    ImGui::Indent();
    bondable_interface_list(s.selected_ifaces, interfaces);
    ImGui::Unindent();
    ImGui::PopID();
  }
}

}  // namespace kavri::gui
