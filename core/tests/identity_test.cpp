#include <kavri/core/identity.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <kavri/test/hex.hpp>

namespace kavri::core {
namespace {

using test::from_hex;
using test::key_from_hex;
using test::to_hex;

Bytes32 iota_key(std::uint8_t start) {
  Bytes32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(start + i);
  return k;
}

const std::string kFpA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kFpB = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
const Bytes32 kKeyA = iota_key(0);
const Bytes32 kKeyB = iota_key(32);
const Bytes32 kSecret = [] {
  Bytes32 k;
  k.fill(0x5a);
  return k;
}();
constexpr std::string_view kCode = "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345";

// RFC 8032 section 7.1, tests 1 to 3.
struct Rfc8032Case {
  const char* seed;
  const char* pk;
  const char* msg;
  const char* sig;
};
const Rfc8032Case kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& c : kRfc8032) {
    const Bytes32 seed = key_from_hex(c.seed);
    EXPECT_EQ(to_hex(identity_public_key(seed)), c.pk);
    const auto msg = from_hex(c.msg);
    const auto sig = ed25519_sign(seed, msg);
    EXPECT_EQ(to_hex(sig), c.sig);
    EXPECT_TRUE(ed25519_verify_strict(from_hex(c.pk), sig, msg));
  }
}

