// The NAT traversal handshake over a signalling room, as rules without I/O: both peers send a
// security-code commitment to their certificate fingerprint and ephemeral X25519 key first,
// reveal fingerprint and key in their offer or answer only once they hold the other's
// commitment, check the revelation (wire revision, fingerprint, key, commitment, identity
// binding, in that order) and derive the same 8-digit security code.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <kavri/core/identity.hpp>
#include <kavri/runtime/result.hpp>
#include <kavri/signal/messages.hpp>
#include <kavri/stun/retransmit.hpp>

namespace kavri::nat {

// Which road the handshake takes; it decides the error prefix and the waits.
enum class HandshakePath {
  kIce,    // "connect: …": 15 s deadlines, the record is sent once
  kRelay,  // "relay: …": 15 one-second waits each, the record is repeated
};
std::string_view handshake_prefix(HandshakePath p);  // "connect" / "relay"

// The waits of one handshake. Production uses the defaults; tests shorten them.
struct HandshakeTiming {
  std::chrono::milliseconds tick{1000};  // one wait on a slot
  std::chrono::milliseconds limit{15000};  // ICE path: deadline of each wait
  unsigned max_ticks = 15;                  // relay path: empty waits before giving up
};

// When the handshake's messages are sent again while it waits for the peer's: every tick.
// The ICE path gives up at its deadline from the first send, the relay path once the wait
// after its 15th send has passed.
stun::RetransmitPolicy handshake_resends(HandshakePath path, const HandshakeTiming& timing);

// The pinned identity key text (`idk`) for a tag room, when the user pinned one. Until the
// pins file is read here, no pin is known.
using TagPinLookup = std::function<std::optional<std::string>(std::string_view room_code)>;
void set_tag_pin_lookup(TagPinLookup lookup);
std::optional<std::string> tag_pin_for(std::string_view room_code);

inline constexpr std::string_view kPinnedIdentityMismatch =
    "peer identity does not match the pinned identity for this tag — possible impersonation; aborting";

// What this side puts into its record before the send operations add revisions and caps.
struct RecordFields {
  std::string ufrag;  // ICE credentials; empty on the relay path
  std::string pwd;
  std::uint16_t mc_udp_port = 0;
  std::uint8_t mc_paths = 0;
  bool require_verify = false;
  bool mobile = false;
  bool no_relay = false;  // this side never uses a relay: the record says so in its caps
};

// The capability word of a side that never lets a relay carry its session (the Paranoid
// security level). It is not one of the build's switchable capabilities: a server's list of
// disabled capabilities cannot take it away, and older peers ignore it.
inline constexpr std::string_view kNoRelayCap = "no-relay";
// Completes the record's revisions and capabilities now and adds the no-relay word.
void add_no_relay_cap(signal::Offer& o);
bool refuses_relay(const signal::Offer& o);

// What the error texts say about who keeps the session off the relays.
inline constexpr std::string_view kOwnNoRelay = "the Paranoid security level never uses a relay";
inline constexpr std::string_view kPeerNoRelay = "the peer's security level is Paranoid, which never uses a relay";
signal::Offer build_own_record(HandshakePath path, const RecordFields& f, std::string_view room_code,
                               std::string_view local_fingerprint, const core::Bytes32& own_public);

struct CheckedPeer {
  std::string fingerprint;  // normalised
  core::Bytes32 key{};
  std::optional<std::string> identity;
};
// The checks of the peer's record, in order; the first failure is the error. The pin lookup
// is consulted in tag rooms.
Result<CheckedPeer> check_peer_record(HandshakePath path, const signal::Offer& peer, const core::Commitment& commit,
                                      std::string_view room_code);

}  // namespace kavri::nat
