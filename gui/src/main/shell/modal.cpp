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

  // The window, right above its backdrop.
  std::string title = tr(form.title_key);
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y / 2), ImGuiCond_FirstUseEver,
                          ImVec2(0.5f, 0.5f));
  bool open = true;
  ImGuiWindowFlags flags = ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse;
  bool drawn = ImGui::Begin(title.c_str(), form.open ? &open : nullptr, flags);
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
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
