/*
 * Drives the per-frame offer steps, the claim prompt and the contact refresh on a bare
 * TagPageState, without a window or a service. A posted result only lands in the state's slots and
 * queues; the next frame() runs offer_events_step, which turns them into notices, an accepted
 * offer and calls of the send or receive hook. So a test posts first, runs a frame and then looks.
 * Time is an argument of the steps under test, which lets the tests hit limits to the second or
 * millisecond without sleeping.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tag_ui/tag_offers.hpp"
#include "tag_ui/tag_results.hpp"

namespace kavri::gui {
namespace {

using namespace std::chrono_literals;
using tag::TagMsg;

// The offer steps of a frame: the tag results applied, then the offer events, with a wall
// clock and a session the test sets.
struct Rig {
  TagPageState s;
  std::optional<AcceptedOffer> accepted;
  bool offer_send = false;
  std::vector<std::string> notices;
  bool busy = false;
  int sends = 0;
  int receives = 0;
  // In seconds, like the offers' expiry. It moves only when a test sets it.
  std::int64_t unix_now = 1'000'000;
  bool receive_in_view = false;

  // The generation is read when posting, so the result counts as current; one stamped with an
  // older generation would be dropped.
  void post(TagMsg::Payload p) { apply_tag_result(s, TagMsg{s.generation, std::move(p)}, {}, TagClock::now()); }
  void frame() {
    // The hooks read the rig through this, so a change of busy between two frames is seen by the
    // next one.
    OfferEventHooks h{[this] { return busy; }, [this] { ++sends; }, [this] { ++receives; }};
    offer_events_step(s, accepted, offer_send, notices, {unix_now, receive_in_view}, h);
  }
  // The created offer first waits in a pending slot. The frame moves it to offers.outgoing_offer,
  // where acceptances and the expiry check find it.
  void own_offer(std::string id, std::string to, std::int64_t expiry) {
    post(TagMsg::OfferCreated{tag::OutgoingOffer{id, to, "pending", 10, expiry}});
    frame();
  }
  // Only queues the acceptance, so that several can meet in one frame. The caller runs the frame.
  void accepted_event(std::string id, std::string from, std::string room) {
    post(TagMsg::Event{{.kind = "offerAccepted", .id = id, .from = from, .room = room}});
  }
};

// With an expiry of 1,000,000 the offer is still there at 1,000,060 and gone at 1,000,061.
TEST(TagOffers, ExpiryIsStrictlyAfterTheExpiryTimePlus60Seconds) {
  Rig r;
  r.own_offer("o1", "bob", r.unix_now);
  const std::int64_t t = r.unix_now;
  r.unix_now = t + 60;
  r.frame();
  EXPECT_TRUE(r.s.offers.outgoing_offer);
  r.unix_now = t + 61;
  r.frame();
  EXPECT_FALSE(r.s.offers.outgoing_offer);
  EXPECT_EQ(r.notices, std::vector<std::string>{"Your file offer to @bob has expired."});
}

// Zero stands for no expiry. Taken as a time, 0 + 60 would lie far behind the rig's clock and the
// offer would vanish in its first frame.
TEST(TagOffers, ZeroExpiryNeverExpires) {
  Rig r;
  r.own_offer("o1", "bob", 0);
  r.unix_now += 1'000'000;
  r.frame();
  EXPECT_TRUE(r.s.offers.outgoing_offer);
}

TEST(TagOffers, AnAcceptanceStartsTheSendSessionWhenIdleOnlyFromTheRecipientWithARoom) {
  struct Event {
    const char* id;
    const char* from;
    const char* room;
  };
  struct Case {
    const char* name;
    const char* recipient;  // of the own offer "o1"
    std::vector<Event> events;
    bool starts;
  };
  const Case cases[] = {
      {"from the recipient when the event names none", "bob", {{"o1", "", "t#room"}}, true},
      {"from another tag than the recipient", "Bob", {{"o1", "mallory", "t#room"}}, false},
      {"without a room, then for another offer", "bob", {{"o1", "bob", ""}, {"o2", "bob", "t#x"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.own_offer("o1", c.recipient, 0);
    // All events of a case are queued before the one frame. In the third case, o1's acceptance has
    // no room and the one with a room names o2, so neither starts o1.
    for (const auto& e : c.events) r.accepted_event(e.id, e.from, e.room);
    r.frame();
    // Acceptances that do not fit are dropped too, not kept for a later frame.
    EXPECT_TRUE(r.s.offer_accept_events.empty());
    EXPECT_EQ(r.sends, c.starts ? 1 : 0);
    EXPECT_EQ(r.offer_send, c.starts);
    // A started offer moves from outgoing_offer to accepted; otherwise it goes on waiting for its
    // recipient.
    EXPECT_EQ(static_cast<bool>(r.s.offers.outgoing_offer), !c.starts);
    ASSERT_EQ(static_cast<bool>(r.accepted), c.starts);
    if (c.starts) {
      // The event named no sender here, so the tag comes from the offer's recipient.
      EXPECT_EQ(r.accepted->peer_tag, "bob");
      EXPECT_EQ(r.accepted->room, "t#room");
      EXPECT_EQ(r.accepted->side, OfferSide::Send);
    }
  }
  // Case and a leading @ do not count, but the whole name must match: "bobby" is not "bob".
  EXPECT_TRUE(acceptance_sender_matches("bob", "@Bob"));
  EXPECT_FALSE(acceptance_sender_matches("bobby", "bob"));
}

TEST(TagOffers, AcceptanceWhileBusyGivesOneNoticeAndWaitsForSend) {
  Rig r;
  r.busy = true;
  r.own_offer("o1", "bob", 0);
  r.accepted_event("o1", "bob", "t#room");
  r.frame();
  // The second frame shows that the notice is not repeated while the session stays busy.
  r.frame();
  EXPECT_EQ(r.sends, 0);
  EXPECT_EQ(r.notices.size(), 1u);
  EXPECT_NE(r.notices[0].find("@bob"), std::string::npos);
  ASSERT_TRUE(r.accepted);
  // While the send waits, the own offer is kept and marked as answered instead of being removed.
  EXPECT_TRUE(r.s.offers.outgoing_offer->answered);
}

TEST(TagOffers, AcceptanceWaitsBehindAPendingReceive) {
  Rig r;
  r.busy = true;
  r.own_offer("o1", "bob", 0);
  // There is one slot for an accepted offer, and this receive holds it. Its id i1 is what the
  // cancel below must match.
  r.accepted = AcceptedOffer{"t#in", "carol", "i1", OfferSide::Receive};
  r.accepted_event("o1", "bob", "t#room");
  // Over several frames the acceptance stays queued; it neither replaces the receive nor gets
  // lost.
  for (int i = 0; i < 3; ++i) r.frame();
  EXPECT_EQ(r.s.offer_accept_events.size(), 1u);
  EXPECT_EQ(r.accepted->side, OfferSide::Receive);
  // The receive is closed by its sender: the acceptance applies in the next frame.
  r.post(TagMsg::Event{{.kind = "offerCanceled", .id = "i1", .from = "carol"}});
  r.frame();  // closes i1 after this frame's acceptance pass
  // Both obstacles must be gone for the send to start at once: the slot is free since the last
  // frame, and now the session is idle.
  r.busy = false;
  r.frame();
  EXPECT_EQ(r.sends, 1);
  EXPECT_EQ(r.accepted->side, OfferSide::Send);
}

TEST(TagOffers, IncomingAcceptWhileOwnAcceptedOfferWaitsIsSendFirst) {
  Rig r;
  r.accepted = AcceptedOffer{"t#out", "bob", "o1", OfferSide::Send};
  r.post(TagMsg::OfferAccepted{"i1", "carol", tag::AcceptResult{"t#in", true}});
  r.frame();
  EXPECT_EQ(r.receives, 0);
  EXPECT_EQ(r.accepted->room, "t#out");
  ASSERT_EQ(r.notices.size(), 1u);
  // The notice names bob, the peer of the send that goes first, not carol, whose offer was just
  // accepted.
  EXPECT_NE(r.notices[0].find("@bob"), std::string::npos);
}

TEST(TagOffers, IncomingAcceptStartsReceiveOrWaitsOrReportsItsError) {
  Rig r;
  r.post(TagMsg::OfferAccepted{"i1", "carol", std::unexpected(tag::TagError::not_found())});
  r.frame();
  EXPECT_EQ(r.notices.size(), 1u);
  EXPECT_FALSE(r.accepted);
  // When busy, the accepted receive is stored with a notice, but the receive hook is not called.
  r.busy = true;
  r.post(TagMsg::OfferAccepted{"i2", "carol", tag::AcceptResult{"t#in", true}});
  r.frame();
  EXPECT_EQ(r.receives, 0);
  EXPECT_EQ(r.notices.size(), 2u);
  EXPECT_EQ(r.accepted->side, OfferSide::Receive);
  // Frees the slot by hand; i2 would otherwise still be waiting in it when i3 arrives.
  r.accepted.reset();
  r.busy = false;
  r.post(TagMsg::OfferAccepted{"i3", "carol", tag::AcceptResult{"t#in3", true}});
  r.frame();
  EXPECT_EQ(r.receives, 1);
  EXPECT_EQ(r.accepted->room, "t#in3");
}

TEST(TagOffers, ClosedOfferDropsTheAcceptedOneAndTheBadgeClearsInView) {
  Rig r;
  r.accepted = AcceptedOffer{"t#out", "bob", "o1", OfferSide::Send};
  r.post(TagMsg::Event{{.kind = "offer", .id = "i1", .from = "bob"}});
  // The id o1 ties this event to the accepted offer. The incoming i1 is untouched, so its badge
  // count stays at 1.
  r.post(TagMsg::Event{{.kind = "offerDeclined", .id = "o1", .from = "bob"}});
  r.frame();
  EXPECT_FALSE(r.accepted);
  EXPECT_EQ(r.s.unseen_offer_count, 1u);
  r.receive_in_view = true;
  r.frame();
  EXPECT_EQ(r.s.unseen_offer_count, 0u);
}

TEST(TagOffers, LocalAcceptAndDeclineBookkeeping) {
  TagPageState s;
  s.unseen_offer_count = 1;
  // Accepting lowers the count even for an id that is in no list, and a second call leaves it at
  // 0.
  accept_offer_locally(s, "gone");
  EXPECT_EQ(s.unseen_offer_count, 0u);
  accept_offer_locally(s, "gone");
  EXPECT_EQ(s.unseen_offer_count, 0u);
  s.unseen_offer_count = 1;
  // Declining, unlike accepting, lowers the count only for an offer the state holds.
  decline_offer_locally(s, "gone");
  EXPECT_EQ(s.unseen_offer_count, 1u);
  s.offer_cards.push_back({.kind = "offer", .id = "o1"});
  s.incoming_offers.push_back({.kind = "offer", .id = "o1"});
  decline_offer_locally(s, "o1");
  EXPECT_EQ(s.unseen_offer_count, 0u);
  EXPECT_TRUE(s.incoming_offers.empty());
}

TEST(TagOffers, OfferResetKeepsTheRunningSessionsPeerIdentity) {
  TagPageState s;
  std::optional<AcceptedOffer> accepted = AcceptedOffer{"t#r", "bob", "o1", OfferSide::Send};
  s.offers.outgoing_offer = OwnOffer{};
  s.offers.offer_request = true;
  int clears = 0;
  // The reset leaves a request in the state, which the next offer_reset_step takes; the two belong
  // together in this order.
  reset_tag_state(s);
  // While busy, the offers are cleared but the hook is held back, as the running session still
  // needs its peer's identity.
  offer_reset_step(s, accepted, true, /*busy*/ true, [&] { ++clears; });
  EXPECT_FALSE(accepted);
  EXPECT_FALSE(s.offers.outgoing_offer);
  EXPECT_FALSE(s.offers.offer_request);
  EXPECT_EQ(clears, 0);
  reset_tag_state(s);
  offer_reset_step(s, accepted, true, false, [&] { ++clears; });
  EXPECT_EQ(clears, 1);
  offer_reset_step(s, accepted, true, false, [&] { ++clears; });
  EXPECT_EQ(clears, 1);  // the request is taken once
  accepted = AcceptedOffer{};
  offer_reset_step(s, accepted, false, false, [&] { ++clears; });
  EXPECT_FALSE(accepted);  // signed out: cleared every frame
  EXPECT_EQ(clears, 1);
}

