// Ephemeral X25519 agreement and the LAN security code. X25519 is libsodium's, which refuses
// small-order peer keys and an all-zero shared secret.
#include <kavri/transport/sasdh.hpp>

#include <sodium.h>

namespace kavri::transport {

namespace {
constexpr std::string_view kLanSasLabel = "kavri-sas-lan-v2";
constexpr std::string_view kBadPeerKey = "sas x25519: agreement failed (bad peer key)";
}  // namespace

SasEphemeralKey::SasEphemeralKey(SasEphemeralKey&& other) noexcept
    : scalar_(other.scalar_), live_(other.live_) {
  other.wipe();
}

SasEphemeralKey& SasEphemeralKey::operator=(SasEphemeralKey&& other) noexcept {
  if (this != &other) {
    wipe();
    scalar_ = other.scalar_;
    live_ = other.live_;
    other.wipe();
  }
  return *this;
}

SasEphemeralKey::~SasEphemeralKey() { wipe(); }

void SasEphemeralKey::wipe() noexcept {
  sodium_memzero(scalar_.data(), scalar_.size());
  live_ = false;
}

SasEphemeralKey SasEphemeralKey::from_bytes(const core::Bytes32& scalar) {
  SasEphemeralKey k;
  k.scalar_ = scalar;
  k.live_ = true;
  return k;
}

Result<SasKeypair> sas_x25519_keypair() {
  if (!core::ensure_sodium()) return fail("sas x25519: keygen failed");
  SasEphemeralKey key;
  randombytes_buf(key.scalar_.data(), key.scalar_.size());
  key.live_ = true;
  auto pk = sas_x25519_public(key);
  if (!pk) return fail(pk.error());
  return SasKeypair{std::move(key), *pk};
}

Result<core::Bytes32> sas_x25519_public(const SasEphemeralKey& private_key) {
  core::Bytes32 pk{};
  if (!private_key.live_ || !core::ensure_sodium() ||
      crypto_scalarmult_base(pk.data(), private_key.scalar_.data()) != 0) {
    return fail("sas x25519: public-key derivation failed");
  }
  static_assert(crypto_scalarmult_BYTES == 32, "X25519 public keys are 32 bytes");
  return pk;
}

Result<core::Bytes32> sas_x25519_agree(SasEphemeralKey private_key, std::span<const std::uint8_t> peer_public) {
  // private_key is a by-value parameter: it is wiped when this returns, whatever the outcome.
  if (!private_key.live_ || peer_public.size() != crypto_scalarmult_BYTES || !core::ensure_sodium()) {
    return fail("{}", kBadPeerKey);
  }
  core::Bytes32 shared{};
  if (crypto_scalarmult(shared.data(), private_key.scalar_.data(), peer_public.data()) != 0) {
    sodium_memzero(shared.data(), shared.size());
    return fail("{}", kBadPeerKey);
  }
  return shared;
}

std::string lan_sas_code_from_secret(std::span<const std::uint8_t, kSasExportedSecretSize> exported_secret,
                                     std::string_view transfer_code, std::string_view own_fingerprint,
                                     std::string_view peer_fingerprint) {
  const bool swap = core::bytes_less(core::as_bytes(peer_fingerprint), core::as_bytes(own_fingerprint));
  core::Sha256 h;
  h.update(kLanSasLabel);
  core::sha256_update_prefixed(h, transfer_code);
  core::sha256_update_prefixed(h, swap ? peer_fingerprint : own_fingerprint);
  core::sha256_update_prefixed(h, swap ? own_fingerprint : peer_fingerprint);
  core::sha256_update_prefixed(h, core::ByteSpan(exported_secret));
  return core::sas_digits(h.finish());
}

Result<std::string> lan_sas_code(const Result<core::Bytes32>& exported_secret, std::string_view transfer_code,
                                 std::string_view own_fingerprint, std::string_view peer_fingerprint) {
  if (!exported_secret) return fail("export keying material failed");
  return lan_sas_code_from_secret(*exported_secret, transfer_code, own_fingerprint, peer_fingerprint);
}

}  // namespace kavri::transport
