// Transactions in simulated time: the retransmission schedule, matching, replacement,
// close, and the integrity check on answers to authenticated requests.
#include "kavri/turn/transaction.hpp"

#include <gtest/gtest.h>

#include "sim.hpp"

namespace kavri::turn {
namespace {

using namespace sim;

stun::Message request(std::uint16_t method = stun::method::kRefresh) {
  return stun::Message(stun::MessageType{method, stun::MessageClass::Request}, stun::random_transaction_id());
}

stun::Message answer_to(const stun::Message& req, stun::MessageClass cls = stun::MessageClass::SuccessResponse) {
  return stun::Message(stun::MessageType{req.type().method, cls}, req.transaction_id());
}

TEST(TransactionTest, KeyIsBase64OfTheTransactionId) {
  stun::TransactionId id{};
  for (std::uint8_t i = 0; i < 12; ++i) id[i] = i;
  EXPECT_EQ(transaction_key(id), "AAECAwQFBgcICQoL");
}

// Sends go out at the doubling schedule and the transaction fails at the seventh expiry.
TEST(TransactionTest, RetransmissionScheduleAndFailure) {
  struct Case {
    std::uint16_t rto;
    std::vector<long long> sends;
    long long fails_at;
  };
  const Case cases[] = {
      {0, {0, 200, 600, 1400, 3000, 4600, 6200}, 7800},
      {1000, {0, 1000, 2600, 4200, 5800, 7400, 9000}, 10600},
      {2000, {0, 2000, 3600, 5200, 6800, 8400, 10000}, 11600},
  };
  for (const auto& c : cases) {
    Sim sim;
    ClientRig rig(sim, c.rto);
    rig.server->script = [](const stun::Message&) { return ServerDouble::Reply{true, std::nullopt, kServer}; };
    auto req = request();
    auto got = sim.get(rig.client->run_transaction(req, stun::endpoint_text(kServer), false));
    ASSERT_TRUE(got) << got.error().display();
    long long ended = sim.clock->ms();
    std::vector<long long> at;
    for (const auto& s : rig.sock->sent()) {
      EXPECT_EQ(s.bytes, req.bytes()) << "resent unchanged";
      EXPECT_EQ(s.to, kServer);
      at.push_back(s.at_ms);
    }
    EXPECT_EQ(at, c.sends) << "rto " << c.rto;
    EXPECT_EQ(ended, c.fails_at);
    ASSERT_TRUE(got->error);
    EXPECT_EQ(got->error->display(), "ErrAllRetransmissionsFailed " + transaction_key(req.transaction_id()));
    EXPECT_TRUE(got->message.empty());
    EXPECT_EQ(rig.client->transactions()->size(), 0u);
    // An answer after the limit finds nothing.
    EXPECT_EQ(rig.client->transactions()->match(answer_to(req), kServer), MatchResult::NoTransaction);
  }
}

TEST(TransactionTest, AnswerReportsRetransmissionsAndLaterDuplicatesAreIgnored) {
  Sim sim;
  ClientRig rig(sim);
  int seen = 0;
  rig.server->script = [&](const stun::Message& req) {
    // Lose the first two sends, answer the third twice.
    if (++seen < 3) return ServerDouble::Reply{true, std::nullopt, kServer};
    rig.server->send(answer_to(req).bytes());
    return ServerDouble::Reply{false, answer_to(req), kServer};
  };
  auto got = sim.get(rig.client->run_transaction(request(), stun::endpoint_text(kServer), false));
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->error);
  EXPECT_EQ(got->retries, 2);
  EXPECT_EQ(got->from, kServer);
  EXPECT_EQ(got->message.type().cls, stun::MessageClass::SuccessResponse);
  sim.run_for(10s);
  EXPECT_EQ(rig.sock->sent().size(), 3u) << "the timer stopped with the answer";
}

TEST(TransactionTest, NoWaitReturnsAtOnceAndItsAnswerStopsTheTimer) {
  Sim sim;
  ClientRig rig(sim);
  rig.server->script = [](const stun::Message&) { return ServerDouble::Reply{true, std::nullopt, kServer}; };
  auto req = request();
  auto got = sim.get(rig.client->run_transaction(req, stun::endpoint_text(kServer), true));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->message.empty());
  EXPECT_FALSE(got->error);
  EXPECT_EQ(sim.clock->ms(), 0);
  sim.run_for(300ms);
  EXPECT_EQ(rig.sock->sent().size(), 2u);
  rig.server->send(answer_to(req).bytes());
  sim.run_for(10s);
  EXPECT_EQ(rig.sock->sent().size(), 2u);
  EXPECT_EQ(rig.client->transactions()->size(), 0u);
}

