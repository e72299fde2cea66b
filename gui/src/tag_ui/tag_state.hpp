// The tag page state: everything the window knows about the tag service (own tag, contacts,
// chat traffic, file offers, the claim prompt, the live inbox). Tag tasks never touch it:
// they post a TagMsg on its result channel, stamped with the generation current when they
// started; the frame drains the channel into it on the GUI thread and drops every message of
// an older generation unread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <kavri/runtime/channel.hpp>
#include <kavri/signal/messages.hpp>
#include <kavri/tag/client.hpp>
#include <kavri/tag/records.hpp>
#include <kavri/tag/tasks.hpp>

namespace kavri::gui {

using TagClock = std::chrono::steady_clock;

// The claim prompt's availability check.
struct AvailIdle {
  bool operator==(const AvailIdle&) const = default;
};
struct AvailInvalid {
  bool operator==(const AvailInvalid&) const = default;
};
struct AvailChecking {
  std::string tag;
  bool operator==(const AvailChecking&) const = default;
};
struct AvailClaiming {
  bool operator==(const AvailClaiming&) const = default;
};
struct AvailAvailable {
  std::string tag;
  bool operator==(const AvailAvailable&) const = default;
};
struct AvailTaken {
  std::vector<std::string> suggestions;
  std::string tag;
  bool operator==(const AvailTaken&) const = default;
};
struct AvailError {
  std::string text;
  bool operator==(const AvailError&) const = default;
};
using AvailabilityState =
    std::variant<AvailIdle, AvailInvalid, AvailChecking, AvailClaiming, AvailAvailable, AvailTaken, AvailError>;

// The last tag lookup.
struct ResolvedNone {
  bool operator==(const ResolvedNone&) const = default;
};
struct ResolvedFound {
  tag::ResolvedTag record;
  bool operator==(const ResolvedFound&) const = default;
};
struct ResolvedNotFound {
  bool operator==(const ResolvedNotFound&) const = default;
};
struct ResolvedError {
  std::string text;
  bool operator==(const ResolvedError&) const = default;
};
using ResolvedState = std::variant<ResolvedNone, ResolvedFound, ResolvedNotFound, ResolvedError>;

struct ClaimMarks {
  std::optional<TagClock::time_point> typed_at;  // set by the claim window when the input changes
  bool suggestions_requested = false;
  bool claim_requested = false;  // the account menu asked for the window
  bool claim_dismissed = false;  // "Later" or Escape
};

// A recipient's acceptance of the user's own offer.
struct OfferAcceptEvent {
  std::string offer_id;
  std::string peer_tag;  // may be empty
  std::string room;      // may be empty
  bool operator==(const OfferAcceptEvent&) const = default;
};

// The outcome of the user accepting an incoming offer: the room, or the error text.
struct IncomingAcceptResult {
  std::string offer_id;
  std::string sender_tag;
  std::expected<std::string, std::string> room;
};

// The outcome of creating the user's own offer.
using PendingOutgoingOffer = std::variant<std::monostate, std::string, tag::OutgoingOffer>;

struct ChatSendResult {
  std::string peer_tag;
  std::string local_id;
  std::expected<tag::SentMessage, std::string> result;
};
struct ChatHistoryResult {
  std::string peer_tag;
  std::int64_t before = 0;
  std::expected<std::vector<tag::ChatMessage>, std::string> result;
};
struct TagNote {
  std::string tag;
  std::string text;
  bool operator==(const TagNote&) const = default;
};

// The identity seed load of a background thread (a keychain call must not hold the frame).
struct IdentityLoad {
  std::atomic<bool> loading{false};
  std::atomic<bool> loaded{false};
};

// The running inbox task as the upkeep sees it: whether it ended, and how to cancel it.
struct InboxTaskHandle {
  std::function<bool()> finished;
  std::function<void()> cancel;
  TagClock::time_point started{};
};

// The user's own offer waiting for an answer.
struct OwnOffer {
  tag::OutgoingOffer offer;
  bool answered = false;  // the recipient accepted
};

// The offer records the offer reset clears (not the tag state reset).
struct TagOfferRecords {
  std::optional<OwnOffer> outgoing_offer;
  bool offer_request = false;             // an offer creation is in flight
  std::optional<std::string> recipient;   // the tag chosen for an outgoing offer
};

// The sender of the offer the incoming offer window shows, with the trust choice.
struct OfferSenderSeen {
  std::string tag;
  bool trust = false;  // add the sender as trusted contact on accept; off until chosen
};

// The recipient picker's last lookup: the looked-up name and its outcome (found, not found,
// or the error text).
struct PickerLookup {
  std::string name;
  ResolvedState outcome;
  bool operator==(const PickerLookup&) const = default;
};

// The recipient picker of the Send page (the chosen recipient is offers.recipient).
struct RecipientPickerState {
  RecipientPickerState() : RecipientPickerState(runtime::unbounded_channel<tag::TagMsg>()) {}
  explicit RecipientPickerState(std::pair<runtime::Sender<tag::TagMsg>, runtime::Receiver<tag::TagMsg>> ch)
      : answers_tx(std::move(ch.first)), answers(std::move(ch.second)) {}
  bool target_is_tag = false;
  std::string input;
  std::optional<TagClock::time_point> lookup_started_at;  // the last edit; set: a lookup is due
  bool lookup_running = false;
  std::uint64_t lookup_generation = 0;  // raised for every lookup; its answers carry it
  std::optional<PickerLookup> tag_lookup;
  std::size_t stale_answers = 0;  // answers of older lookups dropped so far
  // The lookup answers, stamped with the lookup generation (not the tag generation).
  runtime::Sender<tag::TagMsg> answers_tx;
  runtime::Receiver<tag::TagMsg> answers;
};

struct TagPageState {
  TagPageState() : TagPageState(runtime::unbounded_channel<tag::TagMsg>()) {}
  explicit TagPageState(std::pair<runtime::Sender<tag::TagMsg>, runtime::Receiver<tag::TagMsg>> ch)
      : sender(std::move(ch.first)), receiver(std::move(ch.second)) {}
  TagPageState(const TagPageState&) = delete;
  TagPageState& operator=(const TagPageState&) = delete;

