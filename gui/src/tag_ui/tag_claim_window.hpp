// The tag claim window: invites a signed-in user without a @tag to choose one, checks the
// typed name 400 ms after the last change, shows the service's suggestions and claims the
// chosen name.
#pragma once

#include <string>
#include <vector>

#include <kavri/runtime/runtime.hpp>

#include "kavri/window/repaint.hpp"
#include "tag_ui/tag_offers.hpp"

namespace kavri::gui {

// What the claim window uses: the tag state it works on, the tag service's address, where its
// requests run and the repaint their answers ask for.
struct TagClaimContext {
  TagPageState& tag;
  std::string service;             // the tag service's base address (the signalling URL)
  runtime::Executor runtime;
  window::RepaintHandle repaint;
  bool other_prompt_first = false;  // the security-level chooser or a security-code prompt is due
};

// True when the Claim button may be pressed: the check found the name available and the
// input, normalised, is that name.
bool claim_enabled(const TagPageState& s);

// Draws the window body and returns the actions of this frame.
std::vector<ClaimAction> claim_window_body(TagPageState& s, TagClock::time_point now);

// Frame step: the claim prompt (suggestions once, the debounced check, the window, its
// actions and Escape). Returns true while the window is shown.
bool tag_claim_step(TagClaimContext& c);

}  // namespace kavri::gui