// S + L for a little-endian scalar S < L: the same point arithmetic, a non-canonical encoding.
std::array<std::uint8_t, 32> add_group_order(ByteSpan s) {
  static const auto kL = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  std::array<std::uint8_t, 32> out{};
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned v = s[i] + kL[i] + carry;
    out[i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  return out;
}

TEST(Ed25519, StrictVerificationRefusesWhatALaxVerifierTakes) {
  ASSERT_TRUE(ensure_sodium());
  const Bytes32 seed = key_from_hex(kRfc8032[1].seed);
  const auto pk = identity_public_key(seed);
  const std::vector<std::uint8_t> msg = {1, 2, 3};
  const auto good = ed25519_sign(seed, msg);
  ASSERT_TRUE(ed25519_verify_strict(pk, good, msg));

  // Non-canonical S: S + L verifies under the cofactor-free equation but is not below L.
  auto s_plus_l = good;
  const auto s2 = add_group_order(ByteSpan(good.data() + 32, 32));
  std::copy(s2.begin(), s2.end(), s_plus_l.begin() + 32);
  EXPECT_FALSE(ed25519_verify_strict(pk, s_plus_l, msg));

  // Top bit of S set.
  auto high_s = good;
  high_s[63] |= 0x80;
  EXPECT_FALSE(ed25519_verify_strict(pk, high_s, msg));

  // Small-order A (the neutral element): with R = [r]B and S = r the equation holds for any
  // message, so only the small-order test stops this forgery.
  std::array<std::uint8_t, 32> neutral{};
  neutral[0] = 1;
  std::array<std::uint8_t, 32> r{};
  crypto_core_ed25519_scalar_random(r.data());
  std::array<std::uint8_t, 64> forged{};
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(forged.data(), r.data()), 0);
  std::copy(r.begin(), r.end(), forged.begin() + 32);
  EXPECT_FALSE(ed25519_verify_strict(neutral, forged, msg));

  // Small-order R (a point of order 4 and the neutral element).
  for (const char* small :
       {"0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    auto bad_r = good;
    const auto p = from_hex(small);
    std::copy(p.begin(), p.end(), bad_r.begin());
    EXPECT_FALSE(ed25519_verify_strict(pk, bad_r, msg)) << small;
  }

  // R that is not a curve point.
  auto off_curve = good;
  off_curve[0] ^= 0x01;
  EXPECT_FALSE(ed25519_verify_strict(pk, off_curve, msg));

  // Wrong key, wrong message, wrong sizes.
  EXPECT_FALSE(ed25519_verify_strict(identity_public_key(iota_key(9)), good, msg));
  EXPECT_FALSE(ed25519_verify_strict(pk, good, std::vector<std::uint8_t>{1, 2, 4}));
  EXPECT_FALSE(ed25519_verify_strict(ByteSpan(pk.data(), 31), good, msg));
  EXPECT_FALSE(ed25519_verify_strict(pk, ByteSpan(good.data(), 63), msg));
}

TEST(SasCommitment, KnownAnswerAndEveryBitMatters) {
  const Commitment c = sas_commitment(kFpA, kKeyA);
  // SHA-256("kavri-sas-commit-v2" || u32be(64) || fp || u32be(32) || key), computed apart.
  EXPECT_EQ(to_hex(c), "f835284b39011c828a9c2df1915a47ca4715a206402d440507abb468c1d7c0bc");
  EXPECT_TRUE(verify_sas_commitment(c, kFpA, kKeyA));
  EXPECT_FALSE(verify_sas_commitment(c, kFpB, kKeyA));
  EXPECT_FALSE(verify_sas_commitment(c, kFpA, kKeyB));
  for (std::size_t bit = 0; bit < 256; ++bit) {
    Commitment flipped = c;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(verify_sas_commitment(flipped, kFpA, kKeyA)) << "bit " << bit;
  }
}

TEST(SasCode, KnownAnswerSymmetricAndEightDigits) {
  const std::string a = sas_code(kCode, kFpA, kFpB, kKeyA, kKeyB, kSecret);
  EXPECT_EQ(a, "88110944");
  // The peer passes its own values first.
  EXPECT_EQ(sas_code(kCode, kFpB, kFpA, kKeyB, kKeyA, kSecret), a);
  EXPECT_EQ(sas_code(kCode, kFpB, kFpA, kKeyA, kKeyB, kSecret), a);
  EXPECT_EQ(sas_code(kCode, kFpA, kFpB, kKeyB, kKeyA, kSecret), a);
  // A value below 10,000,000 keeps its zeros.
  EXPECT_EQ(sas_code("c159", kFpA, kFpB, kKeyA, kKeyB, kSecret), "00690293");

  Bytes32 other_secret = kSecret;
  other_secret[31] ^= 1;
  Bytes32 other_key = kKeyB;
  other_key[0] ^= 1;
  EXPECT_NE(sas_code("ABCDEFGHIJKLMNOPQRSTUVWXYZ2346", kFpA, kFpB, kKeyA, kKeyB, kSecret), a);
  EXPECT_NE(sas_code(kCode, kFpA, kFpB, kKeyA, kKeyB, other_secret), a);
  EXPECT_NE(sas_code(kCode, kFpA, kFpB, kKeyA, other_key, kSecret), a);
  EXPECT_NE(sas_code(kCode, kFpA, kFpA, kKeyA, kKeyB, kSecret), a);
}

TEST(SasCode, OrdersUnsignedBytewiseWithPrefixFirst) {
  Bytes32 high, low;
  high.fill(0x80);
  low.fill(0x01);
  // Lower key 01.., higher key 80..; fingerprint "ab" before "abc". Computed apart.
  EXPECT_EQ(sas_code("t#x", "abc", "ab", high, low, kSecret), "86750651");
  EXPECT_EQ(sas_code("t#x", "ab", "abc", low, high, kSecret), "86750651");
}

TEST(SasCode, DigitsOfSmallValues) {
  Sha256Digest d{};
  d[7] = 42;
  EXPECT_EQ(sas_digits(d), "00000042");
  d.fill(0xff);  // 2^64 - 1 mod 10^8
  EXPECT_EQ(sas_digits(d), "09551615");
}

TEST(Fingerprint, CertFingerprintIsLowerHexSha256) {
  EXPECT_EQ(cert_fingerprint(as_bytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Fingerprint, ParseTable) {
  std::string colon_upper;
  for (std::size_t i = 0; i < kFpB.size(); i += 2) {
    if (i) colon_upper += (i % 8 == 0) ? " : " : ":";
    colon_upper += static_cast<char>(std::toupper(kFpB[i]));
    colon_upper += static_cast<char>(std::toupper(kFpB[i + 1]));
  }
  struct Case {
    std::string in;
    bool ok;
  };
  const Case cases[] = {
      {kFpA, true},
      {colon_upper, true},
      {"\t" + kFpA + "\r\n", true},
      {kFpA.substr(1), false},
      {kFpA + "0", false},
      {kFpA.substr(0, 32) + "-" + kFpA.substr(32), false},
      {"", false},
      {kFpA.substr(1) + "g", false},
      {kFpA.substr(2) + "\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    auto r = parse_fingerprint(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok && r) {
      EXPECT_TRUE(*r == kFpA || *r == kFpB);
    }
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().message, kInvalidFingerprint);
    }
  }
}

TEST(TagBinding, MessageLayout) {
  const auto msg = tag_binding_message("t#abc", kFpA, kKeyA);
  ASSERT_EQ(msg.size(), 61u + 5 + 64);
  const std::string label(msg.begin(), msg.begin() + 17);
  EXPECT_EQ(label, "kavri-tag-bind-v1");
  EXPECT_EQ(to_hex(ByteSpan(msg.data() + 17, 9)), "00000005" + to_hex(as_bytes("t#abc")));
  EXPECT_EQ(to_hex(ByteSpan(msg.data() + 26, 4)), "00000040");
  EXPECT_EQ(to_hex(ByteSpan(msg.data() + 94, 4)), "00000020");
  EXPECT_TRUE(std::equal(kKeyA.begin(), kKeyA.end(), msg.begin() + 98));
}

struct FakeOffer {
  std::string epk;
  std::string idk;
  std::string idsig;
};

class TagBindingTest : public ::testing::Test {
 protected:
  void SetUp() override { set_identity_seed(key_from_hex(kRfc8032[0].seed)); }
  void TearDown() override { set_identity_seed(std::nullopt); }
  static constexpr std::string_view kTagCode = "t#alice:bob:1234";
};

TEST_F(TagBindingTest, SignsOnlyTagTransfersAndVerifiesRoundTrip) {
  FakeOffer offer;
  sign_tag_binding(offer, kTagCode, kFpA, kKeyA);
  ASSERT_EQ(offer.idk.size(), 44u);
  ASSERT_EQ(offer.idsig.size(), 88u);
  EXPECT_EQ(offer.idk, base64_encode(from_hex(kRfc8032[0].pk)));
  auto v = verify_tag_binding(offer, kTagCode, kFpA, kKeyA);
  ASSERT_TRUE(v) << v.error().message;
  ASSERT_TRUE(v->has_value());
  EXPECT_EQ(**v, offer.idk);

  // An upper-case own fingerprint is normalised before signing.
  std::string upper = kFpA;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
  FakeOffer offer2;
  sign_tag_binding(offer2, kTagCode, upper, kKeyA);
  EXPECT_EQ(offer2.idsig, offer.idsig);

  FakeOffer plain{"", "keep", "this"};
  sign_tag_binding(plain, kCode, kFpA, kKeyA);
  EXPECT_EQ(plain.idk, "keep");
  EXPECT_EQ(plain.idsig, "this");
  sign_tag_binding(plain, "t", kFpA, kKeyA);
  EXPECT_EQ(plain.idk, "keep");
  sign_tag_binding(plain, kTagCode, "not a fingerprint", kKeyA);
  EXPECT_EQ(plain.idk, "keep");

  set_identity_seed(std::nullopt);
  sign_tag_binding(plain, kTagCode, kFpA, kKeyA);
  EXPECT_EQ(plain.idk, "keep");
  EXPECT_EQ(plain.idsig, "this");
}

TEST_F(TagBindingTest, VerifyRefusalTable) {
  FakeOffer good;
  sign_tag_binding(good, kTagCode, kFpA, kKeyA);

  std::string unpadded = good.idk;
  unpadded.pop_back();
  std::string sig_unpadded = good.idsig;
  sig_unpadded.erase(sig_unpadded.size() - 2);
  std::string sig_flipped = good.idsig;
  sig_flipped[10] = sig_flipped[10] == 'A' ? 'B' : 'A';
  const std::string other_key = base64_encode(identity_public_key(iota_key(7)));
  const std::string small_order_key = base64_encode(from_hex("0100000000000000000000000000000000000000000000000000000000000000"));
  const std::string short_key = base64_encode(ByteSpan(from_hex(kRfc8032[0].pk).data(), 31));

  struct Case {
    const char* name;
    std::string idk, idsig, code, fp;
    Bytes32 epk;
  };
  const Case cases[] = {
      {"wrong fingerprint", good.idk, good.idsig, std::string(kTagCode), kFpB, kKeyA},
      {"wrong code", good.idk, good.idsig, "t#alice:bob:1235", kFpA, kKeyA},
      {"wrong ephemeral key", good.idk, good.idsig, std::string(kTagCode), kFpA, kKeyB},
      {"wrong identity key", other_key, good.idsig, std::string(kTagCode), kFpA, kKeyA},
      {"small-order identity key", small_order_key, good.idsig, std::string(kTagCode), kFpA, kKeyA},
      {"31-byte key", short_key, good.idsig, std::string(kTagCode), kFpA, kKeyA},
      {"key padding removed", unpadded, good.idsig, std::string(kTagCode), kFpA, kKeyA},
      {"signature padding removed", good.idk, sig_unpadded, std::string(kTagCode), kFpA, kKeyA},
      {"signature altered", good.idk, sig_flipped, std::string(kTagCode), kFpA, kKeyA},
      {"empty signature", good.idk, "", std::string(kTagCode), kFpA, kKeyA},
  };
  for (const auto& c : cases) {
    auto r = verify_tag_binding(c.idk, c.idsig, c.code, c.fp, c.epk);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, kBindingInvalid) << c.name;
  }
}

