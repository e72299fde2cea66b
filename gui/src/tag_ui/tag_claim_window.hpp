// The tag claim window: invites a signed-in user without a @tag to choose one, checks the
// typed name 400 ms after the last change, shows the service's suggestions and claims the
// chosen name.
#pragma once

#include <string>
#include <vector>

#include "tag_ui/tag_offers.hpp"

namespace kavri::gui {

class App;

// True when the Claim button may be pressed: the check found the name available and the
// input, normalised, is that name.
bool claim_enabled(const TagPageState& s);

// Draws the window body and returns the actions of this frame.
std::vector<ClaimAction> claim_window_body(TagPageState& s, TagClock::time_point now);

// Frame step: the claim prompt (suggestions once, the debounced check, the window, its
// actions and Escape). Returns true while the window is shown.
bool tag_claim_step(App& app);

}  // namespace kavri::gui
