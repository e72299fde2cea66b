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

void register_app_sas_handler(App& app) {
  SasHandlerDeps deps;
  deps.repaint = app.shell.repaint;
  deps.peer = app.transfer.control.peer_identity;
  deps.prompts = app.sas.prompts;
  register_sas_confirm_handler(std::move(deps));
  // Stopping the session empties the queue: the waiting confirmations then refuse.
  app.transfer.control.clear_sas_prompts = [prompts = app.sas.prompts] {
    runtime::locked(prompts->m, [&] { prompts->prompts.clear(); });
  };
}

bool security_chooser_due(const App& app) { return !app.settings.security_profile && !app.profile.locked; }

std::size_t sas_prompt_count(const App& app) {
  if (!app.sas.prompts) return 0;
  return runtime::locked(app.sas.prompts->m, [&] { return app.sas.prompts->prompts.size(); });
}

bool sas_prompt_waiting(const App& app) { return sas_prompt_count(app) > 0; }

void security_chooser_step(App& app, window::Frame& frame) {
  if (!security_chooser_due(app)) return;
  bool confirmed = false;
  bool appearing = false;
  modal_window({"security_chooser", kPromptBackdropAlpha, "security.title", nullptr, false}, [&] {
    appearing = ImGui::IsWindowAppearing();
    security_chooser_body(app.settings.active_security_level, confirmed);
  });
  // A window sized to its contents is laid out, unseen, in the frame it appears: draw the
  // next one too, or an idle window would show only the backdrop.
  if (appearing) frame.request_repaint();
  if (!confirmed) return;
  // The settings save later in this frame writes the chosen level.
  app.settings.security_profile = app.settings.active_security_level;
  agent::set_security_level(static_cast<std::uint8_t>(app.settings.active_security_level));
  frame.request_repaint();
}

void sas_prompt_step(App& app, window::Frame& frame) {
  if (!app.sas.prompts) return;
  SasWindowHooks hooks;
  if (app.rt.runtime) hooks.executor = app.rt.handle();
  hooks.repaint = frame.repaint();
  hooks.pins_changed = [written = app.sas.pins_written] { written->store(true); };
  (void)sas_window_step(*app.sas.prompts, hooks);
  // A pin written for a confirmation (in an earlier frame, or just now without a runtime): the
  // pins that the offer window and the recipient picker read are read again.
  if (app.sas.pins_written->exchange(false)) reload_tag_pins(app.tag);
}

}  // namespace kavri::gui
