#include <gtest/gtest.h>

#include "kavri/ice/ice.hpp"

namespace kavri::ice {
namespace {

const Credentials kLeft{"LFRG", "leftpasswordleftpassword"};
const Credentials kRight{"rfrg", "rightpassword+rightpass/"};

stun::Message wire(const stun::Message& m) {
  auto d = stun::Message::decode(m.bytes());
  EXPECT_TRUE(d) << d.error().message;
  return d ? *d : stun::Message{};
}

TEST(CheckRequest, RoundTripsThroughTheWire) {
  struct Case {
    CheckRequest sent;
    bool use_candidate_seen;
  };
  const Case cases[] = {
      {{1862270975, true, Role::Controlling, 0x0123456789ABCDEF}, true},
      {{1862270975, false, Role::Controlling, 1}, false},
      {{16777215, true, Role::Controlled, ~0ull}, false},  // a controlled agent cannot nominate
      {{1, false, Role::Controlled, 0}, false},
  };
  for (const auto& c : cases) {
    auto id = stun::random_transaction_id();
    auto msg = wire(encode_check_request(id, c.sent, kLeft, kRight));
    EXPECT_EQ(msg.get_text(stun::attr::kUsername).value(), "rfrg:LFRG");
    auto got = decode_check_request(msg, kRight);
    ASSERT_TRUE(got) << got.error().reason;
    EXPECT_EQ(got->remote_ufrag, "LFRG");
    EXPECT_EQ(got->request.priority, c.sent.priority);
    EXPECT_EQ(got->request.role, c.sent.role);
    EXPECT_EQ(got->request.tie_breaker, c.sent.tie_breaker);
    EXPECT_EQ(got->request.use_candidate, c.use_candidate_seen);
    EXPECT_EQ(msg.transaction_id(), id);
  }
}

// A request built by hand, for the malformed cases.
stun::Message hand_request(bool priority, bool controlling, bool controlled, const Credentials& key_of,
                           const std::string& username = "rfrg:LFRG") {
  stun::Message m({stun::method::kBinding, stun::MessageClass::Request}, stun::random_transaction_id());
  m.add_text(stun::attr::kUsername, username);
  if (priority) m.add_u32(stun::attr::kPriority, 100);
  if (controlling) m.add_u64(stun::attr::kIceControlling, 7);
  if (controlled) m.add_u64(stun::attr::kIceControlled, 8);
  m.add_message_integrity(stun::short_term_key(key_of.pwd));
  m.add_fingerprint();
  return m;
}

TEST(CheckRequest, RefusesBadChecks) {
  auto good = encode_check_request(stun::random_transaction_id(), {5, false, Role::Controlling, 9}, kLeft, kRight);
  auto corrupted = good.bytes();
  corrupted[30] ^= 1;  // inside USERNAME: FINGERPRINT no longer matches

  stun::Message no_fp({stun::method::kBinding, stun::MessageClass::Request}, stun::random_transaction_id());
  no_fp.add_text(stun::attr::kUsername, "rfrg:LFRG");
  no_fp.add_u32(stun::attr::kPriority, 1);
  no_fp.add_u64(stun::attr::kIceControlling, 1);
  no_fp.add_message_integrity(stun::short_term_key(kRight.pwd));

  stun::Message no_mi({stun::method::kBinding, stun::MessageClass::Request}, stun::random_transaction_id());
  no_mi.add_text(stun::attr::kUsername, "rfrg:LFRG");
  no_mi.add_fingerprint();

  struct Case {
    const char* what;
    stun::Message msg;
    int code;
  };
  const Case cases[] = {
      {"corrupted", wire(stun::Message::decode(corrupted).value()), 0},
      {"no fingerprint", wire(no_fp), 0},
      {"no integrity", wire(no_mi), 400},
      {"keyed with the wrong pwd", wire(hand_request(true, true, false, kLeft)), 401},
      {"another agent's ufrag", wire(hand_request(true, true, false, kRight, "other:LFRG")), 401},
      {"no remote ufrag", wire(hand_request(true, true, false, kRight, "rfrg:")), 401},
      {"no priority", wire(hand_request(false, true, false, kRight)), 400},
      {"no role", wire(hand_request(true, false, false, kRight)), 400},
      {"both roles", wire(hand_request(true, true, true, kRight)), 400},
  };
  for (const auto& c : cases) {
    auto got = decode_check_request(c.msg, kRight);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().code, c.code) << c.what << ": " << got.error().reason;
  }
}

TEST(CheckRequest, IgnoresAttributesAfterIntegrity) {
  stun::Message m({stun::method::kBinding, stun::MessageClass::Request}, stun::random_transaction_id());
  m.add_text(stun::attr::kUsername, "rfrg:LFRG");
  m.add_u32(stun::attr::kPriority, 100);
  m.add_u64(stun::attr::kIceControlling, 7);
  m.add_message_integrity(stun::short_term_key(kRight.pwd));
  m.add(stun::attr::kUseCandidate, {});  // appended on the path, outside the MAC
  m.add_fingerprint();
  auto got = decode_check_request(wire(m), kRight);
  ASSERT_TRUE(got) << got.error().reason;
  EXPECT_FALSE(got->request.use_candidate);
}

TEST(CheckResponse, SuccessCarriesTheMappedAddress) {
  for (const char* ep : {"203.0.113.7:40000", "[2001:db8::7]:1"}) {
    auto id = stun::random_transaction_id();
    auto mapped = stun::parse_endpoint(ep).value();
    auto msg = wire(encode_check_success(id, mapped, kRight));
    auto got = decode_check_response(msg, id, kRight);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(got->success);
    EXPECT_TRUE(got->authenticated);
    EXPECT_EQ(got->mapped, mapped);

    EXPECT_FALSE(decode_check_response(msg, id, kLeft)) << "wrong pwd accepted";
    EXPECT_FALSE(decode_check_response(msg, stun::random_transaction_id(), kRight)) << "other transaction accepted";
  }
}

TEST(CheckResponse, ErrorsNeedIntegrityExceptBadRequestAndUnauthorized) {
  auto id = stun::random_transaction_id();
  auto conflict = decode_check_response(wire(encode_check_error(id, kRoleConflict, "Role Conflict", &kRight)), id, kRight);
  ASSERT_TRUE(conflict) << conflict.error().message;
  EXPECT_FALSE(conflict->success);
  EXPECT_EQ(conflict->error.code, 487);
  EXPECT_TRUE(conflict->authenticated);

  // A forged 487 without integrity must not flip our role.
  EXPECT_FALSE(decode_check_response(wire(encode_check_error(id, kRoleConflict, "Role Conflict", nullptr)), id, kRight));

  auto unauth = decode_check_response(wire(encode_check_error(id, 401, "Unauthorized", nullptr)), id, kRight);
  ASSERT_TRUE(unauth) << unauth.error().message;
  EXPECT_EQ(unauth->error.code, 401);
  EXPECT_FALSE(unauth->authenticated);

  // A success without integrity is refused.
  stun::Message bare({stun::method::kBinding, stun::MessageClass::SuccessResponse}, id);
  bare.add_xor_address(stun::attr::kXorMappedAddress, stun::parse_endpoint("1.2.3.4:5").value());
  bare.add_fingerprint();
  EXPECT_FALSE(decode_check_response(wire(bare), id, kRight));
}

TEST(RoleConflict, TieBreakerDecides) {
  struct Case {
    Role local;
    std::uint64_t local_tb;
    Role remote;
    std::uint64_t remote_tb;
    ConflictAction expected;
  };
  const Case cases[] = {
      {Role::Controlling, 5, Role::Controlled, 9, ConflictAction::None},
      {Role::Controlled, 5, Role::Controlling, 9, ConflictAction::None},
      {Role::Controlling, 9, Role::Controlling, 5, ConflictAction::Reject},      // we stay controlling
      {Role::Controlling, 5, Role::Controlling, 5, ConflictAction::Reject},      // equal: still ours
      {Role::Controlling, 5, Role::Controlling, 9, ConflictAction::SwitchRole},  // we become controlled
      {Role::Controlled, 9, Role::Controlled, 5, ConflictAction::SwitchRole},    // we become controlling
      {Role::Controlled, 5, Role::Controlled, 5, ConflictAction::SwitchRole},
      {Role::Controlled, 5, Role::Controlled, 9, ConflictAction::Reject},        // the peer must switch
  };
  for (const auto& c : cases) {
    CheckRequest r{1, false, c.remote, c.remote_tb};
    EXPECT_EQ(resolve_role_conflict(c.local, c.local_tb, r), c.expected) << c.local_tb << " vs " << c.remote_tb;
  }
  // Both sides applying the rule to each other's check end in opposite roles.
  for (auto [a, b] : {std::pair<std::uint64_t, std::uint64_t>{1, 2}, {2, 1}, {~0ull, 0}}) {
    auto at_a = resolve_role_conflict(Role::Controlling, a, {1, false, Role::Controlling, b});
    auto at_b = resolve_role_conflict(Role::Controlling, b, {1, false, Role::Controlling, a});
    EXPECT_NE(at_a, at_b);
    EXPECT_NE(at_a, ConflictAction::None);
  }
}

TEST(Credentials, GeneratedAreValidAndDistinct) {
  auto a = generate_credentials();
  auto b = generate_credentials();
  EXPECT_TRUE(check_credentials(a));
  EXPECT_NE(a.pwd, b.pwd);
  EXPECT_NE(random_tie_breaker(), random_tie_breaker());
  EXPECT_FALSE(check_credentials({"", ""}));
  EXPECT_FALSE(check_credentials({"abc", kLeft.pwd}));            // ufrag too short
  EXPECT_FALSE(check_credentials({"abcd", "short"}));             // pwd too short
  EXPECT_FALSE(check_credentials({"ab:d", kLeft.pwd}));           // ':' is not an ice-char
  EXPECT_TRUE(check_credentials(kLeft));
}

}  // namespace
}  // namespace kavri::ice
