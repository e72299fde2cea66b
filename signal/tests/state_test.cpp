// Process-wide signalling state, the wire revision rule and the capability list of offers.
#include <gtest/gtest.h>

#include "kavri/signal/service_hosts.hpp"
#include "kavri/signal/session.hpp"
#include "kavri/signal/state.hpp"

using namespace kavri::signal;

// Checks the signalling state that the whole process shares, the rule comparing a peer's wire
// revision range with this build's, and the capabilities put on an offer. The tests set state
// through the setters and read it back through the getters. That state outlives a test, so each
// one clears what it set.
TEST(State, WireRevRule) {
  EXPECT_FALSE(wire_rev_mismatch_message(0, 0));
  EXPECT_FALSE(wire_rev_mismatch_message(1, 1));
  EXPECT_FALSE(wire_rev_mismatch_message(5, 1));
  auto m = wire_rev_mismatch_message(3, 2);
  ASSERT_TRUE(m);
  // Appended in place: g++ 12 warns (-Warray-bounds, a false positive in the short-string branch of the
  // inlined move) on a chain of operator+ over a temporary string this long.
  std::string want =
      "version mismatch: the other side speaks p2p wire rev 2..3, this build speaks 1..1 — both sides must update "
      "kavri (";
  want.append(kDownloadPageUrl).append(")");
  EXPECT_EQ(*m, want);
  // A revision of 0 counts as 1 while the minimum stays 2, so the printed range runs backwards.
  EXPECT_NE(wire_rev_mismatch_message(0, 2)->find("rev 2..1"), std::string::npos);
}

TEST(State, ClearServerStateKeepsPlanLimitAndToken) {
  set_plan_limit("pro", 5);
  set_signal_token(std::string("tok"));
  Limits pro;
  pro.plan = "pro";
  set_last_limits(pro);
  set_upgrade_notice(SignalError{"m", "upgradeRequired", "", ""});
  clear_server_state();
  EXPECT_FALSE(last_limits());
  EXPECT_FALSE(upgrade_notice());
  EXPECT_EQ(current_plan_limit(), (PlanLimit{"pro", 5}));
  EXPECT_EQ(signal_token(), "tok");
  // The plan limit and token survive clear_server_state, so they are removed separately here.
  clear_plan_limit();
  set_signal_token(std::nullopt);
  EXPECT_FALSE(current_plan_limit());
}

TEST(State, SignOutGenerationGuardsTheStore) {
  set_signal_token(std::string("a"));
  auto g = signal_token_generation();
  EXPECT_TRUE(store_signal_token_if_current(g, "b"));
  EXPECT_EQ(signal_token(), "b");
  set_signal_token(std::nullopt);  // sign-out
  // g was read before the sign-out, so a late store under it is refused and the token stays empty.
  EXPECT_FALSE(store_signal_token_if_current(g, "late"));
  EXPECT_FALSE(signal_token());
}

TEST(SendOps, OfferWithCaps) {
  clear_server_state();
  Offer o;
  auto c = offer_with_caps(o);
  EXPECT_EQ(c.wire_rev, 1u);
  EXPECT_EQ(c.wire_min, 1u);
  EXPECT_EQ(c.caps, (std::vector<std::string>{"redial", "fec", "cv", "cvlayer", "st-invite"}));
  EXPECT_TRUE(o.caps.empty());

  Limits l;
  l.plan = "free";
  // Matching is case-sensitive: "CV" removes nothing, so "cv" stays while "fec" and "st-invite"
  // go.
  l.disabled_caps = {"fec", "st-invite", "CV"};
  set_last_limits(l);
  EXPECT_EQ(offer_with_caps(o).caps, (std::vector<std::string>{"redial", "cv", "cvlayer"}));

  // An offer already carrying a revision and capabilities comes back unchanged, even with limits
  // set.
  Offer done;
  done.wire_rev = 1;
  done.caps = {"x"};
  EXPECT_EQ(offer_with_caps(done), done);
  clear_server_state();
}
