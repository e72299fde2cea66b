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

class App;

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

// The Receive page's pending offers block (drawn when there are offers); the card of an
// accepted incoming offer is the page's own.
void pending_offers_block(App& app);

// Accepts an incoming offer at the tag service; the offer leaves the queue and the cards at once.
// Without a download folder the folder chooser opens first and the accept waits for it.
void accept_tag_offer(App& app, const signal::TagEvent& offer, bool also_trust);
// Frame step: the accept that waited for the chooser goes on once a folder was chosen, and
// is dropped when the chooser was cancelled.
void accept_after_folder_step(App& app);
// Declines it; failures are only printed.
void decline_tag_offer(App& app, const std::string& offer_id);

// The transfer task's report of a completed offer: POST /offers/{id}/complete for the service
// at `signal_url`, on the runtime; nothing waits for it.
std::function<void(std::string offer_id, std::string signal_url)> offer_completion_hook(runtime::Executor ex);

}  // namespace kavri::gui
