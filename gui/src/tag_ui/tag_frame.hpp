// The tag steps of the window's frame: the upkeep with its real tasks, and the hand-off of the
// tag state's claim toast and pending notices to the shell's message slots; the offers the
// pages send, withdraw, accept and decline, each carried out through the tag host.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <kavri/agent/catalog.hpp>
#include <kavri/tag/tasks.hpp>

#include "sas/sas_prompt.hpp"
#include "session/session_control.hpp"
#include "shell/page.hpp"
#include "tag_ui/tag_state.hpp"

namespace kavri::gui {

// What the tag steps and the tag parts of the pages read and change, named once when the
// window is built (the App holds one over its own records): the tag page state, session
// control (the transfer records, the page shown, the notices, the runtime and the repaint
// handle, the sign-in record), the settings (the tag switch follows the service), the events
// the notifications step takes, the security-code prompts (the offer window waits behind them)
// and the one way to change the main page.
struct TagHost {
  TagPageState& tag;
  SessionHost& session;
  SettingsState& settings;
  std::vector<signal::TagEvent>& notify_events;
  const SasGroup& sas;
  std::function<void(Page)> set_page;
};

// Frame step 14: tag service upkeep and results.
void tag_upkeep_step(TagHost& host);

// Frame steps after the notice hand-off: the offer reset, then the offer events (the own
// offer, acceptances starting sessions, closed offers, the badge).
void tag_offer_steps(TagHost& host);

// Offers the live catalog's files to the chosen recipient (tag.offers.recipient): nothing
// without a recipient or files; otherwise the offer request is raised until its result.
void send_tag_offer(TagHost& host);

// Withdraws the user's own offer; failures are only printed.
void cancel_tag_offer(TagHost& host, const std::string& offer_id);

// Fetches the contact list once refresh_contacts_due said it is due (it marked the fetch
// running); the answer comes back on the tag result channel.
void refresh_tag_contacts(TagHost& host);

// The offer's file list: name and size per catalog entry, in catalog order.
std::vector<tag::OfferFile> offer_files(const std::vector<agent::CatalogDisplay>& entries);

}  // namespace kavri::gui
