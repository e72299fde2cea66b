// The firewall record: the start-up check, the add and remove paths and what the router's
// line and the status bar's shield show in each state.
#include <gtest/gtest.h>

#include <chrono>

#include "shell/firewall.hpp"

#include <kavri/runtime/runtime.hpp>
#include <kavri/window/repaint.hpp>

using namespace kavri::gui;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {
// The off-thread work the firewall's workers run on.
struct Work {
  kavri::runtime::Runtime rt{1, 1};
  kavri::window::RepaintQueue repaints;
  OffThread work{rt.executor(), repaints.handle()};
};
}  // namespace

TEST(Firewall, CheckReportsTheFirewallOffAndNothingCanBeAddedOrRemoved) {
  Work w;
  auto fw = std::make_shared<FirewallState>();
  {
    std::lock_guard lk(fw->m);
    EXPECT_EQ(shield_state(fw->r), ShieldState::Hidden);
    firewall_check_result(fw->r);
    EXPECT_TRUE(fw->r.checked);
    EXPECT_FALSE(fw->r.enabled);
  }
  // The add path is unreachable while the firewall is off: nothing is marked busy and no
  // "added" text appears for work that nothing did.
  EXPECT_FALSE(add_firewall_rule(w.work, fw));
  EXPECT_FALSE(remove_firewall_rule(w.work, fw));
  std::lock_guard lk(fw->m);
  EXPECT_FALSE(fw->r.busy);
  EXPECT_FALSE(fw->r.rule_present);
  EXPECT_FALSE(fw->r.status);
  EXPECT_FALSE(fw->r.added_at);
  EXPECT_EQ(shield_state(fw->r), ShieldState::Hidden);
  EXPECT_EQ(firewall_line(fw->r, Clock::now()).kind, FirewallLine::None);
}

TEST(Firewall, StartUpCheckThreadSettlesTheRecord) {
  Work w;
  auto fw = std::make_shared<FirewallState>();
  start_firewall_check(w.work, fw);
  // The worker holds its own handle; wait for its one store without a timed sleep.
  for (;;) {
    std::lock_guard lk(fw->m);
    if (fw->r.checked) break;
  }
  std::lock_guard lk(fw->m);
  EXPECT_FALSE(fw->r.enabled);
  EXPECT_FALSE(fw->r.rule_present);
}

TEST(Firewall, TransitionsWhileTheFirewallIsOn) {
  // The states a firewall that reports itself on goes through (not reachable on this
  // platform, where the check always reports it off).
  FirewallRecord r;
  r.checked = true;
  r.enabled = true;
  auto t0 = Clock::time_point{} + 100s;
  struct Step {
    const char* what;
    ShieldState shield;
    FirewallLine line;
  };
  EXPECT_TRUE(firewall_can_add(r));
  EXPECT_EQ(shield_state(r), ShieldState::Needed);
  EXPECT_EQ(firewall_line(r, t0).kind, FirewallLine::Prompt);
  r.busy = true;  // what add_firewall_rule sets before its worker runs
  EXPECT_FALSE(firewall_can_add(r));
  EXPECT_FALSE(firewall_can_remove(r));
  EXPECT_EQ(shield_state(r), ShieldState::Busy);
  EXPECT_EQ(firewall_line(r, t0).kind, FirewallLine::Adding);
  firewall_add_result(r, t0);
  EXPECT_FALSE(r.busy);
  EXPECT_TRUE(r.rule_present);
  EXPECT_EQ(shield_state(r), ShieldState::Present);
  auto v = firewall_line(r, t0 + 5s);  // exactly 5 s still shows
  EXPECT_EQ(v.kind, FirewallLine::Status);
  EXPECT_EQ(v.status, "Firewall exception added.");
  EXPECT_TRUE(v.repaint_in_1s);
  EXPECT_EQ(firewall_line(r, t0 + 5s + 1ms).kind, FirewallLine::None);
  EXPECT_FALSE(r.status);
  EXPECT_FALSE(r.added_at);
  // A second add keeps the later time.
  firewall_add_result(r, t0 + 1s);
  firewall_add_result(r, t0 + 2s);
  EXPECT_EQ(*r.added_at, t0 + 2s);
  // A removal keeps added_at and its status has no stamp of its own.
  firewall_remove_result(r);
  EXPECT_FALSE(r.rule_present);
  EXPECT_EQ(*r.added_at, t0 + 2s);
  EXPECT_EQ(*r.status, "Firewall exception removed.");
  // Dismissed: the prompt stays away for the rest of the run.
  FirewallRecord d;
  d.checked = d.enabled = true;
  d.prompt_dismissed = true;
  EXPECT_EQ(firewall_line(d, t0).kind, FirewallLine::None);
  EXPECT_EQ(shield_state(d), ShieldState::Needed);
}