Task<TurnResult<TransactionOutcome>> run_one(TurnClient c, stun::Message req) {
  co_return co_await c.run_transaction(req, stun::endpoint_text(kServer), false);
}

TEST(TransactionTest, SameIdAgainAndCloseEndWaitersWithTransactionClosed) {
  Sim sim;
  ClientRig rig(sim);
  rig.server->script = [](const stun::Message&) { return ServerDouble::Reply{true, std::nullopt, kServer}; };
  auto req = request();
  auto first = sim.spawn(run_one(*rig.client, req));
  sim.run_for(100ms);
  auto second = sim.spawn(run_one(*rig.client, req));
  sim.run_for(100ms);
  ASSERT_TRUE(first.is_finished());
  EXPECT_EQ(first.try_result()->value().error().display(), "transaction closed");
  EXPECT_FALSE(second.is_finished());
  sim.run(rig.client->close());
  sim.drain();
  ASSERT_TRUE(second.is_finished());
  EXPECT_EQ(second.try_result()->value().error().kind(), TurnErrorKind::ErrTransactionClosed);
  auto sends = rig.sock->sent().size();
  sim.run_for(20s);
  EXPECT_EQ(rig.sock->sent().size(), sends) << "no resend after close";
  EXPECT_TRUE(sim.get(rig.client->close())) << "closing twice succeeds";
}

TEST(TransactionTest, FailedSendsEndTheTransaction) {
  Sim sim;
  ClientRig rig(sim);
  rig.server->script = [](const stun::Message&) { return ServerDouble::Reply{true, std::nullopt, kServer}; };
  // The first send goes out, the second resend is refused: the failure comes at once.
  rig.sock->fail_after = 2;
  auto got = sim.get(rig.client->run_transaction(request(), stun::endpoint_text(kServer), false));
  ASSERT_TRUE(got && got->error);
  EXPECT_TRUE(got->error->display().starts_with("ErrAllRetransmissionsFailed "));
  EXPECT_EQ(sim.clock->ms(), 600);
  // A first send that fails is the socket's error; a bad destination fails before sending.
  auto refused = sim.get(rig.client->run_transaction(request(), stun::endpoint_text(kServer), false));
  EXPECT_EQ(refused.error().kind(), TurnErrorKind::Util);
  auto bad = sim.get(rig.client->run_transaction(request(), "not an address", false));
  EXPECT_EQ(bad.error().display(), "parse addr: invalid socket address syntax");
  EXPECT_EQ(rig.client->transactions()->size(), 0u);
}

TEST(TransactionTest, AnswersToSignedRequestsMustCarryValidIntegrity) {
  stun::Bytes key = stun::long_term_key("user", "example.org", "pass");
  auto table = std::make_shared<TransactionTable>();
  // `req` signed with `key`, waiting in the table; the receiver gets its outcome.
  auto waiting = [&](const stun::Message& req) {
    auto [tx, rx] = runtime::oneshot<TransactionOutcome>();
    StunTransaction t;
    t.key = transaction_key(req.transaction_id());
    t.integrity = key;
    t.outcome.emplace(std::move(tx));
    table->insert(std::move(t));
    return std::move(rx);
  };
  auto req = request();
  auto rx = waiting(req);

  auto unsigned_ok = answer_to(req);
  EXPECT_EQ(table->match(unsigned_ok, kServer), MatchResult::Rejected);
  auto wrong = answer_to(req);
  wrong.add_message_integrity(stun::long_term_key("user", "example.org", "guess"));
  EXPECT_EQ(table->match(wrong, kServer), MatchResult::Rejected);
  auto forbidden = answer_to(req, stun::MessageClass::ErrorResponse);
  forbidden.add_error_code(403, "Forbidden");
  EXPECT_EQ(table->match(forbidden, kServer), MatchResult::Rejected);
  EXPECT_EQ(table->size(), 1u) << "rejected answers leave the transaction waiting";

  // A stale-nonce answer cannot be signed by the server and is taken as it is.
  auto stale = answer_to(req, stun::MessageClass::ErrorResponse);
  stale.add_error_code(438, "Stale Nonce");
  EXPECT_EQ(table->match(stale, kServer), MatchResult::Delivered);
  auto got = rx.try_recv();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->message.get_error_code()->code, 438);

  auto req2 = request();
  auto rx2 = waiting(req2);
  auto signed_ok = answer_to(req2);
  signed_ok.add_message_integrity(key);
  signed_ok.add_fingerprint();
  EXPECT_EQ(table->match(signed_ok, kServer), MatchResult::Delivered);
}

}  // namespace
}  // namespace kavri::turn
