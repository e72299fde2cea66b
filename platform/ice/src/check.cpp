// Connectivity checks: STUN Binding requests and responses between two ICE agents, with
// short-term credentials, and role conflict repair by tie-breaker.
#include <sys/random.h>

#include <algorithm>

#include "kavri/ice/ice.hpp"

namespace kavri::ice {
namespace {

constexpr std::string_view kIceChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void secure_random(void* out, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(out);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got <= 0) continue;  // EINTR; getrandom does not fail otherwise once the pool is ready
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

std::string random_ice_string(std::size_t n) {
  std::string out;
  std::vector<std::uint8_t> bytes(n);
  secure_random(bytes.data(), n);
  for (auto b : bytes) out.push_back(kIceChars[b & 63]);  // 64 symbols: no modulo bias
  return out;
}

bool valid_ice_string(std::string_view s, std::size_t min, std::size_t max) {
  return s.size() >= min && s.size() <= max &&
         std::all_of(s.begin(), s.end(), [](char c) { return kIceChars.find(c) != std::string_view::npos; });
}

// The attribute of `type` that MESSAGE-INTEGRITY covers; later ones may have been added by
// anyone on the path and are ignored.
const stun::Attribute* covered(const stun::Message& m, std::uint16_t type) {
  const auto* mi = m.find(stun::attr::kMessageIntegrity);
  for (const auto& a : m.attributes()) {
    if (mi && a.offset >= mi->offset) break;
    if (a.type == type) return &a;
  }
  return nullptr;
}

std::optional<std::uint64_t> be_value(const stun::Attribute* a, std::size_t size) {
  if (!a || a->value.size() != size) return std::nullopt;
  std::uint64_t v = 0;
  for (auto b : a->value) v = (v << 8) | b;
  return v;
}

std::unexpected<CheckRejection> reject(int code, std::string reason) {
  return std::unexpected(CheckRejection{code, std::move(reason)});
}

}  // namespace

Credentials generate_credentials() { return Credentials{random_ice_string(8), random_ice_string(24)}; }

Result<void> check_credentials(const Credentials& c) {
  if (!valid_ice_string(c.ufrag, 4, 256)) return fail("invalid ICE ufrag (4 to 256 ice-chars needed)");
  if (!valid_ice_string(c.pwd, 22, 256)) return fail("invalid ICE pwd (22 to 256 ice-chars needed)");
  return {};
}

std::uint64_t random_tie_breaker() {
  std::uint64_t v = 0;
  secure_random(&v, sizeof v);
  return v;
}

stun::Message encode_check_request(const stun::TransactionId& id, const CheckRequest& req, const Credentials& local,
                                   const Credentials& remote) {
  stun::Message m({stun::method::kBinding, stun::MessageClass::Request}, id);
  m.add_text(stun::attr::kUsername, remote.ufrag + ":" + local.ufrag);
  m.add_u32(stun::attr::kPriority, req.priority);
  if (req.use_candidate && req.role == Role::Controlling) m.add(stun::attr::kUseCandidate, {});
  m.add_u64(req.role == Role::Controlling ? stun::attr::kIceControlling : stun::attr::kIceControlled, req.tie_breaker);
  m.add_message_integrity(stun::short_term_key(remote.pwd));
  m.add_fingerprint();
  return m;
}

std::expected<ReceivedCheck, CheckRejection> decode_check_request(const stun::Message& m, const Credentials& local) {
  if (m.type() != stun::MessageType{stun::method::kBinding, stun::MessageClass::Request})
    return reject(0, "not a Binding request");
  // Without a right FINGERPRINT the datagram is not taken for an ICE check at all.
  if (!m.has(stun::attr::kFingerprint) || !m.fingerprint_ok()) return reject(0, "missing or wrong FINGERPRINT");
  const auto* mi = m.find(stun::attr::kMessageIntegrity);
  const auto* user = covered(m, stun::attr::kUsername);
  if (!mi || !user) return reject(400, "missing USERNAME or MESSAGE-INTEGRITY");
  std::string username(user->value.begin(), user->value.end());
  auto colon = username.find(':');
  if (colon == std::string::npos || username.substr(0, colon) != local.ufrag || colon + 1 == username.size())
    return reject(401, "USERNAME does not name this agent");
  if (!m.check_integrity(stun::short_term_key(local.pwd))) return reject(401, "MESSAGE-INTEGRITY check failed");

  ReceivedCheck out;
  out.remote_ufrag = username.substr(colon + 1);
  auto prio = be_value(covered(m, stun::attr::kPriority), 4);
  if (!prio || *prio == 0) return reject(400, "missing or invalid PRIORITY");
  out.request.priority = static_cast<std::uint32_t>(*prio);
  auto controlling = be_value(covered(m, stun::attr::kIceControlling), 8);
  auto controlled = be_value(covered(m, stun::attr::kIceControlled), 8);
  if (controlling.has_value() == controlled.has_value())
    return reject(400, "exactly one of ICE-CONTROLLING and ICE-CONTROLLED needed");
  out.request.role = controlling ? Role::Controlling : Role::Controlled;
  out.request.tie_breaker = controlling ? *controlling : *controlled;
  // A controlled agent never nominates.
  out.request.use_candidate = controlling && covered(m, stun::attr::kUseCandidate) != nullptr;
  return out;
}

stun::Message encode_check_success(const stun::TransactionId& id, const stun::Endpoint& mapped,
                                   const Credentials& local) {
  stun::Message m({stun::method::kBinding, stun::MessageClass::SuccessResponse}, id);
  m.add_xor_address(stun::attr::kXorMappedAddress, mapped);
  m.add_message_integrity(stun::short_term_key(local.pwd));
  m.add_fingerprint();
  return m;
}

stun::Message encode_check_error(const stun::TransactionId& id, int code, std::string_view reason,
                                 const Credentials* local) {
  stun::Message m({stun::method::kBinding, stun::MessageClass::ErrorResponse}, id);
  m.add_error_code(code, reason);
  if (local) m.add_message_integrity(stun::short_term_key(local->pwd));
  m.add_fingerprint();
  return m;
}

Result<CheckResponse> decode_check_response(const stun::Message& m, const stun::TransactionId& id,
                                            const Credentials& remote) {
  if (m.transaction_id() != id) return fail("response to another transaction");
  if (m.type().method != stun::method::kBinding) return fail("not a Binding response");
  const auto cls = m.type().cls;
  if (cls != stun::MessageClass::SuccessResponse && cls != stun::MessageClass::ErrorResponse)
    return fail("not a Binding response");
  if (!m.has(stun::attr::kFingerprint) || !m.fingerprint_ok()) return fail("missing or wrong FINGERPRINT");

  CheckResponse out;
  out.success = cls == stun::MessageClass::SuccessResponse;
  out.authenticated = m.has(stun::attr::kMessageIntegrity) && m.check_integrity(stun::short_term_key(remote.pwd));
  if (m.has(stun::attr::kMessageIntegrity) && !out.authenticated) return fail("MESSAGE-INTEGRITY check failed");
  if (out.success) {
    if (!out.authenticated) return fail("success response without MESSAGE-INTEGRITY");
    const auto* a = covered(m, stun::attr::kXorMappedAddress);
    if (!a) return fail("success response without XOR-MAPPED-ADDRESS");
    auto ep = m.get_xor_address(stun::attr::kXorMappedAddress);
    if (!ep) return fail(ep.error().context("XOR-MAPPED-ADDRESS"));
    out.mapped = *ep;
    return out;
  }
  auto err = m.get_error_code();
  if (!err) return fail(err.error().context("ERROR-CODE"));
  out.error = *err;
  // Only 400 and 401 may come without integrity: the peer could not check our credentials.
  if (!out.authenticated && out.error.code != 400 && out.error.code != 401)
    return fail("error response {} without MESSAGE-INTEGRITY", out.error.code);
  return out;
}

ConflictAction resolve_role_conflict(Role local_role, std::uint64_t local_tb, const CheckRequest& remote) {
  if (local_role != remote.role) return ConflictAction::None;
  const bool local_wins_controlling = local_tb >= remote.tie_breaker;
  if (local_role == Role::Controlling) return local_wins_controlling ? ConflictAction::Reject : ConflictAction::SwitchRole;
  return local_wins_controlling ? ConflictAction::SwitchRole : ConflictAction::Reject;
}

}  // namespace kavri::ice
