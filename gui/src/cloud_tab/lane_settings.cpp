/*
 * Draws the connection settings and row controls of the cloud page with Dear ImGui, anew on each
 * frame. The functions read the tab and put a user's choice into the CloudActionSlot as an action
 * instead of carrying it out; the download folder is the exception, edited in place.
 * draw_lane_settings draws the folder row and, while the Advanced section is open, calls lane_row
 * for the mode list. The busy flag and any disabled scope around the call decide whether controls
 * react.
 */
#include "cloud_tab/lane_settings.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include "cloud_tab/speedtest_panel.hpp"
#include "i18n/i18n.hpp"
#include "kavri/window/record.hpp"
#include "kit/common_widgets.hpp"
#include "kit/compact_widgets.hpp"
#include "kit/row_controls.hpp"
#include "kit/rows.hpp"
#include "kit/widget_rules.hpp"
#include "kit/widgets.hpp"

namespace kavri::gui {

namespace {

// Reads ImGui's internal flags for the disabled state inherited from enclosing BeginDisabled
// scopes, so it needs a current ImGui context.
bool drawing_disabled() { return (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0; }

// Indexed by the mode number, so the order is fixed: shown_http_mode yields 0 to 2 and the chosen
// index is sent as the mode.
const char* const kModeKeys[3] = {"cloud.http_auto", "cloud.http_h2", "cloud.http_http1"};

void lane_row(const CloudTab& tab, CloudActionSlot& slot, bool busy) {
  ImGui::AlignTextToFramePadding();
  text_line(tr("cloud.http_mode"));
  ImGui::SameLine();
  const std::uint8_t current = shown_http_mode(tab.http_mode_override);
  // Starts as the current mode, so a frame without a click, or a click on the mode already shown,
  // leaves the slot untouched.
  std::uint8_t chosen = current;
  if (busy) ImGui::BeginDisabled();
  ImGui::SetNextItemWidth(240);
  const bool open = ImGui::BeginCombo("##cloud_http_mode", tr(kModeKeys[current]).c_str());
  window::note_last_item(window::ItemKind::Button, "cloud_http_mode", !busy && !drawing_disabled());
  hover_line(tr("cloud.http_mode_hint"));
  if (open) {
    for (std::uint8_t m = 0; m < 3; ++m) {
      const std::string t = tr(kModeKeys[m]);
      const SelectionText on_fill(m == current);
      // The part after "##" is not displayed but counts towards the ImGui id, which keeps the rows
      // apart even if two translations read the same.
      if (ImGui::Selectable((t + "##mode" + std::to_string(m)).c_str(), m == current)) chosen = m;
      window::note_last_item(window::ItemKind::Selectable, t);
    }
    ImGui::EndCombo();
  }
  if (busy) ImGui::EndDisabled();
  if (chosen != current) slot.set(act::SetHttpMode{chosen});
}

}  // namespace

// Anything above 2 falls back to 2, so 7 gives 2, and the result can index kModeKeys without a
// range check.
std::uint8_t shown_http_mode(std::uint8_t override_mode) { return override_mode <= 2 ? override_mode : 2; }

void draw_lane_settings(CloudTab& tab, CloudActionSlot& slot, bool busy, std::int64_t now) {
  ImGui::AlignTextToFramePadding();
  text_line(tr("s3.save_to"));
  ImGui::SameLine();
  save_to_row("cloud_save_to", [&] {
    ImGui::SetNextItemWidth(std::min(520.0f, ImGui::GetContentRegionAvail().x));
    ImGui::InputText("##cloud_download_dir", &tab.download_dir);
    window::note_last_item(window::ItemKind::TextField, "cloud_download_dir", !drawing_disabled());
  });
  ImGui::PushStyleColor(ImGuiCol_Text, weak_text_colour());
  ImGui::PushStyleColor(ImGuiCol_Header, IM_COL32(0, 0, 0, 0));
  const std::string adv = tr("settings.advanced");
  // Applies to the next item submitted, so it has to stay directly ahead of the TreeNodeEx call.
  if (advanced_sections_held_open()) ImGui::SetNextItemOpen(true, ImGuiCond_Always);
  // NoTreePushOnOpen means an open node needs no TreePop, which is why none follows below.
  const bool open = ImGui::TreeNodeEx((adv + "##cloud_advanced").c_str(), ImGuiTreeNodeFlags_NoTreePushOnOpen);
  window::note_last_item(window::ItemKind::Button, adv, !drawing_disabled());
  // Undoes the two colour pushes before the early return; popping later would leave them on the
  // stack whenever the section is closed.
  ImGui::PopStyleColor(2);
  if (!open) return;
  ImGui::Indent(12);
  lane_row(tab, slot, busy);
  // Wraps 20 pixels short of the right edge but never narrower than 300: 800 available gives 780,
  // while 200 gives 300.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(300.0f, ImGui::GetContentRegionAvail().x - 20));
  text_line(tr("cloud.http_mode_hint"), weak_text_colour(), small_font(), 0);
  ImGui::PopTextWrapPos();
  ImGui::AlignTextToFramePadding();
  text_line(speed_record_line(tab.stored_speedtest, now), weak_text_colour());
  ImGui::SameLine();
  if (button(tr("cloud.st_forget"), "cloud_st_forget", !busy && !drawing_disabled())) slot.set(act::ForgetSpeedRecord{});
  hover_line(tr("cloud.st_forget_tip"));
  ImGui::Unindent(12);
}

std::optional<std::string> cloud_protocol_line(const CloudTab& tab) {
  if (!tab.client) return std::nullopt;
  auto label = cloud::transport_label(*tab.client);
  if (!label) return std::nullopt;
  std::string line = tr_fill("cloud.protocol_line", "Transport: {proto}", {{"proto", *label}});
  if (tab.quic_uploads) line += "  " + tr("cloud.uploads_quic");
  return line;
}

void cloud_row_actions(const Entry& entry, std::size_t index, bool busy, CloudActionSlot& slot,
                       const std::function<void()>& menu) {
  const bool enabled = !busy && !drawing_disabled();
  if (entry.is_dir) {
    ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    if (sized_button("\xE2\x80\xBA", "open", ImVec2(28, 22), enabled)) slot.set(act::OpenFolder{entry.name});  // ›
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    hover_line(tr("s3.open"));
    ImGui::SameLine(0, 4);
  }
  // The row index goes into the id, so the menu buttons of different rows do not collide.
  more_actions_button("cloud_row_" + std::to_string(index), enabled, std::nullopt, menu);
}

}  // namespace kavri::gui
