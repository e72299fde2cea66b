#include "shell/notices.hpp"

#include <imgui.h>

#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <kavri/runtime/text.hpp>

#include "kavri/window/peer_text.hpp"
#include "kavri/window/record.hpp"
#include "kit/compact_widgets.hpp"
#include "kit/framed_box.hpp"
#include "kit/text.hpp"
#include "kit/widgets.hpp"

namespace kavri::gui {

void append_notices_capped(std::vector<std::string>& notices, std::vector<std::string> more) {
  if (more.empty()) return;
  // A notice is one paragraph, whatever text (a server's, a peer's) it holds: line breaks as
  // spaces, control characters left out, and cut past kNoticeChars.
  for (auto& n : more) n = window::one_line_text(n, nullptr, kNoticeChars);
  notices.insert(notices.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  if (notices.size() > kNoticeCap) notices.erase(notices.begin(), notices.end() - kNoticeCap);
}

void hand_off_notices(std::vector<std::string>& notices, std::vector<std::string>& pending) {
  if (pending.empty()) return;
  std::vector<std::string> taken;
  taken.swap(pending);
  append_notices_capped(notices, std::move(taken));
}

namespace {

// Whether a notice still needs settling: a control character, bytes that are not UTF-8, or
// more characters than a notice keeps.
bool unsettled(std::string_view n) {
  std::size_t chars = 0;
  for (unsigned char c : n) {
    if (c < 0x20 || c == 0x7F) return true;
    if ((c & 0xC0) != 0x80) ++chars;
  }
  return chars > kNoticeChars || !runtime::valid_utf8(n);
}

constexpr ImU32 kWarning = IM_COL32(220, 160, 40, 255);

// The box's first row: the warning sign, the header, and a right-aligned dismiss button.
bool notices_header(float right) {
  text_line("\xE2\x9A\xA0", kWarning);  // ⚠
  ImGui::SameLine();
  text_line(tr("notices.header"));
  std::string dismiss = tr("common.dismiss");
  float w = ImGui::CalcTextSize(dismiss.c_str()).x + ImGui::GetStyle().FramePadding.x * 2;
  ImGui::SameLine();
  ImGui::SetCursorPosX(std::max(right - w, ImGui::GetCursorPosX()));
  return small_button(dismiss, "notices_dismiss");
}

}  // namespace

void notices_panel(std::vector<std::string>& notices) {
  if (notices.empty()) return;
  const ImGuiStyle& st = ImGui::GetStyle();
  BoxStyle box;
  box.fill = ImGui::GetColorU32(st.Colors[ImGuiCol_FrameBg]) | IM_COL32_A_MASK;
  box.stroke = ImGui::GetColorU32(ImGuiCol_Border);
  float right = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x - box.margin;
  bool dismiss = false;
  framed_box(box, [&] {
    dismiss = notices_header(right);
    const ImU32 weak = ImGui::GetColorU32(st.Colors[ImGuiCol_TextDisabled]);
    for (auto& n : notices) {
      // Notices put in by hand are settled here once.
      if (unsettled(n)) n = window::one_line_text(n, nullptr, kNoticeChars);
      // • text, wrapped inside the box
      text_line(fmt::format("\xE2\x80\xA2 {}", n), weak);
    }
  });
  ImGui::Dummy(ImVec2(0, 4 - st.ItemSpacing.y));  // 4 px after the box
  if (dismiss) notices.clear();
}

void dismiss_flag_button(bool& flag, const char* id) {
  if (small_button(tr("common.dismiss"), id)) flag = true;
}

}  // namespace kavri::gui
