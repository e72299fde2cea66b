// Security-code key material: the ephemeral X25519 key pair of one connection attempt and its
// agreement with the peer's key, the TLS exporter label whose 32 bytes bind the code to the
// TLS session, and the security code of a LAN connection (transfer code, both certificate
// fingerprints and the exported secret; no signalling server involved).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <kavri/core/identity.hpp>
#include <kavri/runtime/result.hpp>

namespace kavri::transport {

// TLS 1.3 exporter (RFC 8446 section 7.5) label; the context is empty and 32 bytes are taken.
inline constexpr std::string_view kSasExporterLabel = "EXPORTER-kavri-sas";
inline constexpr std::size_t kSasExportedSecretSize = 32;

struct SasKeypair;

// An X25519 private key held only in memory for one agreement; wiped when destroyed.
class SasEphemeralKey {
 public:
  SasEphemeralKey(SasEphemeralKey&& other) noexcept;
  SasEphemeralKey& operator=(SasEphemeralKey&& other) noexcept;
  SasEphemeralKey(const SasEphemeralKey&) = delete;
  SasEphemeralKey& operator=(const SasEphemeralKey&) = delete;
  ~SasEphemeralKey();

  // A key from given bytes (known-answer tests; the X25519 clamping is applied at use).
  static SasEphemeralKey from_bytes(const core::Bytes32& scalar);

 private:
  friend Result<SasKeypair> sas_x25519_keypair();
  friend Result<core::Bytes32> sas_x25519_public(const SasEphemeralKey& private_key);
  friend Result<core::Bytes32> sas_x25519_agree(SasEphemeralKey private_key,
                                               std::span<const std::uint8_t> peer_public);
  SasEphemeralKey() = default;
  void wipe() noexcept;
  core::Bytes32 scalar_{};
  bool live_ = false;
};

struct SasKeypair {
  SasEphemeralKey private_key;
  core::Bytes32 public_key;
};

// A fresh key pair from the secure random source; errors "sas x25519: keygen failed",
// "sas x25519: public-key derivation failed".
Result<SasKeypair> sas_x25519_keypair();

// The 32-byte X25519 public key of a private key (for vectors and self-checks).
Result<core::Bytes32> sas_x25519_public(const SasEphemeralKey& private_key);

// X25519 of the private key (consumed) and the peer's 32-byte public key. A key of another
// length, a small-order key or an all-zero result gives
// "sas x25519: agreement failed (bad peer key)".
Result<core::Bytes32> sas_x25519_agree(SasEphemeralKey private_key, std::span<const std::uint8_t> peer_public);

// The LAN security code from the exported secret: SHA-256 over "kavri-sas-lan-v2" and the
// length-prefixed transfer code, lower fingerprint, higher fingerprint and secret; 8 digits.
// Symmetric in the two fingerprints.
std::string lan_sas_code_from_secret(std::span<const std::uint8_t, kSasExportedSecretSize> exported_secret,
                                     std::string_view transfer_code, std::string_view own_fingerprint,
                                     std::string_view peer_fingerprint);

// The same from the result of an export: a failed export gives "export keying material failed".
Result<std::string> lan_sas_code(const Result<core::Bytes32>& exported_secret, std::string_view transfer_code,
                                 std::string_view own_fingerprint, std::string_view peer_fingerprint);

}  // namespace kavri::transport
