/*
 * Holds the rules for file offers and for claiming a tag, worked out on TagPageState; what is to
 * be started goes out through return values and hooks. offer_events_step takes what has collected
 * in the state, such as creation results, acceptances and closed ids, and updates outgoing_offer
 * and accepted_offer from it. accepted_offer is one record shared by sending and receiving, so its
 * side decides which of two competing offers waits. For claims, claim_debounce and
 * apply_claim_actions set availability and hand the caller the names to check or claim.
 */
#include "tag_ui/tag_offers.hpp"

#include <algorithm>
#include <cstdio>

#include <kavri/core/code.hpp>
#include <kavri/runtime/log.hpp>
#include <kavri/runtime/text.hpp>

#include "i18n/i18n.hpp"

namespace kavri::gui {

namespace {

std::string normalised(std::string_view tag) {
  auto n = core::normalize_handle(tag);
  // A tag that cannot be normalised is kept as given and so takes part in the comparison with its
  // raw text.
  return n ? *n : std::string(tag);
}

void clear_offer_records(TagPageState& s, std::optional<AcceptedOffer>& accepted_offer) {
  s.offers.outgoing_offer.reset();
  s.offers.offer_request = false;
  s.offers.recipient.reset();
  accepted_offer.reset();
}

}  // namespace

bool acceptance_sender_matches(std::string_view sender, std::string_view recipient) {
  if (sender.empty()) return true;
  return normalised(sender) == normalised(recipient);
}

void offer_events_step(TagPageState& s, std::optional<AcceptedOffer>& accepted_offer, bool& offer_send,
                       std::vector<std::string>& notices, const OfferEventInputs& in, const OfferEventHooks& hooks) {
  auto& own = s.offers.outgoing_offer;
  // 1. The creation result.
  PendingOutgoingOffer pending = std::move(s.pending_outgoing_offer);
  // Moving out of a variant leaves its alternative in place, so without this line the same result
  // would be handled again next frame.
  s.pending_outgoing_offer = std::monostate{};
  if (auto* err = std::get_if<std::string>(&pending)) {
    notices.push_back(std::move(*err));
    s.offers.offer_request = false;
  } else if (auto* rec = std::get_if<tag::OutgoingOffer>(&pending)) {
    own = OwnOffer{std::move(*rec), false};
    s.offers.offer_request = false;
  }
  // 2. Expiry: strictly after the expiry time plus 60 s.
  if (own && !own->answered && own->offer.expiry > 0 && own->offer.expiry + 60 < in.unix_now) {
    notices.push_back(tag_text("offer.expired", "Your file offer to {tag} has expired.", own->offer.to));
    own.reset();
  }
  // 3. Acceptances of the user's offer.
  std::vector<OfferAcceptEvent> queue;
  // Swapped out first, so an acceptance pushed back below waits for the next call instead of being
  // met again in this loop.
  queue.swap(s.offer_accept_events);
  for (auto& e : queue) {
    if (!own || own->offer.id != e.offer_id || e.room.empty()) continue;
    if (!acceptance_sender_matches(e.peer_tag, own->offer.to)) {
      runtime::log_warn("tag", "offer acceptance from another tag than the recipient dropped");
      continue;
    }
    if (accepted_offer && accepted_offer->side == OfferSide::Receive) {
      s.offer_accept_events.push_back(std::move(e));  // a pending receive goes first
      continue;
    }
    std::string peer = e.peer_tag.empty() ? own->offer.to : e.peer_tag;
    accepted_offer = AcceptedOffer{e.room, peer, e.offer_id, OfferSide::Send};
    // Makes the expiry rule skip the offer while it waits for a running session to finish; with no
    // session running, own is reset just below.
    own->answered = true;
    offer_send = true;
    if (hooks.session_busy && hooks.session_busy()) {
      notices.push_back(tag_text("offer.accepted_start", "{tag} accepted your offer — press Send when the current transfer has finished.", peer));
    } else {
      own.reset();
      if (hooks.start_send) hooks.start_send();
    }
  }
  // 4. Offers the other side closed.
  std::vector<std::string> closed;
  closed.swap(s.closed_offer_ids);
  for (const auto& id : closed) {
    // AcceptedOffer carries the offer id for both directions, so a close clears a pending send or
    // a pending receive alike.
    if (own && own->offer.id == id) own.reset();
    if (accepted_offer && accepted_offer->offer_id == id) accepted_offer.reset();
  }
  // 5. The result of accepting an incoming offer.
  if (auto r = std::move(s.incoming_accept_result)) {
    // A moved-from optional still holds a value, so it has to be emptied by hand or the result
    // would be handled again.
    s.incoming_accept_result.reset();
    // A pending send turns away a successful accept only; a failed one falls through to the next
    // branch and shows its own error.
    if (accepted_offer && accepted_offer->side == OfferSide::Send && r->room) {
      notices.push_back(tag_text("offer.send_ready_first", "Your offer to {tag} is ready to send — start or cancel it before accepting an incoming offer.", accepted_offer->peer_tag));
    } else if (!r->room) {
      notices.push_back(std::move(r->room.error()));
    } else {
      accepted_offer = AcceptedOffer{*r->room, r->sender_tag, r->offer_id, OfferSide::Receive};
      if (hooks.session_busy && hooks.session_busy()) {
        notices.push_back(tag_text("offer.accepted_ready", "Ready to receive from {tag} — press Receive to start.",
                                   r->sender_tag));
      } else if (hooks.start_receive) {
        hooks.start_receive();
      }
    }
  }
  // 6. The badge.
  if (in.receive_page_in_view) s.unseen_offer_count = 0;
}

// offer_id must not point into an entry of either list, since removal shifts and destroys entries
// while the id is still being compared.
void accept_offer_locally(TagPageState& s, std::string_view offer_id) {
  auto same = [&](const signal::TagEvent& e) { return e.id == offer_id; };
  s.incoming_offers.erase(std::remove_if(s.incoming_offers.begin(), s.incoming_offers.end(), same),
                          s.incoming_offers.end());
  s.offer_cards.erase(std::remove_if(s.offer_cards.begin(), s.offer_cards.end(), same), s.offer_cards.end());
  if (s.unseen_offer_count > 0) s.unseen_offer_count -= 1;
}

void decline_offer_locally(TagPageState& s, std::string_view offer_id) {
  auto same = [&](const signal::TagEvent& e) { return e.id == offer_id; };
  s.incoming_offers.erase(std::remove_if(s.incoming_offers.begin(), s.incoming_offers.end(), same),
                          s.incoming_offers.end());
  auto before = s.offer_cards.size();
  s.offer_cards.erase(std::remove_if(s.offer_cards.begin(), s.offer_cards.end(), same), s.offer_cards.end());
  // Comparing sizes tells whether a card went; several cards with one id still lower the count by
  // one.
  if (s.offer_cards.size() != before && s.unseen_offer_count > 0) s.unseen_offer_count -= 1;
}

bool refresh_contacts_due(TagPageState& s, TagClock::time_point now, std::chrono::seconds max_age) {
  if (!s.tag_account_id || s.tag_service_unavailable) return false;
  if (s.last_contacts_fetch) {
    if (now < *s.last_contacts_fetch) return false;
    // The age is cut to whole seconds: with a limit of 60, an age of 59.9 s becomes 59 and is too
    // young.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - *s.last_contacts_fetch) < max_age) return false;
  }
  if (s.contacts_in_flight) return false;
  s.contacts_in_flight = true;
  reload_tag_pins(s);
  return true;
}

void offer_reset_step(TagPageState& s, std::optional<AcceptedOffer>& accepted_offer, bool signed_in,
                      bool session_busy, const std::function<void()>& clear_peer_identity) {
  bool requested = s.offer_reset_request;
  s.offer_reset_request = false;
  if (requested) {
    clear_offer_records(s, accepted_offer);
    if (!session_busy && clear_peer_identity) clear_peer_identity();
  }
  if (!signed_in) clear_offer_records(s, accepted_offer);
}

bool claim_prompt_shown(const TagPageState& s) {
  // claim_requested wins over an earlier dismissal; without it the prompt needs enabled_copy set
  // and no dismissal.
  return s.tag_account_id && s.profile_loaded && !s.tag_service_unavailable && !s.own_tag &&
         (s.claim_marks.claim_requested || (s.enabled_copy && !s.claim_marks.claim_dismissed));
}

ClaimDebounce claim_debounce(TagPageState& s, TagClock::time_point now) {
  ClaimDebounce out;
  if (!s.claim_marks.typed_at) return out;
  const auto at = *s.claim_marks.typed_at;
  if (now < at || now - at < kClaimCheckPause) {
    // This is the full pause, not the remainder: a frame 300 ms after typing asks for another 400
    // ms, though an earlier frame may run the check.
    out.repaint_after = kClaimCheckPause;
    return out;
  }
  s.claim_marks.typed_at.reset();
  const std::string_view typed = runtime::trim(s.claim_input);
  if (typed.empty()) {
    s.availability = AvailIdle{};
    return out;
  }
  auto n = core::normalize_handle(typed);
  if (!n) {
    s.availability = AvailInvalid{};
    return out;
  }
  s.availability = AvailChecking{*n};
  out.check = *n;
  return out;
}

ClaimStarts apply_claim_actions(TagPageState& s, const std::vector<ClaimAction>& actions, bool escape) {
  ClaimStarts out;
  for (const auto& a : actions) {
    switch (a.kind) {
      case ClaimAction::Kind::Claim:
        s.availability = AvailClaiming{};
        out.claims.push_back(a.name);
        break;
      case ClaimAction::Kind::Later:
        // Both flags must change, because claim_prompt_shown lets claim_requested override
        // claim_dismissed.
        s.claim_marks.claim_requested = false;
        s.claim_marks.claim_dismissed = true;
        break;
      case ClaimAction::Kind::PickSuggestion:
        s.claim_input = a.name;
        // The picked name is checked at once, so a pause still running from typing is dropped to
        // avoid a second check.
        s.claim_marks.typed_at.reset();
        s.availability = AvailChecking{a.name};
        out.checks.push_back(a.name);
        break;
    }
  }
  // Escape dismisses like Later but comes after the loop, so claims and checks from the same
  // frame's actions are still returned.
  if (escape) {
    s.claim_marks.claim_requested = false;
    s.claim_marks.claim_dismissed = true;
  }
  return out;
}

}  // namespace kavri::gui
