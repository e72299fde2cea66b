// Bonded QUIC between two network namespaces joined by two veth pairs: a subflow killed in
// the middle of a chunked transfer, and a subflow attached after the connection closed.
#include "bond_netns.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace kavri::transport::bondtest {
namespace {

struct Bonded {
  runtime::Runtime rt{4, 2};
  SessionCert dcert = *generate_self_signed_cert();
  SessionCert lcert = *generate_self_signed_cert();
  std::unique_ptr<Netns> ns;
  std::vector<Subflow> subflows;
  BondedQuicConnPtr dialer, listener;

  // Slot i of the bonded connection runs over veth pair pairs[i].
  bool up(std::vector<int> pairs) {
    ns = std::make_unique<Netns>(2);
    if (!ns->ready()) return false;
    for (int p : pairs) {
      auto sf = connect_pair(rt, *ns, p, dcert, lcert);
      EXPECT_TRUE(sf) << sf.error().message;
      if (!sf) return true;
      subflows.push_back(*sf);
    }
    dialer = *bonded_quic_conn_new({subflows[0].dconn}, {subflows[0].dep}, {"kvd" + std::to_string(pairs[0])});
    listener = *bonded_quic_conn_new_listener(rt.executor(), {subflows[0].lconn}, {subflows[0].lep});
    for (std::size_t i = 1; i < subflows.size(); ++i) {
      bonded_add_subflow(*dialer, subflows[i].dconn, subflows[i].dep, "kvd" + std::to_string(pairs[i]));
      bonded_add_subflow(*listener, subflows[i].lconn, subflows[i].lep, {});
    }
    return true;
  }
};

#define NETNS_OR_SKIP(b, pairs)                                                  \
  do {                                                                           \
    if (!(b).up(pairs)) GTEST_SKIP() << "network namespaces are not permitted here"; \
    ASSERT_EQ((b).subflows.size(), (pairs).size());                              \
  } while (0)

TEST(BondedQuicNetns, SubflowKilledMidTransferMovesDataToLiveSubflows) {
  Bonded b;
  std::vector<int> pairs = {0, 0, 1};  // control on pair 0; data on pair 0 and pair 1
  NETNS_OR_SKIP(b, pairs);
  constexpr std::uint64_t kChunks = 48;
  auto t = std::make_shared<Transfer>(kChunks, 128 * 1024);
  t->pause_at = kChunks / 3;
  auto ctl = std::make_shared<StreamPair>();
  ASSERT_TRUE(b.rt.spawn(open_control(b.dialer, ctl)).wait());
  auto rx = b.rt.spawn(receive_all(b.listener, t));
  std::vector<runtime::JoinHandle<Result<void>>> lanes;
  for (int i = 0; i < 4; ++i) lanes.push_back(b.rt.spawn(send_lane(b.dialer, t)));

  // Kill pair 1 once a third of the chunks are through: the link goes down and the session
  // gives up the subflow that runs over it.
  for (int i = 0; i < 2000 && !t->paused.load(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(t->paused.load());
  ASSERT_TRUE(b.ns->set_link(1, false));
  b.subflows[2].dconn.close(0, "link lost");
  const auto at_kill = b.dialer->link_bytes();
  t->resume.store(true);

  for (auto& l : lanes) {
    auto r = l.wait();
    ASSERT_TRUE(r) << r.error().message;
  }
  rx.abort();
  std::lock_guard lk(t->m);
  EXPECT_EQ(t->got_count, kChunks);
  EXPECT_EQ(t->bad, 0u);
  std::size_t on1 = 0, on2 = 0;
  for (auto s : t->slot_of) {
    EXPECT_TRUE(s == 1 || s == 2) << s;
    on1 += s == 1;
    on2 += s == 2;
  }
  EXPECT_GT(on1, kChunks / 3);
  EXPECT_GT(on2, 0u);
  // After the kill only slot 1 carried data.
  const auto after = b.dialer->link_bytes();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].label, "kvd0");
  EXPECT_EQ(after[2].label, "kvd1");
  EXPECT_EQ(after[0].bytes, 0u);
  EXPECT_EQ(after[2].bytes, at_kill[2].bytes);
  EXPECT_GT(after[1].bytes, at_kill[1].bytes);
  EXPECT_EQ(b.dialer->subflow_count(), 3u);
}

TEST(BondedQuicNetns, AttachAfterCloseIsRefused) {
  Bonded b;
  std::vector<int> pairs = {0};
  NETNS_OR_SKIP(b, pairs);
  const std::string reason = "done";
  b.dialer->close(0, std::span(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
  auto late = connect_pair(b.rt, *b.ns, 1, b.dcert, b.lcert);
  ASSERT_TRUE(late) << late.error().message;
  bonded_add_subflow(*b.dialer, late->dconn, late->dep, "kvd1");
  EXPECT_EQ(b.dialer->subflow_count(), 1u);
  auto seen = b.rt.spawn(runtime::with_deadline(5s, [](quic::Connection c) -> Task<Result<std::string>> {
                  co_await c.closed();
                  auto info = c.close_info();
                  if (!info) co_return fail("no close info");
                  co_return std::string(info->reason.begin(), info->reason.end());
                }(late->lconn)))
                  .wait();
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_EQ(*seen, "session ending");
  // The listener of the closed connection refuses late subflows the same way.
  auto late2 = connect_pair(b.rt, *b.ns, 1, b.dcert, b.lcert);
  ASSERT_TRUE(late2) << late2.error().message;
  auto closed = b.rt.spawn(runtime::with_deadline(5s, [](BondedQuicConnPtr l) -> Task<Result<void>> {
                    co_await l->closed();
                    co_return Result<void>{};
                  }(b.listener)))
                    .wait();
  ASSERT_TRUE(closed);
  bonded_add_subflow(*b.listener, late2->lconn, late2->lep, {});
  EXPECT_EQ(b.listener->subflow_count(), 1u);
  EXPECT_TRUE(late2->lconn.close_info().has_value());
}

}  // namespace
}  // namespace kavri::transport::bondtest
