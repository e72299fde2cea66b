/*
 * Manages the lifetime of the tag page state: invalidating running tasks, emptying the record for
 * another account, and supplying the client and post target that new tasks need. The generation
 * ties these together, since tag_post stamps it and a bump makes earlier stamps stale.
 */
#include "tag_ui/tag_state.hpp"

#include <kavri/tag/pins.hpp>

#include "i18n/i18n.hpp"

namespace kavri::gui {

void bump_tag_generation(TagPageState& s) {
  // Raised before the cancel, so whatever the inbox task still posts is already stale.
  s.generation += 1;
  s.shared_generation->store(s.generation);
  if (s.inbox_task) {
    // Moved out first, so inbox_task is already empty while cancel runs.
    auto task = std::move(*s.inbox_task);
    s.inbox_task.reset();
    if (task.cancel) task.cancel();
  }
  // The cancelled task's own InboxDown would be dropped as stale, so the flag has to be cleared
  // here.
  s.inbox_connected = false;
}

void reset_tag_state(TagPageState& s) {
  bump_tag_generation(s);
  s.own_tag.reset();
  s.enabled_on_server = true;
  s.profile_loaded = false;
  s.tag_service_unavailable = false;
  // Answers to running requests are now dropped and can no longer clear the in-flight flags, so
  // this reset must do it, here and below.
  s.refresh_in_flight = false;
  s.last_refresh.reset();
  s.offer_cards.clear();
  s.incoming_offers.clear();
  s.offer_accept_events.clear();
  s.unseen_offer_count = 0;
  s.server_capabilities.reset();
  s.pending_enabled.reset();
  s.contacts.clear();
  s.last_contacts_fetch.reset();
  s.contacts_in_flight = false;
  s.pins_view.clear();
  s.resolved = ResolvedNone{};
  s.lookup_in_flight = false;
  // A lookup of the previous account is dropped when it answers.
  s.picker.lookup_generation += 1;
  s.picker.lookup_running = false;
  s.picker.lookup_started_at.reset();
  s.picker.tag_lookup.reset();
  s.receive_trust.clear();
  s.accept_after_folder.reset();
  s.pending_outgoing_offer = std::monostate{};
  s.incoming_accept_result.reset();
  s.closed_offer_ids.clear();
  s.chat_inbox_events.clear();
  s.chat_send_results.clear();
  s.chat_history_results.clear();
  s.notify_events.clear();
  s.tag_error_notes.clear();
  s.chat_delete_failures.clear();
  s.claim_input.clear();
  s.tag_suggestions.clear();
  s.availability = AvailIdle{};
  s.claim_marks = ClaimMarks{};
  s.key_registered = false;
  s.identity_ready = false;
  // The records in offers are not cleared here; this flag requests their reset.
  s.offer_reset_request = true;
}

void reload_tag_pins(TagPageState& s) {
  s.pins_view.clear();
  auto loaded = tag::load_tag_pins();
  if (!loaded) return;
  for (const auto& [key, pin] : loaded->file.pins)
    s.pins_view[key] = tag::PinView{pin.pubkey, static_cast<std::int64_t>(pin.first_seen),
                                    static_cast<std::int64_t>(pin.last_verified), pin.verified};
}

const tag::TagClient& tag_client_for(TagPageState& s, std::string_view api_base) {
  // A changed base replaces the client, so the returned reference must not be kept across calls.
  if (!s.cached_client || s.client_base != api_base) {
    s.cached_client = tag::tag_client_new(api_base);
    s.client_base = std::string(api_base);
  }
  return *s.cached_client;
}

tag::TagPost tag_post(const TagPageState& s, std::function<void()> repaint) {
  // With generation 4 stamped here, a bump to 5 makes the task's messages stale.
  return tag::TagPost{s.sender, std::move(repaint), s.generation};
}

std::string tag_text(std::string_view key, std::string_view fallback, std::string_view tag) {
  // Pass the bare tag: "ann" becomes "@ann".
  std::string at = "@" + std::string(tag);
  return tr_fill(key, fallback, {Fill{"tag", at}});
}

}  // namespace kavri::gui
