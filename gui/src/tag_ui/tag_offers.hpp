// Contact file offers in the frame, as plain functions over the tag page state and the
// session control's offer records: the user's own offer (its life, its expiry one minute
// after its expiry time, its acceptance starting the session), offers closed by the other
// side, the result of accepting an incoming offer, the badge, the local bookkeeping of
// accepting and declining, and the offer reset after a tag state reset or a sign-out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session/session_types.hpp"
#include "tag_ui/tag_state.hpp"

namespace kavri::gui {

// What the offer events may start.
struct OfferEventHooks {
  std::function<bool()> session_busy;
  // Switch to the Send page and start the session that serves accepted_offer.
  std::function<void()> start_send;
  // Switch to the Receive page, clear the typed code and start the session.
  std::function<void()> start_receive;
};

struct OfferEventInputs {
  std::int64_t unix_now = 0;          // wall clock, whole seconds (0 before the epoch)
  bool receive_page_in_view = false;  // the Receive page shown and no overlay open
};

// One frame of offer events. `notices` is the App's notice list.
void offer_events_step(TagPageState& s, std::optional<AcceptedOffer>& accepted_offer, bool& offer_send,
                       std::vector<std::string>& notices, const OfferEventInputs& in, const OfferEventHooks& hooks);

// True when an acceptance may start hosting the user's own offer: its sender is empty or
// names the offer's recipient (both normalised).
bool acceptance_sender_matches(std::string_view sender, std::string_view recipient);

// Accepting an incoming offer, locally: the entries with that id leave incoming_offers and the
// offer cards; the unseen count drops by one (not below 0) in any case.
void accept_offer_locally(TagPageState& s, std::string_view offer_id);
// Declining: the same removal; the unseen count drops only when an offer card went.
void decline_offer_locally(TagPageState& s, std::string_view offer_id);

// The contact-list refresh rule: true when a fetch is to start now (signed in, service
// available, the last list at least `max_age` whole seconds old or none, none in flight);
// it then marks the fetch in flight and reloads the pins view.
bool refresh_contacts_due(TagPageState& s, TagClock::time_point now, std::chrono::seconds max_age);

// The offer reset of every frame after the claim prompt: after a tag state reset the offer
// records are cleared (and the peer identity when no session runs); while signed out the
// offer records are cleared every frame.
void offer_reset_step(TagPageState& s, std::optional<AcceptedOffer>& accepted_offer, bool signed_in,
                      bool session_busy, const std::function<void()>& clear_peer_identity);

// The claim prompt's rules.
struct ClaimPromptInputs {
  bool signed_in = false;  // tag account id present
};
bool claim_prompt_shown(const TagPageState& s);

inline constexpr std::chrono::milliseconds kClaimCheckPause{400};

struct ClaimDebounce {
  std::optional<std::string> check;  // start an availability check for this normalised name
  std::optional<TagClock::duration> repaint_after;
};
// Step 3 of the claim prompt: 400 ms after the last change of the input the typed name is
// checked (availability checking), or marked invalid / idle without a request.
ClaimDebounce claim_debounce(TagPageState& s, TagClock::time_point now);

// The claim window's actions.
struct ClaimAction {
  enum class Kind : std::uint8_t { Claim, Later, PickSuggestion };
  Kind kind = Kind::Later;
  std::string name;
};
struct ClaimStarts {
  std::vector<std::string> claims;  // claim_tag_task for each
  std::vector<std::string> checks;  // check_tag_availability for each
};
ClaimStarts apply_claim_actions(TagPageState& s, const std::vector<ClaimAction>& actions, bool escape);

}  // namespace kavri::gui
