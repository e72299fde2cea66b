// The security-code path inside the application: the handler registered at creation over
// the App's handles, and the two frame steps, the security-level chooser and the
// security-code window.
#pragma once

#include "kavri/window/window.hpp"
#include "sas/sas_prompt.hpp"

namespace kavri::gui {

class App;

// Registers the process-wide confirmation handler over the App's repaint handle, peer slot
// and prompt queue.
void register_app_sas_handler(App& app);

// The chooser is due while no level was chosen and the profile can be read.
bool security_chooser_due(const App& app);
// A prompt waits in the queue.
bool sas_prompt_waiting(const App& app);
// How many prompts wait (the notification step counts new ones).
std::size_t sas_prompt_count(const App& app);

// Frame step: the security-level chooser, while it is due. On Continue the chosen level
// becomes the stored one and the process-wide level.
void security_chooser_step(App& app, window::Frame& frame);
// Frame step: the security-code window over the oldest waiting prompt.
void sas_prompt_step(App& app, window::Frame& frame);

}  // namespace kavri::gui
