#include "main/shell/modal.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <string>

#include "kavri/window/window.hpp"
#include "main/shell/text.hpp"

namespace kavri::gui {

namespace {

constexpr ImGuiWindowFlags kBackdropFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                            ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                            ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                                            ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollWithMouse;

bool escape_down() { return ImGui::IsKeyPressed(window::key_index(window::Key::Escape), false); }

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

  // The window, right above its backdrop, centred on the screen when first shown. A window
  // whose contents first made it larger than the screen (text wrapped before its width settled)
  // is centred again once it fits, unless the user has dragged it meanwhile: the flag and the
  // place it was last given live in the window's own storage.
  std::string title = tr(form.title_key);
  const ImGuiID too_big = ImHashStr("##modal_too_big"), placed_x = ImHashStr("##modal_placed_x"),
                placed_y = ImHashStr("##modal_placed_y"), placed_w = ImHashStr("##modal_placed_w"),
                placed_h = ImHashStr("##modal_placed_h");
  const ImVec2 centre(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y / 2);
  ImGuiCond cond = ImGuiCond_FirstUseEver;
  if (ImGuiWindow* before = ImGui::FindWindowByName(title.c_str())) {
    ImGuiStorage& st = before->StateStorage;
    if (st.GetBool(too_big)) {
      const bool dragged = before->Pos.x != st.GetFloat(placed_x) || before->Pos.y != st.GetFloat(placed_y);
      if (dragged) st.SetBool(too_big, false);
      else cond = ImGuiCond_Always;
    }
  }
  ImGui::SetNextWindowPos(centre, cond, ImVec2(0.5f, 0.5f));
  bool open = true;
  ImGuiWindowFlags flags = ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse;
  bool drawn = ImGui::Begin(title.c_str(), form.open ? &open : nullptr, flags);
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  {
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    const ImVec2 pad = ImGui::GetStyle().DisplaySafeAreaPadding;
    const bool fills = w->Size.x + pad.x * 2 >= vp->Size.x - 1 || w->Size.y + pad.y * 2 >= vp->Size.y - 1;
    ImGuiStorage& st = w->StateStorage;
    // Too big now: centre it again in the next frames; once it fits and its size holds: done.
    const bool same_size = w->Size.x == st.GetFloat(placed_w) && w->Size.y == st.GetFloat(placed_h);
    if (fills) st.SetBool(too_big, true);
    else if (cond == ImGuiCond_Always && same_size) st.SetBool(too_big, false);
    st.SetFloat(placed_x, w->Pos.x);
    st.SetFloat(placed_y, w->Pos.y);
    st.SetFloat(placed_w, w->Size.x);
    st.SetFloat(placed_h, w->Size.y);
  }
  if (drawn) contents();
  ImGui::End();
  if (form.open && !open) {
    *form.open = false;
    shown.closed = true;
  }
  if (form.escape_cancels && escape_down()) shown.escape = true;
  return shown;
}

}  // namespace kavri::gui
