#include <kavri/transport/sasdh.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <kavri/test/hex.hpp>

namespace kavri::transport {
namespace {

using core::Bytes32;

using test::from_hex;
using test::key_from_hex;
using test::to_hex;

TEST(SasX25519, Rfc7748Vectors) {
  // Section 5.2, first vector: scalar times an arbitrary u-coordinate.
  auto r = sas_x25519_agree(
      SasEphemeralKey::from_bytes(key_from_hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4")),
      from_hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(to_hex(*r), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  // Section 6.1: both public keys and the shared secret from either side.
  const Bytes32 alice = key_from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes32 bob = key_from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = sas_x25519_public(SasEphemeralKey::from_bytes(alice));
  auto bob_pub = sas_x25519_public(SasEphemeralKey::from_bytes(bob));
  ASSERT_TRUE(alice_pub && bob_pub);
  EXPECT_EQ(to_hex(*alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(*bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(to_hex(*sas_x25519_agree(SasEphemeralKey::from_bytes(alice), *bob_pub)), shared);
  EXPECT_EQ(to_hex(*sas_x25519_agree(SasEphemeralKey::from_bytes(bob), *alice_pub)), shared);
}

TEST(SasX25519, FreshPairsAgree) {
  auto a = sas_x25519_keypair();
  auto b = sas_x25519_keypair();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key, b->public_key);
  const Bytes32 a_pub = a->public_key;
  const Bytes32 b_pub = b->public_key;
  auto s1 = sas_x25519_agree(std::move(a->private_key), b_pub);
  auto s2 = sas_x25519_agree(std::move(b->private_key), a_pub);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(*s1, *s2);
}

TEST(SasX25519, PrivateKeyIsConsumed) {
  auto a = sas_x25519_keypair();
  ASSERT_TRUE(a);
  const Bytes32 peer = sas_x25519_keypair()->public_key;
  SasEphemeralKey key = std::move(a->private_key);
  ASSERT_TRUE(sas_x25519_agree(std::move(key), peer));
  // A moved-from key holds nothing and agrees with nobody.
  auto again = sas_x25519_agree(std::move(key), peer);  // NOLINT(bugprone-use-after-move)
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "sas x25519: agreement failed (bad peer key)");
}

TEST(SasX25519, BadPeerKeysAreRefused) {
  const std::vector<std::vector<std::uint8_t>> bad = {
      std::vector<std::uint8_t>(31, 9),
      std::vector<std::uint8_t>(33, 9),
      {},
      // Small-order u-coordinates, including non-canonical encodings of 0 and 1: the
      // agreement would give the all-zero secret.
      from_hex("0000000000000000000000000000000000000000000000000000000000000000"),
      from_hex("0100000000000000000000000000000000000000000000000000000000000000"),
      from_hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),
      from_hex("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157"),
      from_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      from_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      from_hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
  };
  for (const auto& peer : bad) {
    auto kp = sas_x25519_keypair();
    ASSERT_TRUE(kp);
    auto r = sas_x25519_agree(std::move(kp->private_key), peer);
    ASSERT_FALSE(r) << to_hex(peer);
    EXPECT_EQ(r.error().message, "sas x25519: agreement failed (bad peer key)");
  }
}

const std::string kFpA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kFpB = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
const Bytes32 kExported = [] {
  Bytes32 k;
  k.fill(0x5a);
  return k;
}();
constexpr std::string_view kCode = "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345";

TEST(LanSasCode, KnownAnswerAndSymmetry) {
  // SHA-256("kavri-sas-lan-v2" || prefixed(code, lower fp, higher fp, secret)), computed apart.
  EXPECT_EQ(lan_sas_code_from_secret(kExported, kCode, kFpA, kFpB), "51623946");
  EXPECT_EQ(lan_sas_code_from_secret(kExported, kCode, kFpB, kFpA), "51623946");
  EXPECT_EQ(lan_sas_code_from_secret(kExported, "c9", kFpA, kFpB), "00154983");

  Bytes32 other = kExported;
  other[0] ^= 1;
  EXPECT_NE(lan_sas_code_from_secret(other, kCode, kFpA, kFpB), "51623946");
  EXPECT_NE(lan_sas_code_from_secret(kExported, "ABCDEFGHIJKLMNOPQRSTUVWXYZ2346", kFpA, kFpB), "51623946");
  // The LAN code is not the signalled code of the same inputs: a different label.
  EXPECT_NE(lan_sas_code_from_secret(kExported, kCode, kFpA, kFpB),
            core::sas_code(kCode, kFpA, kFpB, kExported, kExported, kExported));
}

TEST(LanSasCode, OrdersFingerprintsAsUnsignedBytes) {
  // "a" sorts before "\xffz" as unsigned bytes; computed apart.
  EXPECT_EQ(lan_sas_code_from_secret(kExported, "t#x", "\xffz", "a"), "52853238");
  EXPECT_EQ(lan_sas_code_from_secret(kExported, "t#x", "a", "\xffz"), "52853238");
}

TEST(LanSasCode, BothEndsOfOneAgreementMatchAndExportFailureIsReported) {
  auto a = sas_x25519_keypair();
  auto b = sas_x25519_keypair();
  ASSERT_TRUE(a && b);
  const Bytes32 a_pub = a->public_key, b_pub = b->public_key;
  // Stand-in for the exported secret: both ends hold the same 32 bytes.
  const Result<Bytes32> at_a = sas_x25519_agree(std::move(a->private_key), b_pub);
  const Result<Bytes32> at_b = sas_x25519_agree(std::move(b->private_key), a_pub);
  auto code_a = lan_sas_code(at_a, kCode, kFpA, kFpB);
  auto code_b = lan_sas_code(at_b, kCode, kFpB, kFpA);
  ASSERT_TRUE(code_a && code_b);
  EXPECT_EQ(*code_a, *code_b);
  EXPECT_EQ(code_a->size(), 8u);

  auto failed = lan_sas_code(Result<Bytes32>(fail("handshake not complete")), kCode, kFpA, kFpB);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "export keying material failed");
}

}  // namespace
}  // namespace kavri::transport