TEST_F(TagBindingTest, NoIdentityCases) {
  // An ordinary code is never checked, even with a forged signature.
  auto r = verify_tag_binding(base64_encode(kKeyA), "forged", kCode, kFpA, kKeyA);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  // A tag transfer whose peer sent no identity key.
  r = verify_tag_binding("", "ignored", kTagCode, kFpA, kKeyA);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

TEST(Base64, CanonicalDecodingTable) {
  struct Case {
    const char* in;
    const char* hex;  // nullptr: refused
  };
  const Case cases[] = {
      {"", ""},          {"AA==", "00"},   {"AAA=", "0000"}, {"AAAA", "000000"},
      {"/+8=", "ffef"},  {"AQ==", "01"},   {"AB==", nullptr}, {"AAB=", nullptr},
      {"AA", nullptr},   {"AA=", nullptr}, {"AA===", nullptr}, {"A===", nullptr},
      {"AA=A", nullptr}, {"AA-_", nullptr}, {"AA A", nullptr}, {"AAAA====", nullptr},
  };
  for (const auto& c : cases) {
    auto r = base64_decode_canonical(c.in);
    if (c.hex) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message;
      EXPECT_EQ(to_hex(*r), c.hex) << c.in;
    } else {
      EXPECT_FALSE(r) << c.in;
    }
  }
  for (std::size_t n = 0; n < 40; ++n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + n);
    auto back = base64_decode_canonical(base64_encode(bytes));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bytes);
  }
}

}  // namespace
}  // namespace kavri::core
