#include "kavri/agent/sas_gate.hpp"

#include "kavri/runtime/channel.hpp"

#include <gtest/gtest.h>

using namespace kavri::agent;
namespace rt = kavri::runtime;

namespace {

struct GateFixture : ::testing::Test {
  rt::Runtime runtime{2, 1};
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> answer = std::make_shared<std::atomic<bool>>(true);

  void SetUp() override {
    clear_confirmed_sas_for_tests();
    set_enforce_verification(false);
    set_security_level(1);
    auto c = calls;
    auto a = answer;
    set_sas_confirm_handler([c, a](SasRequest) -> rt::Task<bool> {
      c->fetch_add(1);
      return [](bool v) -> rt::Task<bool> { co_return v; }(a->load());
    });
  }
  void TearDown() override {
    set_sas_confirm_handler({});
    set_security_level(1);
    set_enforce_verification(false);
  }
  bool gate(SasRequest r) {
    auto h = runtime.spawn(confirm_sas(std::move(r)));
    auto out = h.wait();
    EXPECT_TRUE(out.has_value());
    return out.value_or(false);
  }
  static SasRequest req(std::string code = "abc-def", std::string fp = "fp1", std::uint8_t role = 1,
                        bool peer_requires = false) {
    SasRequest r;
    r.sas = "12345678";
    r.peer_fingerprint = std::move(fp);
    r.transfer_code = std::move(code);
    r.role = role;
    r.peer_requires_verification = peer_requires ? 1 : 0;
    return r;
  }
};

}  // namespace

TEST(SasGate, DecisionTable) {
  struct Row {
    bool enforce;
    std::uint8_t level;
    bool peer;
    const char* code;
    bool asks;
  };
  const Row rows[] = {
      {true, 0, false, "abc", true},   {true, 1, false, "abc", true},   {true, 2, true, "t#x", true},
      {false, 0, false, "abc", false}, {false, 0, true, "abc", false},  {false, 0, false, "t#x", true},
      {false, 1, false, "abc", false}, {false, 1, false, "t#x", true},  {false, 1, true, "abc", true},
      {false, 2, false, "abc", true},  {false, 7, false, "abc", true},  {false, 0, false, "t", false},
      {false, 0, false, "#t-1", false}, {false, 0, false, "", false},   {false, 1, false, "T#x", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(sas_question_due(r.enforce, r.level, r.peer, r.code), r.asks)
        << r.enforce << " " << int(r.level) << " " << r.peer << " " << r.code;
  }
}

TEST_F(GateFixture, SimpleIgnoresPeerRequestAndNeverCallsHandler) {
  set_security_level(0);
  EXPECT_TRUE(gate(req("abc", "fp", 1, true)));
  EXPECT_EQ(*calls, 0);
}

TEST_F(GateFixture, StandardWithPeerRequestAsks) {
  EXPECT_TRUE(gate(req("abc", "fp", 1, true)));
  EXPECT_EQ(*calls, 1);
}

TEST_F(GateFixture, TagCodeUnderSimpleAsks) {
  set_security_level(0);
  EXPECT_TRUE(gate(req("t#abc")));
  EXPECT_EQ(*calls, 1);
}

TEST_F(GateFixture, ConfirmedTripleIsRememberedPerRoleAndFingerprint) {
  set_enforce_verification(true);
  set_security_level(0);
  EXPECT_TRUE(gate(req("code", "fpA", 1)));
  EXPECT_TRUE(gate(req("code", "fpA", 1)));
  EXPECT_EQ(*calls, 1);
  EXPECT_TRUE(gate(req("code", "fpB", 1)));  // another certificate asks again
  EXPECT_TRUE(gate(req("code", "fpA", 0)));  // the other role asks again
  EXPECT_EQ(*calls, 3);
}

TEST_F(GateFixture, RefusalIsNotRemembered) {
  set_security_level(2);
  *answer = false;
  EXPECT_FALSE(gate(req()));
  EXPECT_FALSE(gate(req()));
  EXPECT_EQ(*calls, 2);
  *answer = true;
  EXPECT_TRUE(gate(req()));
  EXPECT_EQ(*calls, 3);
  EXPECT_NE(sas_abort_message(0).find("aborted send: the security code (SAS) was not confirmed"),
            std::string::npos);
}

TEST_F(GateFixture, NoHandlerFailsClosed) {
  set_sas_confirm_handler({});
  set_security_level(2);
  EXPECT_FALSE(gate(req()));
  EXPECT_EQ(sas_abort_message(1),
            "aborted receive: no SAS confirmation handler is configured, so the security code could not be "
            "verified — refusing to transfer (this is a fail-closed safety check)");
  // Nothing is due: passes even without a handler.
  set_security_level(1);
  EXPECT_TRUE(gate(req()));
}

TEST_F(GateFixture, VerificationRequired) {
  set_security_level(2);
  EXPECT_TRUE(verification_required());
  set_security_level(0);
  EXPECT_FALSE(verification_required());
  set_enforce_verification(true);
  EXPECT_TRUE(verification_required());
  set_enforce_verification(false);
  set_security_level(1);
  EXPECT_FALSE(verification_required());
}

TEST_F(GateFixture, HandlerWaitDoesNotBlockOtherSessions) {
  // A handler that waits for the user holds no lock: a second gate passes meanwhile.
  set_security_level(2);
  auto [tx, rx] = rt::oneshot<bool>();
  auto rxp = std::make_shared<decltype(rx)>(std::move(rx));
  set_sas_confirm_handler([rxp](SasRequest r) -> rt::Task<bool> {
    if (r.peer_fingerprint != "slow") return [](bool v) -> rt::Task<bool> { co_return v; }(true);
    return [](std::shared_ptr<decltype(rx)> p) -> rt::Task<bool> {
      auto v = co_await p->recv();
      co_return v.value_or(false);
    }(rxp);
  });
  auto slow = runtime.spawn(confirm_sas(req("c", "slow")));
  EXPECT_TRUE(gate(req("c", "fast")));
  EXPECT_FALSE(slow.is_finished());
  (void)tx.send(true);
  auto out = slow.wait();
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(*out);
}
