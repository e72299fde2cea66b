/*
 * Turns the messages posted by tag tasks into changes of the tag page state. drain_tag_results
 * takes them off the channel, apply_tag_result checks their generation, and Apply handles each
 * payload type, passing inbox events on to apply_event. Single slots hold the latest outcome,
 * while queues collect events and chat results for later steps. Failures become a log line, a
 * notice or an error value in the state, depending on the message.
 */
#include "tag_ui/tag_results.hpp"

#include <algorithm>
#include <cstdio>

#include "i18n/i18n.hpp"

#include <kavri/runtime/log.hpp>

namespace kavri::gui {

namespace {

using tag::TagError;
using tag::TagMsg;

// Returns how many elements went: five before and three after gives 2. The unseen offer counter
// relies on this number.
template <class C, class P>
std::size_t remove_if_count(C& c, P pred) {
  auto before = c.size();
  c.erase(std::remove_if(c.begin(), c.end(), pred), c.end());
  return before - c.size();
}

void print_line(const char* head, const TagError& e) {
  runtime::log_raw(runtime::LogLevel::warn, std::string(head) + tag::tag_error_text(e));
}

void apply_event(TagPageState& s, signal::TagEvent ev) {
  // A reference into ev, so it must not be read after ev has been moved; each branch that moves ev
  // does so as its last use.
  const std::string& kind = ev.kind;
  if (kind == "offer") {
    // An id that already has a card is ignored completely, so a repeated event neither counts nor
    // notifies twice.
    bool known = std::any_of(s.offer_cards.begin(), s.offer_cards.end(),
                             [&](const signal::TagEvent& c) { return c.id == ev.id; });
    if (known) return;
    // A replayed offer gets its card only: no incoming queue entry, no unseen count and no
    // notification.
    if (!ev.replay) {
      s.incoming_offers.push_back(ev);
      s.unseen_offer_count += 1;
      s.notify_events.push_back(ev);
    }
    s.offer_cards.push_back(std::move(ev));
  } else if (kind == "message" || kind == "messageDeleted") {
    s.chat_inbox_events.push_back(std::move(ev));
  } else if (kind == "offerAccepted") {
    // Replayed acceptances are queued as well; one entry per offer id is kept.
    bool known = std::any_of(s.offer_accept_events.begin(), s.offer_accept_events.end(),
                             [&](const OfferAcceptEvent& a) { return a.offer_id == ev.id; });
    if (!known) s.offer_accept_events.push_back({ev.id, ev.from, ev.room});
  } else if (kind == "offerDeclined" || kind == "offerCanceled") {
    const std::string id = ev.id;
    if (!id.empty()) s.closed_offer_ids.push_back(id);
    // An acceptance still waiting in the queue must not be acted on once the offer is closed.
    remove_if_count(s.offer_accept_events, [&](const OfferAcceptEvent& a) { return a.offer_id == id; });
    auto cards = remove_if_count(s.offer_cards, [&](const signal::TagEvent& c) { return c.id == id; });
    remove_if_count(s.incoming_offers, [&](const signal::TagEvent& c) { return c.id == id; });
    // Replayed cards never raised the counter, so more cards can go than were counted. The clamp
    // keeps the unsigned value from wrapping: one card removed at count 0 subtracts 0.
    s.unseen_offer_count -= static_cast<std::uint32_t>(std::min<std::size_t>(cards, s.unseen_offer_count));
    // Replays close the offer silently, and an event without a sender has nobody to name in the
    // notice.
    if (!ev.replay && !ev.from.empty()) {
      if (kind == "offerCanceled")
        s.pending_notices.push_back(tag_text("offer.canceled_by", "{tag} canceled their file offer.", ev.from));
      else
        s.pending_notices.push_back(tag_text("offer.declined_by", "{tag} declined your file offer.", ev.from));
    }
  } else if (kind == "contactRequest") {
    // Requests are matched by sender and not by id, so one person has at most one request card.
    bool known = std::any_of(s.offer_cards.begin(), s.offer_cards.end(), [&](const signal::TagEvent& c) {
      return c.kind == "contactRequest" && c.from == ev.from;
    });
    if (known) return;
    if (!ev.replay) s.notify_events.push_back(ev);
    s.offer_cards.push_back(std::move(ev));
  } else if (kind == "contactAccepted") {
    // Without a last fetch time the contact list no longer counts as recently fetched. This
    // applies to replayed events too.
    s.last_contacts_fetch.reset();
    if (!ev.replay) s.notify_events.push_back(std::move(ev));
  }
}

void clear_claim_prompt(TagPageState& s) {
  s.claim_input.clear();
  s.availability = AvailIdle{};
  s.tag_suggestions.clear();
  s.claim_marks = ClaimMarks{};
}

// Visitor for one message, with an overload for each payload type; std::visit does not compile if
// one is missing. Payloads come as non-const references so that handlers can move their contents
// out. The references held here need to last only for the visit.
struct Apply {
  TagPageState& s;
  const TagResultHooks& hooks;
  TagClock::time_point now;

