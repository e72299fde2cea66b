// The security-code path inside the application: the handler registered at creation over
// the window's handles, and the two frame steps, the security-level chooser and the
// security-code window.
#pragma once

#include <cstddef>

#include "kavri/window/window.hpp"
#include "sas/sas_prompt.hpp"
#include "settings/settings_state.hpp"

namespace kavri::gui {

struct SessionControl;
struct RuntimeGroup;
struct TagPageState;

// Registers the process-wide confirmation handler over the repaint handle, the session's peer
// slot and the prompt queue; stopping the session (`control`'s hook) empties the queue.
void register_app_sas_handler(const window::RepaintHandle& repaint, SessionControl& control, const SasGroup& sas);

// The chooser is due while no level was chosen and the profile can be read.
bool security_chooser_due(const SettingsState& settings, bool profile_locked);
// A prompt waits in the queue.
bool sas_prompt_waiting(const SasGroup& sas);
// How many prompts wait (the notification step counts new ones).
std::size_t sas_prompt_count(const SasGroup& sas);

// Frame step: the security-level chooser, while it is due. On Continue the chosen level
// becomes the stored one and the process-wide level.
void security_chooser_step(SettingsState& settings, bool profile_locked, window::Frame& frame);
// Frame step: the security-code window over the oldest waiting prompt; the pinning runs on
// `rt`'s runtime when there is one. A pin written makes the tag state read its pins again.
void sas_prompt_step(SasGroup& sas, TagPageState& tag, const RuntimeGroup& rt, window::Frame& frame);

}  // namespace kavri::gui
