/*
 * Shows one short message near the bottom of the window and fades it out by age. Setting a message
 * replaces the one in the slot, and a hand-off moves texts waiting in other slots into it. The
 * per-frame step either drops an expired message or draws it and asks for another frame; age and
 * opacity are worked out anew from the time it was set.
 */
#include "shell/flash.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "kavri/window/record.hpp"

namespace kavri::gui {

double flash_age(const FlashMessage& m, FlashClock::time_point now) {
  // A frame time taken before the message was set counts as age zero, not as a negative age.
  if (now <= m.set_at) return 0;
  return std::chrono::duration<double>(now - m.set_at).count();
}

bool flash_expired(const FlashMessage& m, FlashClock::time_point now) { return flash_age(m, now) > kFlashLife; }

float flash_opacity(const FlashMessage& m, FlashClock::time_point now) {
  // Clamped to full until only kFlashFade of the life is left, then falls evenly: with half of
  // that left the opacity is 0.5.
  double o = (kFlashLife - flash_age(m, now)) / kFlashFade;
  return static_cast<float>(std::clamp(o, 0.0, 1.0));
}

std::uint8_t fade_channel(std::uint8_t c, float opacity) {
  // Rounds half up: 255 at opacity 0.5 gives 127.5 + 0.5, so 128.
  double v = std::floor(c * static_cast<double>(opacity) + 0.5);
  return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
}

void set_flash(std::optional<FlashMessage>& slot, std::string text, FlashClock::time_point now) {
  slot = FlashMessage{std::move(text), now};
}

void hand_off_flash(std::optional<FlashMessage>& flash, std::span<std::optional<std::string>* const> pending,
                    FlashClock::time_point now) {
  for (auto* slot : pending) {
    if (!slot || !*slot) continue;
    // Each text replaces the one before it, so the last filled slot in the span wins.
    set_flash(flash, std::move(**slot), now);
    // An optional still holds a value after a move, so without this the slot would be taken again
    // on the next call.
    slot->reset();
  }
}

namespace {

ImU32 faded(const ImVec4& c, float opacity) {
  auto to8 = [](float v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
  return IM_COL32(fade_channel(to8(c.x), opacity), fade_channel(to8(c.y), opacity), fade_channel(to8(c.z), opacity),
                  fade_channel(to8(c.w), opacity));
}

void draw_flash(const FlashMessage& m, float opacity) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const ImGuiStyle& st = ImGui::GetStyle();
  // Bottom-centre 64 points above the bottom edge.
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y - 64), ImGuiCond_Always,
                          ImVec2(0.5f, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, faded(st.Colors[ImGuiCol_WindowBg], opacity));
  ImGui::PushStyleColor(ImGuiCol_Border, faded(st.Colors[ImGuiCol_Border], opacity));
  ImGui::PushStyleColor(ImGuiCol_Text, faded(st.Colors[ImGuiCol_Text], opacity));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 6);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
  constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs |
                                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize |
                                     ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;
  ImGui::SetNextWindowBgAlpha(1.0f);
  ImGui::Begin("##flash_message", nullptr, flags);
  // Works on the current window, so it must sit between Begin and End; repeated on each draw so
  // that a window raised later does not cover the message.
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  ImGui::TextUnformatted(m.text.c_str());
  window::note_last_item(window::ItemKind::Text, m.text);
  ImGui::End();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(3);
}

}  // namespace

void flash_step(std::optional<FlashMessage>& flash, window::Frame& frame) {
  if (!flash) return;
  if (flash_expired(*flash, frame.now)) {
    flash.reset();
    return;
  }
  draw_flash(*flash, flash_opacity(*flash, frame.now));
  // Keeps the fade moving when nothing else causes a frame.
  frame.request_repaint_after(kFlashRepaint);
}

}  // namespace kavri::gui