  void ensure_identity() {
    // The hook is optional, and calling an empty std::function would throw.
    if (hooks.ensure_identity) hooks.ensure_identity(s);
  }

  void operator()(TagMsg::ProfileLoaded& m) {
    // Cleared for success and failure alike, so a failed fetch does not leave the refresh marked
    // as running.
    s.refresh_in_flight = false;
    if (!m.result) {
      auto k = m.result.error().kind;
      // These two kinds are a definite answer: the profile counts as loaded and the service as
      // unavailable. Other errors are only logged and leave the known tag in place.
      if (k == TagError::Kind::NotFound || k == TagError::Kind::Unsupported) {
        s.profile_loaded = true;
        s.tag_service_unavailable = true;
        s.own_tag.reset();
      } else {
        print_line("[tag] profile fetch failed: ", m.result.error());
      }
      return;
    }
    const tag::TagProfile& p = *m.result;
    s.profile_loaded = true;
    s.tag_service_unavailable = false;
    if (!p.claimed) {
      s.own_tag.reset();
      return;
    }
    s.own_tag = p.tag;
    s.enabled_on_server = p.enabled;
    s.pending_enabled = p.enabled;
    ensure_identity();
    if (p.has_key) {
      s.key_registered = true;
    } else if (!s.key_registered) {
      // Set before the hook runs because the registration posts no result that could set it. Later
      // profile loads therefore do not register again until reset_tag_state clears the flag.
      s.key_registered = true;
      if (hooks.register_key) hooks.register_key();
    }
  }
  void operator()(TagMsg::AvailabilityChecked& m) {
    // Only the answer for the tag still being checked counts. If the check has moved on from "ann"
    // to "anna", the late answer for "ann" is dropped.
    auto* checking = std::get_if<AvailChecking>(&s.availability);
    if (!checking || checking->tag != m.tag) return;
    if (m.result) {
      // From here on m.tag is used, since assigning availability destroys the object checking
      // points to.
      if (m.result->available)
        s.availability = AvailAvailable{m.tag};
      else
        s.availability = AvailTaken{m.result->suggestions, m.tag};
    } else if (m.result.error().kind == TagError::Kind::Taken) {
      s.availability = AvailTaken{m.result.error().suggestions, m.tag};
    } else {
      s.availability = AvailError{tag::tag_error_text(m.result.error())};
    }
  }
  void operator()(TagMsg::Suggestions& m) { s.tag_suggestions = std::move(m.tags); }
  void operator()(TagMsg::Claimed& m) {
    if (!m.result) {
      // Someone else may have taken the tag after the check, so the prompt goes back to the taken
      // state with the suggestions.
      if (m.result.error().kind == TagError::Kind::Taken)
        s.availability = AvailTaken{m.result.error().suggestions, m.tag};
      else
        s.availability = AvailError{tag::tag_error_text(m.result.error())};
      return;
    }
    // The tag returned by the service takes precedence; the requested one is the fallback.
    s.own_tag = m.result->tag ? *m.result->tag : m.tag;
    s.enabled_on_server = m.result->enabled;
    s.pending_enabled = m.result->enabled;
    // Keeps a later profile load without a key from calling register_key.
    s.key_registered = true;
    ensure_identity();
    s.claim_toast = tag_text("tag.claimed_toast", "You are {tag} now", *s.own_tag);
    clear_claim_prompt(s);
  }
  void operator()(TagMsg::SettingsSaved& m) {
    // On failure enabled_on_server keeps the last confirmed value and the error becomes a notice.
    if (m.result)
      s.enabled_on_server = *m.result;
    else
      s.pending_notices.push_back(m.result.error());
  }
  void operator()(TagMsg::InboxUp& m) {
    s.inbox_connected = true;
    s.server_capabilities = std::move(m.words);
  }
  void operator()(TagMsg::Event& m) { apply_event(s, std::move(m.event)); }
  // The capabilities of the last connection are kept.
  void operator()(TagMsg::InboxDown&) { s.inbox_connected = false; }
  void operator()(TagMsg::Contacts& m) {
    s.contacts_in_flight = false;
    // Recorded for failures too, so a failed fetch also counts as recent; the old contact list
    // then stays.
    s.last_contacts_fetch = now;
    if (m.result)
      s.contacts = std::move(*m.result);
    else
      print_line("[tag] contacts fetch failed: ", m.result.error());
  }
  void operator()(TagMsg::Resolved& m) {
    s.lookup_in_flight = false;
    if (m.result)
      s.resolved = ResolvedFound{std::move(*m.result)};
    else if (m.result.error().kind == TagError::Kind::NotFound)
      s.resolved = ResolvedNotFound{};
    else
      s.resolved = ResolvedError{tag::tag_error_text(m.result.error())};
  }
  void operator()(TagMsg::OfferCreated& m) {
    if (m.result)
      s.pending_outgoing_offer = std::move(*m.result);
    else
      s.pending_outgoing_offer = tag::tag_error_text(m.result.error());
  }
  void operator()(TagMsg::OfferAccepted& m) {
    // Seeded with an error because a default std::expected would be a success with an empty room;
    // one of the branches below replaces it.
    IncomingAcceptResult r{m.offer_id, m.from, std::unexpected(std::string())};
    if (m.result)
      r.room = m.result->room;
    else
      r.room = std::unexpected(tag::tag_error_text(m.result.error()));
    // A single slot: a newer result overwrites one not yet taken, unlike the chat results, which
    // queue up.
    s.incoming_accept_result = std::move(r);
  }
  void operator()(TagMsg::MessageSent& m) {
    ChatSendResult r{m.to, m.reference, std::unexpected(std::string())};
    if (m.result)
      r.result = *m.result;
    else
      r.result = std::unexpected(tag::tag_error_text(m.result.error()));
    s.chat_send_results.push_back(std::move(r));
  }
  void operator()(TagMsg::History& m) {
    ChatHistoryResult r{m.peer, m.before, std::unexpected(std::string())};
    if (m.result)
      r.result = std::move(*m.result);
    else
      r.result = std::unexpected(tag::tag_error_text(m.result.error()));
    s.chat_history_results.push_back(std::move(r));
  }
  void operator()(TagMsg::ContactChanged& m) {
    if (!m.result) {
      s.tag_error_notes.push_back({m.tag, tag::tag_error_text(m.result.error())});
      return;
    }
    s.last_contacts_fetch.reset();
    // The change settles a pending request from this tag, so its card goes.
    remove_if_count(s.offer_cards,
                    [&](const signal::TagEvent& c) { return c.kind == "contactRequest" && c.from == m.tag; });
  }
  void operator()(TagMsg::MessageDeleted& m) {
    // The note's tag field carries the message reference here, not a contact's tag.
    if (!m.result) s.chat_delete_failures.push_back({m.reference, m.result.error()});
  }
};

}  // namespace

bool apply_tag_result(TagPageState& s, tag::TagMsg msg, const TagResultHooks& hooks, TagClock::time_point now) {
  // Tests for inequality, so only messages stamped with exactly the current generation pass.
  if (msg.generation != s.generation) return false;
  std::visit(Apply{s, hooks, now}, msg.payload);
  return true;
}

// All messages of one drain share the same now. A dropped message does not end the loop; only an
// empty channel does.
void drain_tag_results(TagPageState& s, const TagResultHooks& hooks, TagClock::time_point now) {
  while (auto msg = s.receiver.try_recv()) apply_tag_result(s, std::move(*msg), hooks, now);
}

}  // namespace kavri::gui
