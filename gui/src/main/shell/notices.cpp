/*
 * Keeps a bounded list of notice texts and draws it as a box the user can dismiss. Texts waiting
 * in a pending list pass through hand_off_notices into append_notices_capped, which drops the
 * oldest ones beyond kNoticeCap; notices_panel draws what remains and empties the list on a click.
 * The caller owns the lists and no lock is taken here, so access from several threads must be
 * guarded outside.
 */
#include "main/shell/notices.hpp"

#include <imgui.h>

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "kavri/window/record.hpp"
#include "main/shell/framed_box.hpp"
#include "main/shell/text.hpp"
#include "main/shell/widgets.hpp"

namespace kavri::gui {

void append_notices_capped(std::vector<std::string>& notices, std::vector<std::string> more) {
  if (more.empty()) return;
  notices.insert(notices.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  // The newest entries survive: with a cap of 3, five entries lose the first two. The size check
  // keeps end() - kNoticeCap from reaching before begin().
  if (notices.size() > kNoticeCap) notices.erase(notices.begin(), notices.end() - kNoticeCap);
}

void hand_off_notices(std::vector<std::string>& notices, std::vector<std::string>& pending) {
  if (pending.empty()) return;
  std::vector<std::string> taken;
  // The swap empties pending, so the next call cannot add the same texts twice.
  taken.swap(pending);
  append_notices_capped(notices, std::move(taken));
}

namespace {

constexpr ImU32 kWarning = IM_COL32(220, 160, 40, 255);

bool small_button(const std::string& text, const char* id) {
  // ImGui hides the text after ## but hashes it into the id, so buttons with the same caption stay
  // distinct.
  std::string l = text + "##" + id;
  bool clicked = ImGui::SmallButton(l.c_str());
  window::note_last_item(window::ItemKind::Button, l);
  return clicked;
}

// The box's first row: the warning sign, the header, and a right-aligned dismiss button.
bool notices_header(float right) {
  ImGui::PushStyleColor(ImGuiCol_Text, kWarning);
  ImGui::TextUnformatted("\xE2\x9A\xA0");  // ⚠
  ImGui::PopStyleColor();
  ImGui::SameLine();
  std::string header = tr("notices.header");
  ImGui::TextUnformatted(header.c_str());
  window::note_last_item(window::ItemKind::Text, header);
  std::string dismiss = tr("common.dismiss");
  float w = ImGui::CalcTextSize(dismiss.c_str()).x + ImGui::GetStyle().FramePadding.x * 2;
  ImGui::SameLine();
  // With right at 400 and a 60 wide button it starts at 340; the max keeps it from sliding back
  // over a long header.
  ImGui::SetCursorPosX(std::max(right - w, ImGui::GetCursorPosX()));
  return small_button(dismiss, "notices_dismiss");
}

}  // namespace

void notices_panel(std::vector<std::string>& notices) {
  if (notices.empty()) return;
  const ImGuiStyle& st = ImGui::GetStyle();
  BoxStyle box;
  // Setting all alpha bits makes the fill opaque even when the theme's frame colour is
  // translucent.
  box.fill = ImGui::GetColorU32(st.Colors[ImGuiCol_FrameBg]) | IM_COL32_A_MASK;
  box.stroke = ImGui::GetColorU32(ImGuiCol_Border);
  float right = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x - box.margin;
  bool dismiss = false;
  framed_box(box, [&] {
    dismiss = notices_header(right);
    ImGui::PushStyleColor(ImGuiCol_Text, st.Colors[ImGuiCol_TextDisabled]);
    for (const auto& n : notices) {
      std::string line = fmt::format("\xE2\x80\xA2 {}", n);  // • text
      // Passed as an argument, so a percent sign in a notice is not read as a format.
      ImGui::TextWrapped("%s", line.c_str());
      window::note_last_item(window::ItemKind::Text, line);
    }
    ImGui::PopStyleColor();
  });
  ImGui::Dummy(ImVec2(0, 4 - st.ItemSpacing.y));  // 4 px after the box
  // Cleared only after drawing, because the loop above still walks the list when the click is
  // noticed.
  if (dismiss) notices.clear();
}

void dismiss_flag_button(bool& flag, const char* id) {
  if (small_button(tr("common.dismiss"), id)) flag = true;
}

}  // namespace kavri::gui
