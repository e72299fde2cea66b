// The incoming offer window: the oldest offer of incoming_offers in a modal window with
// Accept, Decline and Later. Trusting the sender is a separate, visible choice that starts
// off; accepting alone never adds trust.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "session/session_types.hpp"
#include "tag_ui/tag_state.hpp"

namespace kavri::gui {

struct TagHost;

enum class OfferAnswer : std::uint8_t { Accept = 1, Decline = 2, Later = 3 };

// True when the sender is a trusted contact or has a pinned identity key.
bool offer_sender_known(const TagPageState& s, std::string_view sender);

// Keeps offer_sender_seen on the front offer's sender; a new sender starts untrusted.
void follow_offer_sender(TagPageState& s, std::string_view sender);

// What an answer starts.
struct OfferAnswerWork {
  std::optional<std::pair<signal::TagEvent, bool>> accept;  // the offer and the also-trust choice
  std::optional<std::string> decline;                         // the offer id
};

// Carries out the answer for the front offer of incoming_offers.
OfferAnswerWork apply_offer_answer(TagPageState& s, OfferAnswer answer, const std::optional<AcceptedOffer>& accepted,
                                   bool session_busy, std::vector<std::string>& notices);

// One file of an offer's list: "• name  (size)".
std::string offer_file_line(const signal::TagFile& f);

// The body text of an offer: one file by name, else the count; with the total size.
std::string offer_body_text(const signal::TagEvent& offer);

// The window's body for `offer` (`known`: a trusted or pinned sender): its text, its files,
// the unknown-sender warning, the trust choice and the three buttons; the answer clicked.
std::optional<OfferAnswer> incoming_offer_body(TagPageState& s, const signal::TagEvent& offer, bool known);

// Frame step 8: shows the front offer when no other prompt stands before it.
void incoming_offer_step(TagHost& host);

}  // namespace kavri::gui
