// Fingerprints, commitments, the security code and the Ed25519 identity binding of tag
// transfers. SHA-256, Ed25519 and the constant-time compares come from libsodium, whose
// verifier is the strict RFC 8032 form (canonical S, canonical A, small-order A and R refused).
#include <kavri/core/identity.hpp>

#include <algorithm>

#include <kavri/runtime/slot.hpp>

namespace kavri::core {

namespace {

constexpr std::string_view kCommitLabel = "kavri-sas-commit-v2";
constexpr std::string_view kSasLabel = "kavri-sas-v2";
constexpr std::string_view kBindLabel = "kavri-tag-bind-v1";

void put_u32_be(std::uint8_t out[4], std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

void append_prefixed(std::vector<std::uint8_t>& out, ByteSpan bytes) {
  std::uint8_t len[4];
  put_u32_be(len, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), len, len + 4);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

runtime::Slot<Bytes32>& seed_holder() {
  static runtime::Slot<Bytes32> holder;
  return holder;
}

}  // namespace

Result<void> ensure_sodium() {
  static const int rc = sodium_init();
  if (rc < 0) return fail("libsodium initialisation failed");
  return {};
}

Sha256::Sha256() { crypto_hash_sha256_init(&state_); }

Sha256& Sha256::update(ByteSpan bytes) {
  crypto_hash_sha256_update(&state_, bytes.data(), bytes.size());
  return *this;
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  crypto_hash_sha256_final(&state_, out.data());
  return out;
}

void sha256_update_prefixed(Sha256& state, ByteSpan bytes) {
  std::uint8_t len[4];
  put_u32_be(len, static_cast<std::uint32_t>(bytes.size()));
  state.update(ByteSpan(len, 4));
  state.update(bytes);
}

bool bytes_less(ByteSpan a, ByteSpan b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

std::string sas_digits(const Sha256Digest& digest) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | digest[static_cast<std::size_t>(i)];
  return fmt::format("{:08}", v % 100'000'000ULL);
}

Commitment sas_commitment(std::string_view fingerprint, const Bytes32& ephemeral_public) {
  Sha256 h;
  h.update(kCommitLabel);
  sha256_update_prefixed(h, fingerprint);
  sha256_update_prefixed(h, ephemeral_public);
  return h.finish();
}

bool verify_sas_commitment(const Commitment& expected, std::string_view fingerprint,
                           const Bytes32& ephemeral_public) {
  const Commitment actual = sas_commitment(fingerprint, ephemeral_public);
  return crypto_verify_32(actual.data(), expected.data()) == 0;
}

std::string sas_code(std::string_view transfer_code, std::string_view fingerprint_a,
                     std::string_view fingerprint_b, const Bytes32& key_a, const Bytes32& key_b,
                     const Bytes32& shared_secret) {
  const bool fp_swap = bytes_less(as_bytes(fingerprint_b), as_bytes(fingerprint_a));
  const std::string_view fp_lo = fp_swap ? fingerprint_b : fingerprint_a;
  const std::string_view fp_hi = fp_swap ? fingerprint_a : fingerprint_b;
  const bool key_swap = bytes_less(key_b, key_a);
  const Bytes32& key_lo = key_swap ? key_b : key_a;
  const Bytes32& key_hi = key_swap ? key_a : key_b;

  Sha256 h;
  h.update(kSasLabel);
  sha256_update_prefixed(h, transfer_code);
  sha256_update_prefixed(h, fp_lo);
  sha256_update_prefixed(h, fp_hi);
  sha256_update_prefixed(h, key_lo);
  sha256_update_prefixed(h, key_hi);
  sha256_update_prefixed(h, shared_secret);
  return sas_digits(h.finish());
}

std::string cert_fingerprint(ByteSpan cert_der) {
  Sha256 h;
  h.update(cert_der);
  const Sha256Digest d = h.finish();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

Result<std::string> parse_fingerprint(std::string_view input) {
  if (input.empty()) return fail("{}", kInvalidFingerprint);
  char out[64];
  std::size_t n = 0;
  for (char c : input) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ':') continue;
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (n == sizeof out || !is_lower_hex(c)) return fail("{}", kInvalidFingerprint);
    out[n++] = c;
  }
  if (n != sizeof out) return fail("{}", kInvalidFingerprint);
  return std::string(out, n);
}

bool is_tag_transfer_code(std::string_view transfer_code) { return transfer_code.starts_with("t#"); }

std::vector<std::uint8_t> tag_binding_message(std::string_view transfer_code,
                                              std::string_view fingerprint, const Bytes32& ephemeral_public) {
  const ByteSpan label = as_bytes(kBindLabel);
  // Built from the label rather than inserted after reserve(): g++ 12 at -O3 misreads the
  // latter as an overflow.
  std::vector<std::uint8_t> msg(label.begin(), label.end());
  msg.reserve(kBindLabel.size() + 12 + transfer_code.size() + fingerprint.size() + 32);
  append_prefixed(msg, as_bytes(transfer_code));
  append_prefixed(msg, as_bytes(fingerprint));
  append_prefixed(msg, ephemeral_public);
  return msg;
}

Bytes32 identity_public_key(const Bytes32& seed) {
  (void)ensure_sodium();
  Bytes32 pk{};
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk.data(), sk, seed.data());
  sodium_memzero(sk, sizeof sk);
  return pk;
}

