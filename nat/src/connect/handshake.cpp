// NAT traversal handshake rules: see kavri/nat/handshake.hpp.
#include "kavri/nat/handshake.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <kavri/signal/session.hpp>
#include <kavri/signal/state.hpp>

namespace kavri::nat {

std::string_view handshake_prefix(HandshakePath p) { return p == HandshakePath::kIce ? "connect" : "relay"; }

stun::RetransmitPolicy handshake_resends(HandshakePath path, const HandshakeTiming& timing) {
  if (path == HandshakePath::kIce) return stun::steady_policy(timing.tick, 0, timing.limit);
  return stun::steady_policy(timing.tick, timing.max_ticks, std::nullopt);
}

namespace {
std::shared_mutex g_pin_mutex;
TagPinLookup g_pin_lookup;
}  // namespace

void set_tag_pin_lookup(TagPinLookup lookup) {
  std::unique_lock lk(g_pin_mutex);
  g_pin_lookup = std::move(lookup);
}

std::optional<std::string> tag_pin_for(std::string_view room_code) {
  std::shared_lock lk(g_pin_mutex);
  if (!g_pin_lookup) return std::nullopt;
  return g_pin_lookup(room_code);
}

signal::Offer build_own_record(HandshakePath path, const RecordFields& f, std::string_view room_code,
                               std::string_view local_fingerprint, const core::Bytes32& own_public) {
  signal::Offer o;
  if (path == HandshakePath::kIce) {
    o.ufrag = f.ufrag;
    o.pwd = f.pwd;
    o.mc_udp_port = f.mc_udp_port;
    o.mc_paths = f.mc_paths;
  }
  o.fingerprint = std::string(local_fingerprint);
  signal::set_offer_epk(o, own_public);
  o.require_verify = f.require_verify;
  o.mobile = f.mobile;
  core::sign_tag_binding(o, room_code, local_fingerprint, own_public);
  if (f.no_relay) add_no_relay_cap(o);
  return o;
}

void add_no_relay_cap(signal::Offer& o) {
  o = signal::offer_with_caps(o);
  if (!refuses_relay(o)) o.caps.emplace_back(kNoRelayCap);
}

bool refuses_relay(const signal::Offer& o) {
  return std::find(o.caps.begin(), o.caps.end(), kNoRelayCap) != o.caps.end();
}

Result<CheckedPeer> check_peer_record(HandshakePath path, const signal::Offer& peer, const core::Commitment& commit,
                                      std::string_view room_code) {
  auto prefix = handshake_prefix(path);
  if (auto m = signal::wire_rev_mismatch_message(peer.wire_rev, peer.wire_min)) return fail("{}", *m);
  auto fp = core::parse_fingerprint(peer.fingerprint);
  if (!fp) return fail("{}: peer offer/answer has an invalid fingerprint", prefix);
  auto key = signal::decode_key32(peer.epk);
  if (!key) return fail("{}: peer offer/answer missing/invalid SAS ephemeral key", prefix);
  if (!core::verify_sas_commitment(commit, *fp, *key))
    return fail("{}: SAS commitment mismatch — possible man-in-the-middle; aborting", prefix);
  auto identity = core::verify_tag_binding(peer, room_code, *fp, *key);
  if (!identity) return fail("{}: {}", prefix, identity.error().message);
  // A pinned tag identity must be present and equal; without a pin the binding is optional
  // and the session treats the peer as unverified.
  if (core::is_tag_transfer_code(room_code)) {
    if (auto pin = tag_pin_for(room_code); pin && (!*identity || **identity != *pin))
      return fail("{}: {}", prefix, kPinnedIdentityMismatch);
  }
  return CheckedPeer{*fp, *key, *identity};
}

}  // namespace kavri::nat