  runtime::Sender<tag::TagMsg> sender;
  runtime::Receiver<tag::TagMsg> receiver;
  std::string client_base;  // the API base the cached client was built for; empty: none
  std::vector<signal::TagEvent> offer_cards;
  std::deque<signal::TagEvent> incoming_offers;
  std::vector<OfferAcceptEvent> offer_accept_events;
  std::vector<std::string> pending_notices;
  std::vector<tag::Contact> contacts;
  std::map<std::string, tag::PinView> pins_view;
  std::vector<std::string> closed_offer_ids;
  std::vector<signal::TagEvent> chat_inbox_events;
  std::vector<ChatSendResult> chat_send_results;
  std::vector<ChatHistoryResult> chat_history_results;
  std::vector<signal::TagEvent> notify_events;
  std::vector<TagNote> tag_error_notes;
  std::vector<TagNote> chat_delete_failures;
  std::string claim_input;
  std::vector<std::string> tag_suggestions;
  AvailabilityState availability;
  ClaimMarks claim_marks;
  std::optional<tag::TagClient> cached_client;
  std::optional<std::string> own_tag;
  std::optional<std::string> tag_account_id;
  std::optional<std::vector<std::string>> server_capabilities;
  std::optional<std::string> claim_toast;
  ResolvedState resolved;
  std::optional<IncomingAcceptResult> incoming_accept_result;
  PendingOutgoingOffer pending_outgoing_offer;
  std::optional<TagClock::time_point> last_refresh;
  std::optional<TagClock::time_point> last_contacts_fetch;
  std::shared_ptr<std::atomic<std::uint64_t>> shared_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<IdentityLoad> identity_load = std::make_shared<IdentityLoad>();
  std::uint32_t unseen_offer_count = 0;
  std::optional<InboxTaskHandle> inbox_task;
  std::uint64_t generation = 0;
  bool enabled_on_server = true;
  bool profile_loaded = false;
  bool tag_service_unavailable = false;
  bool refresh_in_flight = false;
  bool inbox_connected = false;
  bool contacts_in_flight = false;
  bool lookup_in_flight = false;
  bool key_registered = false;
  bool identity_ready = false;
  bool offer_reset_request = false;
  std::optional<bool> pending_enabled;
  bool enabled_copy = false;  // this frame's tag_enabled setting
  TagOfferRecords offers;
  std::optional<OfferSenderSeen> offer_sender_seen;
  RecipientPickerState picker;
  std::map<std::string, bool> receive_trust;
  // An accepted offer waiting for the download folder chooser (the offer and the trust choice).
  std::optional<std::pair<signal::TagEvent, bool>> accept_after_folder;  // the Receive page's trust box per offer id; off until ticked
};

// Raises the generation (and its shared copy), cancels and releases the inbox task and clears
// inbox connected.
void bump_tag_generation(TagPageState& s);

// Empties the record for a new account or service address; keeps the channel, the cached
// client, the tag account id, the pending notices and the claim toast.
void reset_tag_state(TagPageState& s);

// Replaces the pins view with the entries of the pins file (an unreadable file leaves an
// empty view).
void reload_tag_pins(TagPageState& s);

// The cached client for this API base, built when missing.
const tag::TagClient& tag_client_for(TagPageState& s, std::string_view api_base);

// The message's post target for a task started now.
tag::TagPost tag_post(const TagPageState& s, std::function<void()> repaint);

// A translated text naming a contact: "{tag}" becomes "@" and the tag.
std::string tag_text(std::string_view key, std::string_view fallback, std::string_view tag);

}  // namespace kavri::gui
