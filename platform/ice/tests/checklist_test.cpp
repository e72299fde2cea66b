#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "kavri/ice/ice.hpp"

namespace kavri::ice {
namespace {

Candidate cand(const char* text) {
  auto c = parse_candidate(text);
  EXPECT_TRUE(c) << text << ": " << (c ? "" : c.error().message);
  return c ? *c : Candidate{};
}

TEST(PairPriority, MatchesFormula) {
  struct Case {
    std::uint32_t g, d;
    std::uint64_t expected;  // 2^32·min + 2·max + (g>d)
  };
  const Case cases[] = {
      {1, 2, 0x1'0000'0004},                        // 2^32 + 4 + 0
      {2, 1, 0x1'0000'0005},                        // 2^32 + 4 + 1
      {5, 5, 0x5'0000'000A},                        // 5·2^32 + 10, equal priorities add nothing
      {0x7EFFFFFF, 0x64FFFFFF, 0x64FFFFFF'FDFFFFFF},  // host (2130706431) vs srflx (1694498815)
      {0x64FFFFFF, 0x7EFFFFFF, 0x64FFFFFF'FDFFFFFE},
      {0x7EFFFFFF, 0x00FFFFFF, 0x00FFFFFF'FDFFFFFF},  // host vs relay (16777215)
      {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF'FFFFFFFE},  // the largest candidate priorities
  };
  for (const auto& c : cases) EXPECT_EQ(pair_priority(c.g, c.d), c.expected) << c.g << " " << c.d;
}

TEST(Checklist, PairsSameComponentAndFamilyAndPrunesRedundant) {
  Checklist cl(Role::Controlling);
  cl.add_local(cand("L1 1 udp 2130706431 192.168.1.10 5000 typ host"));
  cl.add_local(cand("L1 2 udp 2130706430 192.168.1.10 5001 typ host"));
  cl.add_local(cand("L2 1 udp 2130706175 2001:db8::10 5000 typ host"));
  cl.add_local(cand("L3 1 udp 2130705919 fe80::1 5000 typ host"));
  cl.add_local(cand("L4 1 udp 1694498815 203.0.113.7 6000 typ srflx raddr 192.168.1.10 rport 5000"));
  cl.add_local(cand("L5 1 udp 16777215 198.51.100.9 7000 typ relay raddr 203.0.113.7 rport 6000"));

  cl.add_remote(cand("R1 1 udp 2130706431 10.0.0.2 4000 typ host"));
  cl.add_remote(cand("R2 1 udp 2130706175 2001:db8::20 4000 typ host"));
  cl.add_remote(cand("R3 1 udp 2130705919 fe80::2 4000 typ host"));
  cl.add_remote(cand("R4 1 udp 2130705663 peer-1.local 4000 typ host"));
  cl.add_remote(cand("R5 1 udp 1694498815 203.0.113.50 4100 typ srflx raddr 10.0.0.2 rport 4000"));

  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& p : cl.pairs()) out.push_back(p.foundation());
    return out;
  };
  // v4: {L1, L5} × {R1, R5}; the srflx local collapses into L1 and is pruned; v6 global
  // and link-local pair only among themselves; the unresolved name is not paired.
  std::vector<std::string> expected = {"L1:R1", "L2:R2", "L3:R3", "L1:R5", "L5:R1", "L5:R5"};
  EXPECT_EQ(names(), expected);
  for (const auto& p : cl.pairs()) {
    EXPECT_NE(p.local.type, CandidateType::ServerReflexive);
    EXPECT_EQ(p.priority, pair_priority(p.local.priority, p.remote.priority));
    EXPECT_EQ(p.state, PairState::Frozen);
  }
  // Component 2 has no remote of its own: nothing pairs with it.
  EXPECT_TRUE(std::none_of(cl.pairs().begin(), cl.pairs().end(), [](auto& p) { return p.local.component == 2; }));

  cl.resolve_remote("peer-1.local", boost::asio::ip::make_address("10.0.0.3"));
  EXPECT_EQ(cl.pairs().size(), 8u);
  EXPECT_TRUE(std::is_sorted(cl.pairs().begin(), cl.pairs().end(),
                             [](auto& a, auto& b) { return a.priority > b.priority; }));

  // Controlled: the remote side's priority is G; priorities change and stay sorted.
  cl.set_role(Role::Controlled);
  for (const auto& p : cl.pairs()) EXPECT_EQ(p.priority, pair_priority(p.remote.priority, p.local.priority));
  EXPECT_TRUE(std::is_sorted(cl.pairs().begin(), cl.pairs().end(),
                             [](auto& a, auto& b) { return a.priority > b.priority; }));
}

TEST(Checklist, CapsThePairCount) {
  Checklist cl(Role::Controlling);
  for (int i = 0; i < 11; ++i)
    cl.add_local(cand(fmt::format("L{} 1 udp {} 192.168.1.10 {} typ host", i, 2130706431 - i, 5000 + i).c_str()));
  for (int i = 0; i < 10; ++i)
    cl.add_remote(cand(fmt::format("R{} 1 udp {} 10.0.0.2 {} typ host", i, 2130706431 - i, 4000 + i).c_str()));
  ASSERT_EQ(cl.pairs().size(), kMaxPairs);
  // The ten lowest-priority pairs are the ones dropped.
  std::vector<std::uint64_t> all;
  for (int l = 0; l < 11; ++l)
    for (int r = 0; r < 10; ++r) all.push_back(pair_priority(2130706431 - l, 2130706431 - r));
  std::sort(all.rbegin(), all.rend());
  EXPECT_EQ(cl.pairs().back().priority, all[kMaxPairs - 1]);
  EXPECT_TRUE(std::none_of(cl.pairs().begin(), cl.pairs().end(),
                           [](auto& p) { return p.local.foundation == "L10" && p.remote.foundation == "R9"; }));
}

// Two local and two remote foundations, two remote addresses in foundation R1: six pairs.
Checklist four_foundations() {
  Checklist cl(Role::Controlling);
  cl.add_local(cand("L1 1 udp 2130706431 192.168.1.10 5000 typ host"));
  cl.add_local(cand("L2 1 udp 16777215 198.51.100.9 7000 typ relay raddr 203.0.113.7 rport 6000"));
  cl.add_remote(cand("R1 1 udp 2130706431 10.0.0.2 4000 typ host"));
  cl.add_remote(cand("R1 1 udp 2130706175 10.0.0.3 4000 typ host"));
  cl.add_remote(cand("R2 1 udp 1694498815 203.0.113.50 4100 typ srflx raddr 10.0.0.2 rport 4000"));
  return cl;
}

std::map<std::string, int> waiting_per_foundation(const Checklist& cl) {
  std::map<std::string, int> out;
  for (const auto& p : cl.pairs())
    if (p.state == PairState::Waiting) ++out[p.foundation()];
  return out;
}

TEST(Checklist, UnfreezesOnePairPerFoundation) {
  auto cl = four_foundations();
  ASSERT_EQ(cl.pairs().size(), 6u);
  cl.unfreeze_initial();
  std::map<std::string, int> one_each = {{"L1:R1", 1}, {"L1:R2", 1}, {"L2:R1", 1}, {"L2:R2", 1}};
  EXPECT_EQ(waiting_per_foundation(cl), one_each);
  // In each foundation the Waiting pair is the highest-priority one: 10.0.0.2 before 10.0.0.3.
  for (const auto& p : cl.pairs())
    if (p.remote.address == "10.0.0.3") {
      EXPECT_EQ(p.state, PairState::Frozen);
    }

  // Checks go in priority order.
  auto first = cl.next_check();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, cl.pairs().front().id);
  EXPECT_EQ(cl.find(*first)->state, PairState::InProgress);
  EXPECT_EQ(cl.find(*first)->foundation(), "L1:R1");

  // Success unfreezes the rest of its foundation.
  cl.mark_succeeded(*first);
  for (const auto& p : cl.pairs())
    if (p.foundation() == "L1:R1" && p.id != *first) {
      EXPECT_EQ(p.state, PairState::Waiting);
    }

  // Drain: every other pair is checked exactly once, then nothing is left.
  int checks = 0;
  while (auto id = cl.next_check()) {
    ++checks;
    cl.mark_failed(*id);
    ASSERT_LE(checks, 10);
  }
  EXPECT_EQ(checks, 5);
  EXPECT_FALSE(cl.all_failed());  // one pair succeeded
}

TEST(Checklist, NextCheckUnfreezesWhenNothingWaits) {
  auto cl = four_foundations();  // unfreeze_initial not called: everything Frozen
  auto id = cl.next_check();
  ASSERT_TRUE(id);
  EXPECT_EQ(cl.find(*id)->foundation(), "L1:R1");
  // The other three foundations got one Waiting pair each; L1:R1's second pair stays Frozen.
  std::map<std::string, int> rest = {{"L1:R2", 1}, {"L2:R1", 1}, {"L2:R2", 1}};
  EXPECT_EQ(waiting_per_foundation(cl), rest);

  int checks = 1;
  cl.mark_failed(*id);
  while (auto next = cl.next_check()) {
    cl.mark_failed(*next);
    ASSERT_LE(++checks, 10);
  }
  EXPECT_EQ(checks, 6);  // failures never unfreeze, but the empty Waiting set does
  EXPECT_TRUE(cl.all_failed());
}

TEST(Checklist, TriggeredChecksComeFirstAndRoleConflictRetries) {
  auto cl = four_foundations();
  cl.unfreeze_initial();
  const auto lowest = cl.pairs().back().id;
  cl.trigger(lowest);
  EXPECT_EQ(cl.next_check(), lowest);

  // 487 to our check on that pair: roles switch, priorities follow, and it is retried first.
  cl.on_role_conflict_response(lowest);
  EXPECT_EQ(cl.role(), Role::Controlled);
  for (const auto& p : cl.pairs()) EXPECT_EQ(p.priority, pair_priority(p.remote.priority, p.local.priority));
  EXPECT_EQ(cl.find(lowest)->state, PairState::Waiting);
  EXPECT_EQ(cl.next_check(), lowest);
}

TEST(Checklist, LatePairsJoinAccordingToTheirFoundation) {
  auto cl = four_foundations();
  cl.unfreeze_initial();
  auto id = cl.next_check();  // L1:R1 top pair In-Progress
  ASSERT_TRUE(id);
  // Same foundation busy: the new pair waits Frozen behind it.
  cl.add_remote(cand("R1 1 udp 2130705919 10.0.0.4 4000 typ host"));
  // A new foundation: Waiting at once.
  cl.add_remote(cand("R9 1 udp 2130705663 10.0.0.9 4000 typ host"));
  for (const auto& p : cl.pairs()) {
    if (p.remote.address == "10.0.0.4" && p.local.foundation == "L1") {
      EXPECT_EQ(p.state, PairState::Frozen);
    }
    if (p.remote.address == "10.0.0.9") {
      EXPECT_EQ(p.state, PairState::Waiting);
    }
  }
}

}  // namespace
}  // namespace kavri::ice
