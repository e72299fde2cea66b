#include "kit/modal.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kavri/window/window.hpp"
#include "kit/text.hpp"

namespace kavri::gui {

namespace {

constexpr ImGuiWindowFlags kBackdropFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                            ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                            ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                                            ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollWithMouse;

bool escape_down() { return ImGui::IsKeyPressed(window::key_index(window::Key::Escape), false); }

// Text wrapped at the window's edge while the window is laid out hidden: what it said, in which
// font, where its line starts (from the window's left side) and how high it came out.
struct EdgeWrapped {
  std::string text;
  ImFont* font = nullptr;
  float font_size = 0;
  float left = 0;
  float height = 0;
};

struct Measuring {
  ImGuiWindow* window = nullptr;
  std::vector<EdgeWrapped> texts;
};

thread_local Measuring* t_measuring = nullptr;

// The size an auto-sized window laid out hidden this frame takes next: its contents' size with
// each text wrapped at its edge as high as that text is at the window's width (a window's first
// frame is laid out at no width at all: such text came out a word per line), the padding and
// the title bar around them.
ImVec2 measured_size(const ImGuiWindow& w, const std::vector<EdgeWrapped>& texts) {
  const ImGuiWindowTempData& dc = w.DC;
  ImVec2 size(ImFloor(std::max(dc.CursorMaxPos.x, dc.IdealMaxPos.x) - dc.CursorStartPos.x) + w.WindowPadding.x * 2,
              ImFloor(std::max(dc.CursorMaxPos.y, dc.IdealMaxPos.y) - dc.CursorStartPos.y) + w.WindowPadding.y * 2 +
                  w.TitleBarHeight() + w.MenuBarHeight());
  for (const auto& t : texts) {
    const float wrap = std::max(size.x - w.WindowPadding.x - t.left, 1.0f);
    const char* b = t.text.data();
    size.y += t.font->CalcTextSizeA(t.font_size, FLT_MAX, wrap, b, b + t.text.size()).y - t.height;
  }
  return ImMax(size, ImGui::GetStyle().WindowMinSize);
}

}  // namespace

ModalShown modal_window(const ModalForm& form, const std::function<void()>& contents) {
  ModalShown shown;
  // The backdrop: a window over the whole screen that takes the mouse, so the page behind
  // gets no hover and no clicks while the modal window is shown.
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, form.backdrop_alpha));
  std::string backdrop = "##backdrop_";
  backdrop += form.backdrop_id;
  ImGui::Begin(backdrop.c_str(), nullptr, kBackdropFlags);
  // Raised by hand each frame (a click never raises it): above everything drawn before it.
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);

  // The window, right above its backdrop. Each time it appears it is first laid out hidden (an
  // auto-sized window is measured in one frame and takes that size in the next), then shown
  // centred on the screen at the measured size; afterwards it stays where the user drags it.
  std::string title = form.title_fallback.empty() ? tr(form.title_key) : tr_or(form.title_key, form.title_fallback);
  ImGuiWindowFlags flags = ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse;
  const ImGuiID size_x = ImHashStr("##modal_size_x"), size_y = ImHashStr("##modal_size_y");
  const ImGuiID shown_frames = ImHashStr("##modal_shown_frames");
  // Centred on every frame until it has been shown at its measured size: a window shown again
  // was placed by its last size (or by a first layout at no width, a word per line) and sat at
  // the top of the screen.
  ImGuiCond place = ImGuiCond_Always;
  if (ImGuiWindow* before = ImGui::FindWindowByName(title.c_str())) {
    ImGuiStorage& st = before->StateStorage;
    if (!before->WasActive) st.SetInt(shown_frames, 0);
    if (st.GetInt(shown_frames) >= 2) place = ImGuiCond_Appearing;
    if (!before->Hidden) st.SetInt(shown_frames, st.GetInt(shown_frames) + 1);
    if (!before->WasActive) {
      // Shown again: laid out hidden first, as when new (its last size was for the contents then).
      before->HiddenFramesCannotSkipItems = std::max<ImS8>(before->HiddenFramesCannotSkipItems, 2);
    } else if (st.GetFloat(size_x) > 0) {
      // The size measured while hidden holds the contents: nothing to scroll (a scroll bar,
      // judged from the hidden frame's taller contents, would narrow the text and lengthen it).
      ImGui::SetNextWindowSize(ImVec2(st.GetFloat(size_x), st.GetFloat(size_y)));
      flags |= ImGuiWindowFlags_NoScrollbar;
    }
    st.SetFloat(size_x, 0);
  }
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y / 2), place, ImVec2(0.5f, 0.5f));
  bool open = true;
  bool drawn = ImGui::Begin(title.c_str(), form.open ? &open : nullptr, flags);
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  ImGui::BringWindowToDisplayFront(w);
  // Laid out hidden: the texts wrapped at its edge are noted, and the size it shows at next is
  // the one they give at its measured width.
  Measuring measuring{w, {}};
  Measuring* outer = t_measuring;
  if (w->Hidden) t_measuring = &measuring;
  if (drawn) contents();
  t_measuring = outer;
  ImGui::End();
  // The window is raised every frame: a drop-down or menu it opened goes above it again, or it
  // would be drawn behind the window and never get the pointer.
  for (const ImGuiPopupData& p : GImGui->OpenPopupStack) {
    for (ImGuiWindow* up = p.Window ? p.Window->ParentWindow : nullptr; up; up = up->ParentWindow)
      if (up == w) {
        ImGui::BringWindowToDisplayFront(p.Window);
        break;
      }
  }
  if (w->Hidden && !measuring.texts.empty()) {
    const ImVec2 next = measured_size(*w, measuring.texts);
    w->StateStorage.SetFloat(size_x, next.x);
    w->StateStorage.SetFloat(size_y, next.y);
  }
  if (form.open && !open) {
    *form.open = false;
    shown.closed = true;
  }
  if (form.escape_cancels && escape_down()) shown.escape = true;
  return shown;
}

void note_wrapped_at_window_edge(std::string_view text) {
  if (!t_measuring || ImGui::GetCurrentWindowRead() != t_measuring->window) return;
  const float left = ImGui::GetItemRectMin().x - t_measuring->window->Pos.x;
  t_measuring->texts.push_back({std::string(text), ImGui::GetFont(), ImGui::GetFontSize(), left, ImGui::GetItemRectSize().y});
}

}  // namespace kavri::gui
