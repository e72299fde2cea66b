// The tag steps of the App's frame: the upkeep with its real tasks, and the hand-off of the
// tag state's claim toast and pending notices to the shell's message slots.
#pragma once

namespace kavri::gui {

class App;

// Frame step 14: tag service upkeep and results.
void tag_upkeep_step(App& app);

// Frame steps after the notice hand-off: the offer reset, then the offer events (the own
// offer, acceptances starting sessions, closed offers, the badge).
void tag_offer_steps(App& app);

}  // namespace kavri::gui
