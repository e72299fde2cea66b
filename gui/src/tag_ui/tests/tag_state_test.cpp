/*
 * Checks the tag page's state record directly, with no window, server or clock. The cases cover
 * ending the current generation together with its inbox task, emptying the record, reusing the
 * service client per base address, and filling a contact's tag into a text. A reset also raises
 * the generation, so the first two cases share that counter.
 */
#include <gtest/gtest.h>

#include "tag_ui/tag_state.hpp"

namespace kavri::gui {
namespace {

TEST(TagState, TwoBumpsCancelTheInboxOnceAndRaiseTheGenerationByTwo) {
  TagPageState s;
  int cancels = 0;
  s.inbox_task = InboxTaskHandle{[] { return false; }, [&] { ++cancels; }, {}};
  s.inbox_connected = true;
  bump_tag_generation(s);
  // The first bump has already cancelled and dropped the task, so this one only counts on:
  // generation goes 0, 1, 2 while cancels stays at 1.
  bump_tag_generation(s);
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(s.generation, 2u);
  EXPECT_EQ(s.shared_generation->load(), 2u);
  EXPECT_FALSE(s.inbox_task);
  EXPECT_FALSE(s.inbox_connected);
}

TEST(TagState, ResetEmptiesTheRecordAndKeepsNoticesToastAndAccount) {
  TagPageState s;
  s.own_tag = "alice";
  s.profile_loaded = true;
  s.tag_service_unavailable = true;
  // Starts from the opposite of the reset value, which is true here, not false.
  s.enabled_on_server = false;
  s.offer_cards.push_back({.kind = "offer", .id = "o1"});
  s.incoming_offers.push_back({.kind = "offer", .id = "o1"});
  s.unseen_offer_count = 3;
  s.availability = AvailTaken{{"a1"}, "a"};
  s.claim_marks.claim_dismissed = true;
  s.claim_input = "bob";
  s.key_registered = s.identity_ready = true;
  s.pending_notices = {"n"};
  s.claim_toast = "t";
  s.tag_account_id = "acct";
  s.pending_outgoing_offer = std::string("err");
  reset_tag_state(s);
  EXPECT_EQ(s.generation, 1u);
  EXPECT_FALSE(s.own_tag);
  EXPECT_FALSE(s.profile_loaded);
  EXPECT_FALSE(s.tag_service_unavailable);
  EXPECT_TRUE(s.enabled_on_server);
  EXPECT_TRUE(s.offer_cards.empty());
  EXPECT_TRUE(s.incoming_offers.empty());
  EXPECT_EQ(s.unseen_offer_count, 0u);
  EXPECT_EQ(s.availability, AvailabilityState(AvailIdle{}));
  EXPECT_FALSE(s.claim_marks.claim_dismissed);
  EXPECT_TRUE(s.claim_input.empty());
  EXPECT_FALSE(s.key_registered);
  EXPECT_FALSE(s.identity_ready);
  // Reset raises this flag while it clears the others.
  EXPECT_TRUE(s.offer_reset_request);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(s.pending_outgoing_offer));
  EXPECT_EQ(s.pending_notices, std::vector<std::string>{"n"});
  EXPECT_EQ(s.claim_toast, "t");
  EXPECT_EQ(s.tag_account_id, "acct");
}

TEST(TagState, ClientIsRebuiltOnlyForAnotherBase) {
  TagPageState s;
  const auto& a = tag_client_for(s, "wss://signal.example/ws");
  EXPECT_EQ(s.client_base, "wss://signal.example/ws");
  // Copied because the reference may not outlast the rebuild for the other base below.
  std::string base = a.base;
  EXPECT_EQ(tag_client_for(s, "wss://signal.example/ws").base, base);
  EXPECT_NE(tag_client_for(s, "wss://other.example/ws").base, base);
  EXPECT_EQ(s.client_base, "wss://other.example/ws");
}

TEST(TagState, TagTextNamesTheContactWithAnAt) {
  // The template has no @; tag_text adds it, turning bob into @bob.
  EXPECT_EQ(tag_text("offer.expired", "Your file offer to {tag} has expired.", "bob"),
            "Your file offer to @bob has expired.");
}

}  // namespace
}  // namespace kavri::gui