TEST(TagClaim, DebounceChecksOnce400MsAfterTheLastChange) {
  TagPageState s;
  // An hour past the epoch, so the step back by a second below still gives a time after it.
  auto t0 = TagClock::time_point{} + 1h;
  s.claim_input = " Alice ";
  s.claim_marks.typed_at = t0;
  auto d = claim_debounce(s, t0 + 399ms);
  EXPECT_FALSE(d.check);
  ASSERT_TRUE(d.repaint_after);
  // The repaint is asked for after the whole pause, not after the 1 ms that is left.
  EXPECT_EQ(*d.repaint_after, 400ms);
  d = claim_debounce(s, t0 - 1s);  // the clock went backwards
  EXPECT_FALSE(d.check);
  d = claim_debounce(s, t0 + 400ms);
  ASSERT_TRUE(d.check);
  // The name is trimmed and lowercased before the check: " Alice " becomes "alice".
  EXPECT_EQ(*d.check, "alice");
  EXPECT_EQ(s.availability, AvailabilityState(AvailChecking{"alice"}));
  EXPECT_FALSE(claim_debounce(s, t0 + 1s).check);  // exactly one check
}

TEST(TagClaim, InvalidAndEmptyNamesMakeNoRequest) {
  TagPageState s;
  auto t0 = TagClock::time_point{} + 1h;
  s.claim_input = "1abc";
  s.claim_marks.typed_at = t0;
  EXPECT_FALSE(claim_debounce(s, t0 + 1s).check);
  EXPECT_EQ(s.availability, AvailabilityState(AvailInvalid{}));
  s.claim_input = "   ";
  // Stamped again because one change is good for one check only.
  s.claim_marks.typed_at = t0;
  EXPECT_FALSE(claim_debounce(s, t0 + 1s).check);
  EXPECT_EQ(s.availability, AvailabilityState(AvailIdle{}));
}

