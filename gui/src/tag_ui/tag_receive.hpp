// Contact offers on the Receive page: the pending offers with Decline and Accept per row and a
// trust choice per row that starts off, the card of an accepted offer waiting for its
// session, and the report to the tag service that an offered transfer completed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <kavri/runtime/runtime.hpp>

#include "session/session_types.hpp"
#include "tag_ui/tag_state.hpp"

namespace kavri::gui {

struct TagHost;

// The offers of the pending list (offer cards of kind "offer"), in list order.
std::vector<signal::TagEvent> pending_offers(const TagPageState& s);

// A row's file summary: none, one name, two names, or two names and " +N".
std::string offer_file_summary(const signal::TagEvent& offer);

// What a row's answer starts.
struct PendingOfferWork {
  std::optional<std::pair<signal::TagEvent, bool>> accept;  // the offer and the also-trust choice
  std::optional<std::string> decline;                         // the offer id
};
// Accept or decline of one row. Accepting while a session runs, or while the peer's
// acceptance of the user's own offer waits to be sent, only adds a notice (the offer stays).
// The trust choice is the row's box; never implied by accepting.
PendingOfferWork apply_pending_answer(TagPageState& s, const signal::TagEvent& offer, bool accept,
                                      const std::optional<AcceptedOffer>& accepted, bool session_busy,
                                      std::vector<std::string>& notices);

// What the pending offers block asked for while it was drawn; the host carries it out after
// the page is drawn.
struct PendingOffersIntent {
  bool refresh_contacts = false;  // the contact list is due (refresh_contacts_due marked it running)
  // The row answered: its offer and whether it was accepted.
  std::optional<std::pair<signal::TagEvent, bool>> answer;
};

// The Receive page's pending offers block (drawn when there are offers); the card of an
// accepted incoming offer is the page's own.
PendingOffersIntent pending_offers_block(TagPageState& s);
// Carries out what the block asked for: the contact list's fetch, then the row's answer
// (apply_pending_answer, then the decline or the accept).
void apply_pending_offers(TagHost& host, const PendingOffersIntent& intent);

// Accepts an incoming offer at the tag service; the offer leaves the queue and the cards at once.
// Without a download folder the folder chooser opens first and the accept waits for it.
void accept_tag_offer(TagHost& host, const signal::TagEvent& offer, bool also_trust);
// Frame step: the accept that waited for the chooser goes on once a folder was chosen, and
// is dropped when the chooser was cancelled.
void accept_after_folder_step(TagHost& host);
// Declines it; failures are only printed.
void decline_tag_offer(TagHost& host, const std::string& offer_id);

// The transfer task's report of a completed offer: POST /offers/{id}/complete for the service
// at `signal_url`, on the runtime; nothing waits for it.
std::function<void(std::string offer_id, std::string signal_url)> offer_completion_hook(runtime::Executor ex);

}  // namespace kavri::gui