std::array<std::uint8_t, 64> ed25519_sign(const Bytes32& seed, ByteSpan msg) {
  (void)ensure_sodium();
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed.data());
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), sk);
  sodium_memzero(sk, sizeof sk);
  return sig;
}

bool ed25519_verify_strict(ByteSpan public_key, ByteSpan signature, ByteSpan msg) {
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  if (!ensure_sodium()) return false;
  // libsodium's verifier decodes A (on the curve, canonical, not of small order), refuses S
  // at or above the group order and a small-order R, and compares the encoding of
  // [S]B - [k]A with R byte for byte, so an R that is no canonical point never matches.
  return crypto_sign_verify_detached(signature.data(), msg.data(), msg.size(), public_key.data()) == 0;
}

void sign_tag_binding(std::string& idk, std::string& idsig, std::string_view transfer_code,
                      std::string_view own_fingerprint, const Bytes32& own_ephemeral_public) {
  if (!is_tag_transfer_code(transfer_code)) return;
  std::optional<Bytes32> seed = identity_seed();
  if (!seed) return;
  auto fingerprint = parse_fingerprint(own_fingerprint);
  if (!fingerprint || !ensure_sodium()) {
    sodium_memzero(seed->data(), seed->size());
    return;
  }
  const Bytes32 pk = identity_public_key(*seed);
  const std::vector<std::uint8_t> msg = tag_binding_message(transfer_code, *fingerprint, own_ephemeral_public);
  const std::array<std::uint8_t, 64> sig = ed25519_sign(*seed, msg);
  sodium_memzero(seed->data(), seed->size());
  idk = base64_encode(pk);
  idsig = base64_encode(sig);
}

Result<std::optional<std::string>> verify_tag_binding(std::string_view idk, std::string_view idsig,
                                                      std::string_view transfer_code,
                                                      std::string_view peer_fingerprint,
                                                      const Bytes32& peer_ephemeral_public) {
  if (!is_tag_transfer_code(transfer_code)) return std::nullopt;
  if (idk.empty()) return std::nullopt;

  auto invalid = [] { return fail("{}", kBindingInvalid); };
  if (!ensure_sodium()) return invalid();
  auto pk = base64_decode_canonical(idk);
  if (!pk || pk->size() != crypto_sign_PUBLICKEYBYTES) return invalid();
  auto sig = base64_decode_canonical(idsig);
  if (!sig || sig->size() != crypto_sign_BYTES) return invalid();

  const std::vector<std::uint8_t> msg = tag_binding_message(transfer_code, peer_fingerprint, peer_ephemeral_public);
  if (!ed25519_verify_strict(*pk, *sig, msg)) return invalid();
  return std::optional<std::string>(std::string(idk));
}

void set_identity_seed(std::optional<Bytes32> seed) {
  seed_holder().update([&](std::optional<Bytes32>& held) {
    if (held) sodium_memzero(held->data(), held->size());
    held = seed;
    if (seed) sodium_memzero(seed->data(), seed->size());
  });
}

std::optional<Bytes32> identity_seed() { return seed_holder().get(); }

}  // namespace kavri::core