TEST(TagClaim, LaterAndEscapeDismissUntilAskedAgainAndSuggestionsCheckAtOnce) {
  TagPageState s;
  s.tag_account_id = "a";
  s.profile_loaded = true;
  s.enabled_copy = true;
  EXPECT_TRUE(claim_prompt_shown(s));
  apply_claim_actions(s, {}, /*escape*/ true);
  EXPECT_FALSE(claim_prompt_shown(s));
  // An explicit request to claim overrides an earlier dismissal, until the prompt is dismissed
  // again.
  s.claim_marks.claim_requested = true;
  EXPECT_TRUE(claim_prompt_shown(s));
  apply_claim_actions(s, {{ClaimAction::Kind::Later, ""}}, false);
  EXPECT_FALSE(claim_prompt_shown(s));
  // A picked suggestion fills the field and is checked without the typing pause.
  auto starts = apply_claim_actions(s, {{ClaimAction::Kind::PickSuggestion, "alice2"}}, false);
  EXPECT_EQ(starts.checks, std::vector<std::string>{"alice2"});
  EXPECT_EQ(s.claim_input, "alice2");
  starts = apply_claim_actions(s, {{ClaimAction::Kind::Claim, "alice2"}}, false);
  EXPECT_EQ(starts.claims, std::vector<std::string>{"alice2"});
  EXPECT_EQ(s.availability, AvailabilityState(AvailClaiming{}));
  // An unavailable service hides the prompt even when it was asked for.
  s.tag_service_unavailable = true;
  s.claim_marks.claim_requested = true;
  EXPECT_FALSE(claim_prompt_shown(s));
}

}  // namespace
}  // namespace kavri::gui

