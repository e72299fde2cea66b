// Identity keys, certificate fingerprints and the security code.
//
// What two peers compute to trust each other without a certificate authority: the fingerprint
// text of a session certificate, the commitment to an ephemeral X25519 key sent before the key
// itself, the 8-digit security code both users compare, and, for transfers between tags, the
// Ed25519 binding of the user's long-term identity key to the session (code, fingerprint,
// ephemeral key). Everything here is a pure computation except the process-wide identity seed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

#include <kavri/runtime/result.hpp>
#include <kavri/core/base64.hpp>

namespace kavri::core {

using Bytes32 = std::array<std::uint8_t, 32>;
using Commitment = std::array<std::uint8_t, 32>;
using Sha256Digest = std::array<std::uint8_t, 32>;
using ByteSpan = std::span<const std::uint8_t>;

inline constexpr std::string_view kInvalidFingerprint =
    "invalid fingerprint: need 64 lowercase hex chars";
inline constexpr std::string_view kBindingInvalid =
    "peer identity binding invalid — possible impersonation; aborting";

// Initialises libsodium once per process; every user of its primitives calls this first.
// Fails only when the library cannot initialise (no usable random source).
Result<void> ensure_sodium();

inline ByteSpan as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A running SHA-256 state.
class Sha256 {
 public:
  Sha256();
  Sha256& update(ByteSpan bytes);
  Sha256& update(std::string_view text) { return update(as_bytes(text)); }
  Sha256Digest finish();

 private:
  crypto_hash_sha256_state state_;
};

// Feeds bytes as a length-prefixed field: the length as u32 big-endian, then the bytes.
void sha256_update_prefixed(Sha256& state, ByteSpan bytes);
inline void sha256_update_prefixed(Sha256& state, std::string_view text) {
  sha256_update_prefixed(state, as_bytes(text));
}

// Unsigned bytewise order, a proper prefix first.
bool bytes_less(ByteSpan a, ByteSpan b);

// The first 8 digest bytes as u64 big-endian modulo 100,000,000, as exactly 8 digits.
std::string sas_digits(const Sha256Digest& digest);

// SHA-256 over "kavri-sas-commit-v2", the fingerprint text and the key, both length-prefixed.
Commitment sas_commitment(std::string_view fingerprint, const Bytes32& ephemeral_public);
// Recomputes the commitment and compares all 32 bytes in constant time.
bool verify_sas_commitment(const Commitment& expected, std::string_view fingerprint,
                           const Bytes32& ephemeral_public);

// The 8-digit security code; symmetric in the fingerprint pair and in the key pair, so each
// side passes its own values first.
std::string sas_code(std::string_view transfer_code, std::string_view fingerprint_a,
                     std::string_view fingerprint_b, const Bytes32& key_a, const Bytes32& key_b,
                     const Bytes32& shared_secret);

// SHA-256 of the certificate's DER bytes as 64 lowercase hex characters.
std::string cert_fingerprint(ByteSpan cert_der);

// Normalises a fingerprint as typed or received: drops tab, LF, CR, space and ':', lowers
// A-F; the result must be 64 characters of [0-9a-f], else kInvalidFingerprint.
Result<std::string> parse_fingerprint(std::string_view input);

// True when the transfer code marks a transfer between tags ("t#" prefix).
bool is_tag_transfer_code(std::string_view transfer_code);

// "kavri-tag-bind-v1" || prefixed(code) || prefixed(fingerprint) || prefixed(key).
std::vector<std::uint8_t> tag_binding_message(std::string_view transfer_code,
                                              std::string_view fingerprint, const Bytes32& ephemeral_public);

// On a tag transfer with a loaded identity seed and a usable own fingerprint, sets idk (the
// base64 Ed25519 public key, 44 characters) and idsig (the base64 binding signature, 88
// characters); otherwise leaves both unchanged.
void sign_tag_binding(std::string& idk, std::string& idsig, std::string_view transfer_code,
                      std::string_view own_fingerprint, const Bytes32& own_ephemeral_public);

// Checks the peer's binding. nullopt: no identity (not a tag transfer, or the peer sent no
// idk). A value: the peer's idk exactly as received. Error: kBindingInvalid.
Result<std::optional<std::string>> verify_tag_binding(std::string_view idk, std::string_view idsig,
                                                      std::string_view transfer_code,
                                                      std::string_view peer_fingerprint,
                                                      const Bytes32& peer_ephemeral_public);

// The same two operations on an offer record that carries `idk` and `idsig` text fields.
template <class OfferT>
void sign_tag_binding(OfferT& offer, std::string_view transfer_code, std::string_view own_fingerprint,
                      const Bytes32& own_ephemeral_public) {
  sign_tag_binding(offer.idk, offer.idsig, transfer_code, own_fingerprint, own_ephemeral_public);
}
template <class OfferT>
Result<std::optional<std::string>> verify_tag_binding(const OfferT& peer_offer, std::string_view transfer_code,
                                                      std::string_view peer_fingerprint,
                                                      const Bytes32& peer_ephemeral_public) {
  return verify_tag_binding(peer_offer.idk, peer_offer.idsig, transfer_code, peer_fingerprint,
                            peer_ephemeral_public);
}

// The Ed25519 public key of a seed (RFC 8032 key generation).
Bytes32 identity_public_key(const Bytes32& seed);
// Pure Ed25519 signature (R then S) of msg under the key of seed.
std::array<std::uint8_t, 64> ed25519_sign(const Bytes32& seed, ByteSpan msg);
// Strict RFC 8032 verification: A and R canonical and not of small order, S below the group
// order, [S]B - [k]A encoding to R. Wrong sizes are refused.
bool ed25519_verify_strict(ByteSpan public_key, ByteSpan signature, ByteSpan msg);

// Replaces the process-wide identity seed (nullopt clears it); read by sign_tag_binding.
void set_identity_seed(std::optional<Bytes32> seed);
// A copy of the process-wide identity seed.
std::optional<Bytes32> identity_seed();

}  // namespace kavri::core
