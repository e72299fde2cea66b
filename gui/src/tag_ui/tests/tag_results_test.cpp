/*
 * Checks how service answers and inbox events change a TagPageState. Most tests hand a payload
 * stamped with the current generation straight to apply_tag_result; one goes through the state's
 * channel and drain_tag_results, to show that old messages are dropped there. Some results change
 * the state at once, while others are left in slots and lists, such as offer_accept_events, for a
 * later step to take. Calls to the outside go through two hooks, which the fixture only counts.
 */
#include <gtest/gtest.h>

#include "tag_ui/tag_results.hpp"

namespace kavri::gui {
namespace {

using tag::TagError;
using tag::TagMsg;
using Ev = signal::TagEvent;

// The hooks hold a pointer to this object, so a fixture must stay where it was made.
struct Fixture {
  TagPageState s;
  int identity_calls = 0;
  int register_calls = 0;
  TagResultHooks hooks{[this](TagPageState&) { ++identity_calls; }, [this] { ++register_calls; }};
  // A fixed time, so that a stored fetch time can be compared exactly.
  TagClock::time_point now = TagClock::time_point{} + std::chrono::hours(1);

  bool apply(TagMsg::Payload p) { return apply_tag_result(s, TagMsg{s.generation, std::move(p)}, hooks, now); }
  void event(Ev e) { apply(TagMsg::Event{std::move(e)}); }
};

TEST(TagResults, ResultsOfAnOlderGenerationChangeNothing) {
  Fixture f;
  (void)f.s.sender.try_send(TagMsg{0, TagMsg::ProfileLoaded{tag::TagProfile{"alice", true, true, true}}});
  (void)f.s.sender.try_send(TagMsg{0, TagMsg::Event{Ev{.kind = "offer", .id = "o1"}}});
  // Both messages are already waiting in the channel, stamped 0, when the state is reset. Draining
  // them afterwards must leave no trace of the previous sign-in.
  reset_tag_state(f.s);
  drain_tag_results(f.s, f.hooks, f.now);
  EXPECT_FALSE(f.s.profile_loaded);
  EXPECT_FALSE(f.s.own_tag);
  EXPECT_TRUE(f.s.offer_cards.empty());
  EXPECT_EQ(f.identity_calls, 0);
}

TEST(TagResults, ProfileTable) {
  // Not found and unsupported count as an answer: the profile is loaded and the service marked
  // unavailable. Rate limiting and other errors set neither, so they do not pass for an answer. A
  // key is registered only for a claimed tag that has none.
  struct Case {
    const char* name;
    tag::TagResult<tag::TagProfile> result;
    bool loaded, unavailable;
    std::optional<std::string> own;
    int registers;
  };
  std::vector<Case> cases = {
      {"not found", std::unexpected(TagError::not_found()), true, true, std::nullopt, 0},
      {"unsupported", std::unexpected(TagError::unsupported()), true, true, std::nullopt, 0},
      {"rate limited", std::unexpected(TagError::rate_limited()), false, false, std::nullopt, 0},
      {"other", std::unexpected(TagError::other("503")), false, false, std::nullopt, 0},
      {"unclaimed", tag::TagProfile{std::nullopt, false, false, true}, true, false, std::nullopt, 0},
      {"claimed with key", tag::TagProfile{"alice", true, true, false}, true, false, "alice", 0},
      {"claimed without key", tag::TagProfile{"alice", true, false, true}, true, false, "alice", 1},
  };
  for (auto& c : cases) {
    Fixture f;
    // Set beforehand to show that an error ends the refresh just as a profile does.
    f.s.refresh_in_flight = true;
    f.apply(TagMsg::ProfileLoaded{c.result});
    EXPECT_FALSE(f.s.refresh_in_flight) << c.name;
    EXPECT_EQ(f.s.profile_loaded, c.loaded) << c.name;
    EXPECT_EQ(f.s.tag_service_unavailable, c.unavailable) << c.name;
    EXPECT_EQ(f.s.own_tag, c.own) << c.name;
    EXPECT_EQ(f.register_calls, c.registers) << c.name;
  }
}

TEST(TagResults, KeyIsRegisteredAtMostOnceUntilReset) {
  Fixture f;
  f.apply(TagMsg::ProfileLoaded{tag::TagProfile{"alice", true, false, false}});
  // The service still reports no key, as it would while the registration is under way; the state
  // remembers that it has asked and does not ask again.
  f.apply(TagMsg::ProfileLoaded{tag::TagProfile{"alice", true, false, false}});
  EXPECT_EQ(f.register_calls, 1);
  // The last flag of the profile is the enabled setting, and being off does not keep the key from
  // being registered.
  EXPECT_EQ(f.s.pending_enabled, false);
  EXPECT_FALSE(f.s.enabled_on_server);
  // The reset also forgets that the key was registered, so the next sign-in registers its own.
  reset_tag_state(f.s);
  f.apply(TagMsg::ProfileLoaded{tag::TagProfile{"alice", true, false, false}});
  EXPECT_EQ(f.register_calls, 2);
}

TEST(TagResults, AvailabilityAppliesOnlyToTheNameBeingChecked) {
  Fixture f;
  f.s.availability = AvailChecking{"carol"};
  // A late answer for "caro" must not mark "carol", the name now being checked, as free.
  f.apply(TagMsg::AvailabilityChecked{"caro", tag::Availability{true, {}}});
  EXPECT_EQ(f.s.availability, AvailabilityState(AvailChecking{"carol"}));
  f.apply(TagMsg::AvailabilityChecked{"carol", tag::Availability{false, {"carol1"}}});
  EXPECT_EQ(f.s.availability, AvailabilityState(AvailTaken{{"carol1"}, "carol"}));
  f.s.availability = AvailChecking{"dave"};
  // The service can say taken as an error as well. Both ways end in the same state, with the
  // suggestions and the name they belong to.
  f.apply(TagMsg::AvailabilityChecked{"dave", std::unexpected(TagError::taken({"dave2"}))});
  EXPECT_EQ(f.s.availability, AvailabilityState(AvailTaken{{"dave2"}, "dave"}));
  f.s.availability = AvailChecking{"erin"};
  // An error is shown as such and not taken for a free or a taken name.
  f.apply(TagMsg::AvailabilityChecked{"erin", std::unexpected(TagError::rate_limited())});
  EXPECT_TRUE(std::holds_alternative<AvailError>(f.s.availability));
}

TEST(TagResults, ClaimOutcomes) {
  Fixture f;
  f.s.availability = AvailClaiming{};
  // The name was lost between check and claim: the state goes back to taken, with suggestions and
  // without a toast.
  f.apply(TagMsg::Claimed{"bob", std::unexpected(TagError::taken({"bob7"}))});
  EXPECT_EQ(f.s.availability, AvailabilityState(AvailTaken{{"bob7"}, "bob"}));
  EXPECT_FALSE(f.s.claim_toast);

  // Leftovers of the prompt, set so that the success below can be seen to clear them.
  f.s.claim_input = "bob8";
  f.s.claim_marks.claim_requested = true;
  f.s.tag_suggestions = {"x"};
  // This profile carries no tag, so own_tag has to come from the name that was claimed.
  f.apply(TagMsg::Claimed{"bob8", tag::TagProfile{std::nullopt, true, true, true}});
  EXPECT_EQ(f.s.own_tag, "bob8");
  EXPECT_EQ(f.s.claim_toast, "You are @bob8 now");
  EXPECT_TRUE(f.s.key_registered);
  // Counted over both claims: the failed one did not change the identity.
  EXPECT_EQ(f.identity_calls, 1);
  EXPECT_TRUE(f.s.claim_input.empty());
  EXPECT_TRUE(f.s.tag_suggestions.empty());
  EXPECT_FALSE(f.s.claim_marks.claim_requested);
  EXPECT_EQ(f.s.availability, AvailabilityState(AvailIdle{}));
}

TEST(TagResults, OfferEventsReplayAndDuplicates) {
  Fixture f;
  // A replayed offer gets its card but no offer window, badge or notification, as it is not news.
  f.event({.kind = "offer", .id = "o1", .from = "bob", .replay = true});
  EXPECT_EQ(f.s.offer_cards.size(), 1u);
  EXPECT_TRUE(f.s.incoming_offers.empty());
  EXPECT_EQ(f.s.unseen_offer_count, 0u);
  EXPECT_TRUE(f.s.notify_events.empty());
  f.event({.kind = "offer", .id = "o2", .from = "bob"});
  // The same id again changes nothing, neither the lists nor the count: two cards are o1 and o2,
  // and only o2 counts as unseen.
  f.event({.kind = "offer", .id = "o2", .from = "bob"});
  EXPECT_EQ(f.s.offer_cards.size(), 2u);
  EXPECT_EQ(f.s.incoming_offers.size(), 1u);
  EXPECT_EQ(f.s.unseen_offer_count, 1u);
  EXPECT_EQ(f.s.notify_events.size(), 1u);
}

TEST(TagResults, CanceledAndDeclinedOffersCloseWithNoticeUnlessReplayedOrAnonymous) {
  Fixture f;
  f.event({.kind = "offer", .id = "o1", .from = "bob"});
  // Canceling takes back everything the offer had added, the badge count included.
  f.event({.kind = "offerCanceled", .id = "o1", .from = "bob"});
  EXPECT_TRUE(f.s.incoming_offers.empty());
  EXPECT_TRUE(f.s.offer_cards.empty());
  EXPECT_EQ(f.s.unseen_offer_count, 0u);
  EXPECT_EQ(f.s.closed_offer_ids, std::vector<std::string>{"o1"});
  EXPECT_EQ(f.s.pending_notices, std::vector<std::string>{"@bob canceled their file offer."});

  // The state holds no offer o9 or o8, yet their ids are recorded as closed. Neither gives a
  // notice: the first is a replay, the second names nobody.
  f.event({.kind = "offerCanceled", .id = "o9", .from = "bob", .replay = true});
  f.event({.kind = "offerDeclined", .id = "o8", .from = ""});
  EXPECT_EQ(f.s.pending_notices.size(), 1u);
  EXPECT_EQ(f.s.closed_offer_ids, (std::vector<std::string>{"o1", "o9", "o8"}));
  f.event({.kind = "offerDeclined", .id = "o7", .from = "carol"});
  EXPECT_EQ(f.s.pending_notices.back(), "@carol declined your file offer.");
}

TEST(TagResults, AcceptancesAreKeptOncePerOfferAndDroppedWhenClosed) {
  Fixture f;
  f.event({.kind = "offerAccepted", .id = "o1", .from = "bob", .room = "t#r1"});
  // The first acceptance wins, so the room stays t#r1 even when another one arrives for the same
  // offer.
  f.event({.kind = "offerAccepted", .id = "o1", .from = "bob", .room = "t#r2"});
  ASSERT_EQ(f.s.offer_accept_events.size(), 1u);
  EXPECT_EQ(f.s.offer_accept_events[0], (OfferAcceptEvent{"o1", "bob", "t#r1"}));
  // Once the offer is closed its acceptance must not start a session any more. The id alone
  // decides; this event names no sender.
  f.event({.kind = "offerDeclined", .id = "o1"});
  EXPECT_TRUE(f.s.offer_accept_events.empty());
}

TEST(TagResults, ContactEvents) {
  Fixture f;
  // Set so that the accepted contact below can be seen to clear it.
  f.s.last_contacts_fetch = f.now;
  f.event({.kind = "contactRequest", .from = "bob"});
  // Contact requests carry no id here, and a second one from bob adds neither a card nor a
  // notification.
  f.event({.kind = "contactRequest", .from = "bob"});
  EXPECT_EQ(f.s.offer_cards.size(), 1u);
  EXPECT_EQ(f.s.notify_events.size(), 1u);
  // Even a replay clears the fetch time, which makes the contact list due for a refresh; only the
  // notification is left out.
  f.event({.kind = "contactAccepted", .from = "bob", .replay = true});
  EXPECT_FALSE(f.s.last_contacts_fetch);
  EXPECT_EQ(f.s.notify_events.size(), 1u);
  f.event({.kind = "message", .from = "bob", .body = "hi"});
  // An event of an unknown kind is ignored and does not end up in the chat inbox.
  f.event({.kind = "somethingNew", .from = "bob"});
  EXPECT_EQ(f.s.chat_inbox_events.size(), 1u);
  // A successful change for bob settles his request, so its card goes. The failure for carol below
  // leaves a note under her tag instead.
  f.apply(TagMsg::ContactChanged{"bob", {}});
  EXPECT_TRUE(f.s.offer_cards.empty());
  f.apply(TagMsg::ContactChanged{"carol", std::unexpected(TagError::not_found())});
  ASSERT_EQ(f.s.tag_error_notes.size(), 1u);
  EXPECT_EQ(f.s.tag_error_notes[0].tag, "carol");
}

TEST(TagResults, ContactsFailureKeepsTheListAndStampsTheFetch) {
  Fixture f;
  f.s.contacts_in_flight = true;
  f.apply(TagMsg::Contacts{std::vector<tag::Contact>{{.tag = "bob"}}});
  EXPECT_EQ(f.s.contacts.size(), 1u);
  // Cleared so that the time checked at the end can only come from the failed fetch.
  f.s.last_contacts_fetch.reset();
  f.s.contacts_in_flight = true;
  f.apply(TagMsg::Contacts{std::unexpected(TagError::other("down"))});
  EXPECT_EQ(f.s.contacts.size(), 1u);
  EXPECT_FALSE(f.s.contacts_in_flight);
  // Without this stamp refresh_contacts_due would find the list due again at once, and a service
  // that is down would be asked without pause.
  EXPECT_EQ(f.s.last_contacts_fetch, f.now);
}

TEST(TagResults, SlotsForOffersResolveSettingsAndChat) {
  Fixture f;
  f.s.lookup_in_flight = true;
  f.apply(TagMsg::Resolved{"bob", std::unexpected(TagError::not_found())});
  EXPECT_EQ(f.s.resolved, ResolvedState(ResolvedNotFound{}));
  EXPECT_FALSE(f.s.lookup_in_flight);
  f.apply(TagMsg::Resolved{"bob", tag::ResolvedTag{"bob", "KEY"}});
  EXPECT_EQ(f.s.resolved, ResolvedState(ResolvedFound{{"bob", "KEY"}}));

  // The slot holds either an error text or an offer, and the later result replaces the earlier
  // one.
  f.apply(TagMsg::OfferCreated{std::unexpected(TagError::rate_limited())});
  EXPECT_TRUE(std::holds_alternative<std::string>(f.s.pending_outgoing_offer));
  f.apply(TagMsg::OfferCreated{tag::OutgoingOffer{.id = "o1", .to = "bob"}});
  EXPECT_EQ(std::get<tag::OutgoingOffer>(f.s.pending_outgoing_offer).id, "o1");

  f.apply(TagMsg::OfferAccepted{"o2", "carol", tag::AcceptResult{"t#room", true}});
  ASSERT_TRUE(f.s.incoming_accept_result);
  EXPECT_EQ(f.s.incoming_accept_result->room, "t#room");
  f.apply(TagMsg::OfferAccepted{"o3", "carol", std::unexpected(TagError::conflict("gone"))});
  // The failure replaces o2's result as a whole; a room left over from it would belong to the
  // wrong offer.
  EXPECT_FALSE(f.s.incoming_accept_result->room.has_value());

  // The result carries the saved value, which becomes the server's setting. A failure carries a
  // text that is shown as it is.
  f.apply(TagMsg::SettingsSaved{false});
  EXPECT_FALSE(f.s.enabled_on_server);
  f.apply(TagMsg::SettingsSaved{std::unexpected(std::string("save failed"))});
  EXPECT_EQ(f.s.pending_notices.back(), "save failed");

  f.apply(TagMsg::InboxUp{{"tag", "chat"}});
  EXPECT_TRUE(f.s.inbox_connected);
  f.apply(TagMsg::InboxDown{});
  EXPECT_FALSE(f.s.inbox_connected);

  // A deletion that worked leaves no entry, so the list holds the failed one alone.
  f.apply(TagMsg::MessageDeleted{"bob", {}});
  f.apply(TagMsg::MessageDeleted{"bob", std::unexpected(std::string("nope"))});
  EXPECT_EQ(f.s.chat_delete_failures, (std::vector<TagNote>{{"bob", "nope"}}));
}

}  // namespace
}  // namespace kavri::gui