namespace kavri::gui {
namespace {

TEST(TagContacts, RefreshAtMostOncePerMaxAgeAndAtOnceAfterAContactChange) {
  TagPageState s;
  auto t0 = TagClock::time_point{} + std::chrono::hours(1);
  EXPECT_FALSE(refresh_contacts_due(s, t0, std::chrono::seconds(15)));  // signed out
  s.tag_account_id = "a";
  // A true answer also marks the fetch as in flight, so the same question right after gives false.
  EXPECT_TRUE(refresh_contacts_due(s, t0, std::chrono::seconds(15)));
  EXPECT_FALSE(refresh_contacts_due(s, t0, std::chrono::seconds(15)));  // in flight
  apply_tag_result(s, tag::TagMsg{s.generation, tag::TagMsg::Contacts{std::vector<tag::Contact>{}}}, {}, t0);
  // Counted from the answer at t0 with a maximum age of 15 s: 14 s is too early, exactly 15 s is
  // due.
  EXPECT_FALSE(refresh_contacts_due(s, t0 + std::chrono::seconds(14), std::chrono::seconds(15)));
  EXPECT_FALSE(refresh_contacts_due(s, t0 - std::chrono::seconds(1), std::chrono::seconds(15)));
  EXPECT_TRUE(refresh_contacts_due(s, t0 + std::chrono::seconds(15), std::chrono::seconds(15)));
  // The true answer above marked a new fetch, so it has to be answered before the next case.
  apply_tag_result(s, tag::TagMsg{s.generation, tag::TagMsg::Contacts{std::vector<tag::Contact>{}}}, {}, t0);
  apply_tag_result(s, tag::TagMsg{s.generation, tag::TagMsg::ContactChanged{"bob", {}}}, {}, t0);
  // The contact change makes the list due after 1 s, although the maximum age is 60 s.
  EXPECT_TRUE(refresh_contacts_due(s, t0 + std::chrono::seconds(1), std::chrono::seconds(60)));
  // With the mark and the fetch time cleared, only the unavailable service can hold the refresh
  // back.
  s.contacts_in_flight = false;
  s.tag_service_unavailable = true;
  s.last_contacts_fetch.reset();
  EXPECT_FALSE(refresh_contacts_due(s, t0, std::chrono::seconds(15)));
}

}  // namespace
}  // namespace kavri::gui
