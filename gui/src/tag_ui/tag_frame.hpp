// The tag steps of the App's frame: the upkeep with its real tasks, and the hand-off of the
// tag state's claim toast and pending notices to the shell's message slots.
#pragma once

#include <string>
#include <vector>

#include <kavri/agent/catalog.hpp>
#include <kavri/tag/tasks.hpp>

namespace kavri::gui {

class App;

// Frame step 14: tag service upkeep and results.
void tag_upkeep_step(App& app);

// Frame steps after the notice hand-off: the offer reset, then the offer events (the own
// offer, acceptances starting sessions, closed offers, the badge).
void tag_offer_steps(App& app);

// Offers the live catalog's files to the chosen recipient (tag.offers.recipient): nothing
// without a recipient or files; otherwise the offer request is raised until its result.
void send_tag_offer(App& app);


// Withdraws the user's own offer; failures are only printed.
void cancel_tag_offer(App& app, const std::string& offer_id);

// The offer's file list: name and size per catalog entry, in catalog order.
std::vector<tag::OfferFile> offer_files(const std::vector<agent::CatalogDisplay>& entries);

}  // namespace kavri::gui
