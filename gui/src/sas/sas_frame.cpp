#include "sas/sas_frame.hpp"

#include <imgui.h>

#include <kavri/agent/sas_gate.hpp>
#include <kavri/runtime/fatal.hpp>

#include "sas/sas_handler.hpp"
#include "sas/sas_window.hpp"
#include "sas/security_level.hpp"
#include "shell/app.hpp"
#include "kit/modal.hpp"

namespace kavri::gui {

void register_app_sas_handler(const window::RepaintHandle& repaint, SessionControl& control, const SasGroup& sas) {
  SasHandlerDeps deps;
  deps.repaint = repaint;
  deps.peer = control.peer_identity;
  deps.prompts = sas.prompts;
  register_sas_confirm_handler(std::move(deps));
  // Stopping the session empties the queue: the waiting confirmations then refuse.
  control.clear_sas_prompts = [prompts = sas.prompts] {
    runtime::locked(prompts->m, [&] { prompts->prompts.clear(); });
  };
}

bool security_chooser_due(const SettingsState& settings, bool profile_locked) {
  return !settings.security_profile && !profile_locked;
}

std::size_t sas_prompt_count(const SasGroup& sas) {
  if (!sas.prompts) return 0;
  return runtime::locked(sas.prompts->m, [&] { return sas.prompts->prompts.size(); });
}

bool sas_prompt_waiting(const SasGroup& sas) { return sas_prompt_count(sas) > 0; }

void security_chooser_step(SettingsState& settings, bool profile_locked, window::Frame& frame) {
  if (!security_chooser_due(settings, profile_locked)) return;
  bool confirmed = false;
  bool appearing = false;
  modal_window({"security_chooser", kPromptBackdropAlpha, "security.title", nullptr, false}, [&] {
    appearing = ImGui::IsWindowAppearing();
    security_chooser_body(settings.active_security_level, confirmed);
  });
  // A window sized to its contents is laid out, unseen, in the frame it appears: draw the
  // next one too, or an idle window would show only the backdrop.
  if (appearing) frame.request_repaint();
  if (!confirmed) return;
  // The settings save later in this frame writes the chosen level.
  settings.security_profile = settings.active_security_level;
  agent::set_security_level(static_cast<std::uint8_t>(settings.active_security_level));
  frame.request_repaint();
}

void sas_prompt_step(SasGroup& sas, TagPageState& tag, const RuntimeGroup& rt, window::Frame& frame) {
  if (!sas.prompts) return;
  SasWindowHooks hooks;
  if (rt.runtime) hooks.executor = rt.handle();
  hooks.repaint = frame.repaint();
  hooks.pins_changed = [written = sas.pins_written] { written->store(true); };
  (void)sas_window_step(*sas.prompts, hooks);
  // A pin written for a confirmation (in an earlier frame, or just now without a runtime): the
  // pins that the offer window and the recipient picker read are read again.
  if (sas.pins_written->exchange(false)) reload_tag_pins(tag);
}

}  // namespace kavri::gui
