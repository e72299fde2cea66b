/*
 * Lays out one row in two parts: the action buttons at the left, then the route group placed from
 * the right edge by adding up its widths before it is drawn. Being busy swaps Start and its
 * shortcut for Stop, greys the route and adds the speed test. Clicks are only recorded in the
 * returned intent, and the route controls read that intent back while the row is still being
 * drawn.
 */
#include "transfer_tab/header_row.hpp"

#include <imgui.h>

#include <algorithm>
#include <string>

#include "kavri/window/record.hpp"
#include "kit/common_widgets.hpp"
#include "kit/rows.hpp"
#include "kit/text.hpp"
#include "kit/widgets.hpp"
#include "transfer_tab/page_parts.hpp"

namespace kavri::gui {

HeaderIntent header_row(const HeaderView& v) {
  using transfer_parts::kStopFill;
  HeaderIntent intent;
  const bool busy = v.busy;
  if (busy) {
    // Worded by the running session's side, while Start below is worded by the page shown; the two
    // can differ.
    if (filled_button(tr(v.sending ? "host.stop" : "client.disconnect"), "stop", to_u32(kStopFill), ImVec2(140, 40), true))
      intent.stop = true;
  } else {
    // The alpha bits are forced on because a text selection colour is usually translucent, and the
    // button and tab label need a solid one.
    ImU32 sel = ImGui::GetColorU32(ImGuiCol_TextSelectedBg) | IM_COL32_A_MASK;
    if (filled_button(tr(v.on_send_page ? "lan.send" : "lan.receive"), "start", sel, ImVec2(200, 40), v.can_start, 6))
      intent.start = true;
    // Send without files is disabled and says why.
    if (v.no_files) hover_line(tr("host.no_files_tip"));
    ImGui::SameLine();
    if (v.on_send_page) {
      if (!v.tag_mode && sized_button(tr("host.send_copy"), "send_copy", ImVec2(0, 40), v.can_start))
        intent.send_and_copy = true;
      // The tag check is repeated because the tip belongs to the item drawn last: in tag mode that
      // would be Start again.
      if (!v.tag_mode && v.no_files) hover_line(tr("host.no_files_tip"));
    } else {
      if (sized_button(tr("client.paste_receive"), "paste_receive", ImVec2(0, 40), true)) intent.paste_and_receive = true;
    }
  }

  // The right-aligned group: route tabs, and while busy the peer speed-test button.
  std::string hint = tr("web.route_hint") + "\n\n" + tr("lan.hint");
  if (busy) hint = tr("settings.applies_next_transfer") + "\n\n" + hint;
  std::string internet = tr("nav.route_internet"), lan = tr("tabs.lan"), st = tr("client.speedtest");
  const ImGuiStyle& style = ImGui::GetStyle();
  // Labels of 60 and 30 with a spacing of 8 give 60 + 40 + 30 + 16 = 146, so a right edge of 900
  // starts the group at 754.
  float group = ImGui::CalcTextSize(internet.c_str()).x + 40 + ImGui::CalcTextSize(lan.c_str()).x + 2 * style.ItemSpacing.x;
  if (busy) group += 16 + ImGui::CalcTextSize(st.c_str()).x + style.FramePadding.x * 2;
  float right = ImGui::GetWindowContentRegionMax().x - 4;
  ImGui::SameLine(std::max(ImGui::GetCursorPosX() + 16, right - group));
  // The route as this frame leaves it: a tab clicked before the switch shows on it at once.
  auto lan_mode = [&] { return intent.lan_mode.value_or(v.lan_mode); };
  if (busy) ImGui::BeginDisabled();
  ImGui::BeginGroup();
  const float row_top = ImGui::GetCursorScreenPos().y;
  const float text_top = row_top + (40 - ImGui::GetTextLineHeight()) / 2;
  ImU32 sel = ImGui::GetColorU32(ImGuiCol_TextSelectedBg) | IM_COL32_A_MASK;
  ImU32 dim = ImGui::GetColorU32(ImGuiCol_TextDisabled);
  // The labels are plain text, so a click is worked out from hover and mouse button, with busy
  // checked by hand.
  auto tab_label = [&](const std::string& t, bool selected) {
    text_at(t, selected ? sel : dim, text_top);
    window::note_last_item(window::ItemKind::Selectable, t, !busy);
    hover_line(hint);
    bool hovered = ImGui::IsItemHovered();
    if (hovered && !busy) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    return !busy && hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
  };
  if (tab_label(internet, !lan_mode())) intent.lan_mode = false;
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, row_top + (40 - 22) / 2.0f));
  // The switch's on side is the internet route, so its value is the opposite of lan_mode and is
  // negated again when stored.
  bool internet_on = !lan_mode();
  if (toggle_switch(internet_on, true, "route_switch").changed && !busy) intent.lan_mode = !internet_on;
  hover_line(hint);
  ImGui::SameLine();
  if (tab_label(lan, lan_mode())) intent.lan_mode = true;
  ImGui::EndGroup();
  // Closed before the speed test button, which has to stay usable while busy.
  if (busy) ImGui::EndDisabled();

  if (busy) {
    ImGui::SameLine(0, 16);
    // The switch was drawn lower to centre it, so the button is set back to the row's top
    // explicitly.
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, row_top));
    if (sized_button(st, "speedtest", ImVec2(0, 40), v.speed_test_enabled)) intent.speed_test = true;
    hover_line(v.peer_too_old ? tr("speedtest.peer_old") : tr("client.speedtest_tip"));
  }
  return intent;
}

}  // namespace kavri::gui
