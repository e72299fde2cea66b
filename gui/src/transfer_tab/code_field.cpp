// The code cell of the Send and Receive form: the code field (read-only once it cannot change),
// Paste or Copy beside it and the code style choice.
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <cmath>

#include "transfer_tab/transfer_rules.hpp"
#include "kavri/window/record.hpp"
#include "kit/common_widgets.hpp"
#include "kit/rows.hpp"
#include "kit/setting_widgets.hpp"
#include "kit/text.hpp"
#include "kit/theme.hpp"
#include "kit/widgets.hpp"
#include "transfer_tab/page_parts.hpp"

namespace kavri::gui::transfer_parts {

namespace {

// Whether the code field's font draws `c`: U+FFFD stands for what the input could not hold
// (a character beyond 16 bits, an emoji), and a character the font lacks would be drawn as it.
bool drawable_in_field(ImFont* font, unsigned int c) {
  if (c == 0xFFFD) return false;
  return !font || font->FindGlyphNoFallback(static_cast<ImWchar>(c)) != nullptr;
}

// Typed or pasted into the field: characters it could only draw as U+FFFD are left out, and
// the page is told to say why.
int refuse_undrawable(ImGuiInputTextCallbackData* data) {
  if (drawable_in_field(ImGui::GetFont(), data->EventChar)) return 0;
  *static_cast<bool*>(data->UserData) = true;
  return 1;
}

// `text` without the characters `font` cannot draw; `dropped` tells whether any went.
std::string drawable_code(std::string_view text, ImFont* font, bool& dropped) {
  std::string out;
  const char* s = text.data();
  const char* end = s + text.size();
  while (s < end) {
    unsigned int c = 0;
    int n = ImTextCharFromUtf8(&c, s, end);
    if (n <= 0) break;
    if (drawable_in_field(font, c))
      out.append(s, static_cast<std::size_t>(n));
    else
      dropped = true;
    s += n;
  }
  return out;
}

}  // namespace

std::string pasted_code(std::string_view text, bool& dropped) {
  ImFont* mono = text_styles().monospace;
  return drawable_code(text, mono ? mono : ImGui::GetFont(), dropped);
}

bool code_entry(const CodeCell& cell, float form_width) {
  CodeCellPlan plan = plan_code_cell(cell.is_send, cell.busy);
  std::string& code = cell.code;
  if (plan.after_start_note) {
    ImGui::AlignTextToFramePadding();
    row_weak(tr("form.code_after_start"));
  }
  if (plan.field) {
    int rows = code_field_rows(utf8_char_count(code), form_width);
    ImFont* mono = text_styles().monospace;
    if (mono) ImGui::PushFont(mono);
    float line = ImGui::GetTextLineHeight();
    ImVec2 size(form_width, rows * line + ImGui::GetStyle().FramePadding.y * 2);
    if (plan.read_only) {
      // Shown wrapped, as it cannot change.
      // Shown wrapped, as it cannot change; a click into it and Ctrl+A select all of it, and
      // Ctrl+C then copies it, as in any field.
      auto& st = cell.state;
      ImGui::PushStyleColor(ImGuiCol_ChildBg, ImGui::GetStyleColorVec4(ImGuiCol_FrameBg));
      ImGui::BeginChild("##code_shown", size, false, ImGuiWindowFlags_NoScrollbar);
      ImGui::SetCursorPos(ImGui::GetStyle().FramePadding);
      const float wrap = form_width - ImGui::GetStyle().FramePadding.x;
      if (st.code_shown_selected) {
        const ImVec2 at = ImGui::GetCursorScreenPos();
        const ImVec2 extent = ImGui::CalcTextSize(code.c_str(), nullptr, false, wrap - ImGui::GetCursorPosX());
        ImGui::GetWindowDrawList()->AddRectFilled(at, ImVec2(at.x + extent.x, at.y + extent.y),
                                                  ImGui::GetColorU32(ImGuiCol_TextSelectedBg));
      }
      ImGui::PushTextWrapPos(wrap);
      ImGui::TextUnformatted(code.c_str());
      ImGui::PopTextWrapPos();
      ImGui::EndChild();
      ImGui::PopStyleColor();
      window::note_last_item(window::ItemKind::TextField, code, false);
      const ImGuiIO& io = ImGui::GetIO();
      if (ImGui::IsItemHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
        st.code_shown_focused = true;
        st.code_shown_selected = false;
      } else if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) {
        st.code_shown_focused = st.code_shown_selected = false;
      }
      const bool shortcut = io.KeyCtrl && !io.KeyShift && !io.KeyAlt;
      if (st.code_shown_focused && shortcut && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_A)))
        st.code_shown_selected = true;
      if (st.code_shown_selected && shortcut && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_C)))
        ImGui::SetClipboardText(code.c_str());
    } else {
      // One line that scrolls while it is edited, however long the code grows: a field that
      // turned into a multi-line box under the typist lost the cursor's place, and the
      // toolkit's multi-line field does not wrap anyway.
      cell.state.code_shown_focused = cell.state.code_shown_selected = false;
      ImGui::SetNextItemWidth(form_width);
      bool refused = false;
      bool changed =
          ImGui::InputText("##code", &code, ImGuiInputTextFlags_CallbackCharFilter, refuse_undrawable, &refused);
      window::note_last_item(window::ItemKind::TextField, code);
      if (changed) code = strip_whitespace(code);
      if (refused)
        cell.state.code_input_refused = true;
      else if (changed || code.empty())
        cell.state.code_input_refused = false;
      if (code.empty() && !ImGui::IsItemActive()) {
        ImVec4 w = ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled);
        ImVec4 faded(std::round(w.x * 255 * 0.6f) / 255, std::round(w.y * 255 * 0.6f) / 255,
                     std::round(w.z * 255 * 0.6f) / 255, 1);
        std::string hint = tr_fill("form.code_min", "Code needs \u2265 {n} characters.", {{"n", "26"}});
        ImVec2 at = ImGui::GetItemRectMin();
        if (mono) ImGui::PopFont();
        ImGui::GetWindowDrawList()->AddText(
            ImVec2(at.x + ImGui::GetStyle().FramePadding.x, at.y + ImGui::GetStyle().FramePadding.y),
            ImGui::ColorConvertFloat4ToU32(faded), hint.c_str());
        if (mono) ImGui::PushFont(mono);
      }
    }
    if (mono) ImGui::PopFont();
  }
  if (plan.paste) {
    ImGui::SameLine();
    return button(tr("form.paste"), "code_paste", plan.paste_enabled);
  }
  if (plan.copy) {
    ImGui::SameLine();
    if (button(tr("form.copy"), "code_copy")) ImGui::SetClipboardText(code.c_str());
  }
  if (plan.style_choice) {
    ImGui::SameLine(0, 8);
    ImGui::AlignTextToFramePadding();
    row_label(tr("form.code_style"));
    ImGui::SameLine();
    bool& words = cell.gen_words;
    std::string face = tr(words ? "form.code_words" : "form.code_random");
    ImGui::SetNextItemWidth(120);
    if (!plan.style_enabled) ImGui::BeginDisabled();
    if (ImGui::BeginCombo("##code_style", face.c_str())) {
      std::string random = tr("form.code_random"), w = tr("form.code_words");
      bool pick_random = false, pick_words = false;
      {
        const SelectionText on_fill(!words);
        pick_random = ImGui::Selectable(random.c_str(), !words);
      }
      window::note_last_item(window::ItemKind::Selectable, random);
      {
        const SelectionText on_fill(words);
        pick_words = ImGui::Selectable(w.c_str(), words);
      }
      if (pick_random) words = false;
      if (pick_words) words = true;
      window::note_last_item(window::ItemKind::Selectable, w);
      ImGui::EndCombo();
    }
    if (!plan.style_enabled) ImGui::EndDisabled();
    window::note_last_item(window::ItemKind::Other, face, plan.style_enabled);
  }
  return false;
}

}  // namespace kavri::gui::transfer_parts
