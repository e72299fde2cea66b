#include <gtest/gtest.h>

#include "tag_ui/tag_upkeep.hpp"

namespace kavri::gui {
namespace {

using namespace std::chrono_literals;
using tag::TagMsg;

// The upkeep over a clock the test moves and tasks that only count their starts.
struct Rig {
  TagPageState s;
  bool tag_enabled = true;
  TagClock::time_point now = TagClock::time_point{} + 1h;
  std::optional<std::string> account = "acct-1";
  std::string base = "wss://signal.example/ws";
  int profiles = 0;
  int inboxes = 0;
  int cancels = 0;
  int seed_clears = 0;
  bool inbox_finished = false;
  TagUpkeepHooks hooks;

  Rig() {
    hooks.clear_identity_seed = [this] { ++seed_clears; };
    hooks.spawn_profile = [this](TagPageState&) { ++profiles; };
    hooks.spawn_inbox = [this](TagPageState&) {
      ++inboxes;
      inbox_finished = false;
      return InboxTaskHandle{[this] { return inbox_finished; }, [this] { ++cancels; }, {}};
    };
  }
  TagUpkeepOutcome frame() { return tag_upkeep(s, {account, base, now}, tag_enabled, hooks); }
  void post(TagMsg::Payload p) { (void)s.sender.try_send(TagMsg{s.generation, std::move(p)}); }
  void profile(tag::TagProfile p) { post(TagMsg::ProfileLoaded{std::move(p)}); }
  // The first frame (it asks for the profile), then `p` as the answer, applied in the next.
  void start_with(tag::TagProfile p) {
    frame();
    profile(std::move(p));
    frame();
  }
};

TEST(TagUpkeep, UnreachableServiceIsAskedEvery15SecondsNeverTwiceAtATime) {
  Rig r;
  r.frame();
  EXPECT_EQ(r.profiles, 1);
  r.now += 20s;
  r.frame();  // still in flight
  EXPECT_EQ(r.profiles, 1);
  r.post(TagMsg::ProfileLoaded{std::unexpected(tag::TagError::other("connect: refused"))});
  auto out = r.frame();  // applies the failure; the last start was 20 s ago, so due at once
  ASSERT_TRUE(out.repaint_after);
  EXPECT_EQ(*out.repaint_after, TagClock::duration::zero());
  r.frame();
  EXPECT_EQ(r.profiles, 2);
  r.post(TagMsg::ProfileLoaded{std::unexpected(tag::TagError::other("connect: refused"))});
  r.now += 14s;
  out = r.frame();
  EXPECT_EQ(r.profiles, 2);
  ASSERT_TRUE(out.repaint_after);
  EXPECT_EQ(*out.repaint_after, 1s);
  r.now += 1s;
  r.frame();
  EXPECT_EQ(r.profiles, 3);
}

TEST(TagUpkeep, ClockGoingBackwardsIsNotYetDue) {
  Rig r;
  r.frame();
  r.post(TagMsg::ProfileLoaded{std::unexpected(tag::TagError::rate_limited())});
  r.frame();
  r.now -= 30s;
  r.frame();
  EXPECT_EQ(r.profiles, 1);
}

TEST(TagUpkeep, InboxStartsAfterTheProfileAndIsNotRespawnedEveryFrame) {
  Rig r;
  r.frame();
  EXPECT_EQ(r.inboxes, 0);
  r.profile({"alice", true, true, true});
  r.frame();  // the result is applied after the inbox decision of this frame
  EXPECT_EQ(r.inboxes, 0);
  r.frame();
  EXPECT_EQ(r.inboxes, 1);
  for (int i = 0; i < 10; ++i) r.frame();
  EXPECT_EQ(r.inboxes, 1);
  // A task that ended anyway is replaced, at most once per pause.
  r.inbox_finished = true;
  r.now += 5s;
  auto out = r.frame();
  EXPECT_EQ(r.inboxes, 1);
  ASSERT_TRUE(out.repaint_after);
  EXPECT_EQ(*out.repaint_after, 25s);
  r.now += 25s;
  r.frame();
  EXPECT_EQ(r.inboxes, 2);
  r.frame();
  EXPECT_EQ(r.inboxes, 2);
}

TEST(TagUpkeep, AccountWithoutTagNeverStartsTheInbox) {
  Rig r;
  r.start_with({std::nullopt, false, false, true});
  for (int i = 0; i < 2; ++i) r.frame();
  EXPECT_EQ(r.inboxes, 0);
  EXPECT_EQ(r.profiles, 1);
}

TEST(TagUpkeep, SwitchingOffStopsTheInboxAndEmptiesOffersOnRestarts) {
  Rig r;
  r.start_with({"alice", true, true, true});
  r.frame();
  r.post(TagMsg::Event{{.kind = "offer", .id = "o1", .from = "bob"}});
  r.frame();
  EXPECT_EQ(r.s.incoming_offers.size(), 1u);
  r.tag_enabled = false;
  r.frame();
  EXPECT_EQ(r.cancels, 1);
  EXPECT_TRUE(r.s.incoming_offers.empty());
  EXPECT_TRUE(r.s.offer_cards.empty());
  EXPECT_EQ(r.s.unseen_offer_count, 0u);
  EXPECT_TRUE(r.s.profile_loaded);  // a stop is no reset
  r.tag_enabled = true;
  r.frame();
  EXPECT_EQ(r.inboxes, 2);
}

TEST(TagUpkeep, SettingFollowsTheServer) {
  Rig r;
  r.start_with({"alice", true, true, false});
  EXPECT_FALSE(r.tag_enabled);
  EXPECT_FALSE(r.s.pending_enabled);
  r.frame();
  EXPECT_EQ(r.inboxes, 0);
}

TEST(TagUpkeep, SignOutAndAnotherAccountReset) {
  Rig r;
  r.start_with({"alice", true, true, true});
  r.frame();
  ASSERT_EQ(r.inboxes, 1);
  r.account.reset();
  r.frame();
  EXPECT_EQ(r.cancels, 1);
  EXPECT_FALSE(r.s.own_tag);
  EXPECT_FALSE(r.s.tag_account_id);
  EXPECT_EQ(r.seed_clears, 2);  // the first frame's sign-in counted one
  EXPECT_EQ(r.profiles, 1);
  r.account = "acct-2";
  r.frame();
  EXPECT_EQ(r.profiles, 2);
  EXPECT_EQ(r.seed_clears, 3);
  EXPECT_EQ(r.s.tag_account_id, "acct-2");
}

TEST(TagUpkeep, ServiceAddressChangeAloneResetsAndRebuildsTheClient) {
  Rig r;
  r.start_with({"alice", true, true, true});
  auto gen = r.s.generation;
  r.base = "wss://other.example/ws";
  r.frame();
  EXPECT_GT(r.s.generation, gen);
  EXPECT_FALSE(r.s.profile_loaded);
  EXPECT_EQ(r.profiles, 2);
  EXPECT_EQ(r.s.client_base, r.base);
  EXPECT_EQ(r.seed_clears, 1);  // only the first frame's sign-in
}

}  // namespace
}  // namespace kavri::gui
