#include <kavri/core/beacon.hpp>

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

namespace kavri::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kCode = "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345";
const std::string kFp(64, 'a');

// The key is costly; derive it once for the whole file.
const LanBeaconKey& test_key() {
  static const LanBeaconKey k = *lan_beacon_key(kCode);
  return k;
}

LanBeacon listener_beacon(std::uint64_t window) {
  LanBeacon b;
  b.kind = 1;
  b.window = window;
  b.fingerprint = kFp;
  b.addresses = "192.168.1.7:40001,[fe80::1]:40001";
  return b;
}

// Re-signs a datagram after editing its body, so only the edited check can refuse it.
Bytes resign(Bytes d) {
  const std::size_t f = d[16];
  const std::size_t body = 18 + f + d[17 + f];
  d.resize(body);
  std::uint8_t tag[32];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, test_key().data(), test_key().size());
  crypto_auth_hmacsha256_update(&st, d.data(), d.size());
  crypto_auth_hmacsha256_final(&st, tag);
  d.insert(d.end(), tag, tag + 32);
  return d;
}

TEST(LanBeaconKey, MatchesIndependentDerivationAndIsCaseSensitive) {
  // PBKDF2-HMAC-SHA256(code, SHA-256(00 00 00 0c "kavri-lan-v2"), 200000, 32), computed apart.
  std::string hex;
  for (auto b : test_key()) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(hex, "38162d77cfe23baa7854e762cbd69f879fa5d21a73271723865336e1011a63e2");
  EXPECT_EQ(*lan_beacon_key(kCode), test_key());
  EXPECT_NE(*lan_beacon_key("abcdefghijklmnopqrstuvwxyz2345"), test_key());
}

TEST(LanBeacon, LayoutAndRoundTrip) {
  const LanBeacon b = listener_beacon(0x0102030405060708ULL);
  const Bytes d = *build_lan_beacon(test_key(), b);
  ASSERT_EQ(d.size(), 50 + b.fingerprint.size() + b.addresses.size());
  EXPECT_EQ(std::string(d.begin(), d.begin() + 4), "KVRL");
  EXPECT_EQ(d[4], 3);
  EXPECT_EQ(d[5], 1);
  EXPECT_EQ(Bytes(d.begin() + 6, d.begin() + 14), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(d[14], 1);
  EXPECT_EQ(d[15], 1);
  EXPECT_EQ(d[16], 64);
  EXPECT_EQ(d[17 + 64], b.addresses.size());
  auto p = parse_lan_beacon(test_key(), d, b.window);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, b);
}

TEST(LanBeacon, MinimalBeaconAndLengthChecks) {
  LanBeacon empty;
  empty.window = 1000;
  empty.fingerprint.clear();
  const Bytes d = *build_lan_beacon(test_key(), empty);
  ASSERT_EQ(d.size(), 50u);
  EXPECT_TRUE(parse_lan_beacon(test_key(), d, 1000));
  EXPECT_FALSE(parse_lan_beacon(test_key(), Bytes(d.begin(), d.end() - 1), 1000));

  // F of 200 in a 100-byte datagram: refused without reading past the end.
  Bytes big_f(100, 0);
  std::copy_n("KVRL\x03", 5, big_f.begin());
  big_f[16] = 200;
  EXPECT_FALSE(parse_lan_beacon(test_key(), big_f, 0));
  // G byte missing: F reaches exactly to the end.
  Bytes no_g(60, 0);
  std::copy_n("KVRL\x03", 5, no_g.begin());
  no_g[16] = 43;
  EXPECT_FALSE(parse_lan_beacon(test_key(), no_g, 0));
}

TEST(LanBeacon, TruncationAndTrailingBytes) {
  const Bytes d = *build_lan_beacon(test_key(), listener_beacon(5));
  Bytes extra = d;
  extra.insert(extra.end(), {9, 9, 9});
  EXPECT_TRUE(parse_lan_beacon(test_key(), extra, 5));
  EXPECT_FALSE(parse_lan_beacon(test_key(), Bytes(d.begin(), d.end() - 1), 5));
  EXPECT_FALSE(parse_lan_beacon(test_key(), Bytes(d.begin(), d.begin() + 49), 5));
}

TEST(LanBeacon, EveryFlippedBitIsRefused) {
  const Bytes d = *build_lan_beacon(test_key(), listener_beacon(77));
  ASSERT_TRUE(parse_lan_beacon(test_key(), d, 77));
  for (std::size_t bit = 0; bit < d.size() * 8; ++bit) {
    Bytes t = d;
    t[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(parse_lan_beacon(test_key(), t, 77)) << "bit " << bit;
  }
}

TEST(LanBeacon, WrongCodeIsRefused) {
  const Bytes d = *build_lan_beacon(test_key(), listener_beacon(77));
  EXPECT_FALSE(parse_lan_beacon(*lan_beacon_key("ABCDEFGHIJKLMNOPQRSTUVWXYZ2346"), d, 77));
}

TEST(LanBeacon, VersionByteIsCheckedEvenWithCorrectTag) {
  for (std::uint8_t v : {2, 4}) {
    Bytes d = *build_lan_beacon(test_key(), listener_beacon(77));
    d[4] = v;
    EXPECT_FALSE(parse_lan_beacon(test_key(), resign(d), 77)) << int(v);
  }
  Bytes bad_magic = *build_lan_beacon(test_key(), listener_beacon(77));
  bad_magic[0] = 'X';
  EXPECT_FALSE(parse_lan_beacon(test_key(), resign(bad_magic), 77));
}

TEST(LanBeacon, WindowTolerance) {
  struct Case {
    std::uint64_t window;
    bool ok;
  };
  for (const Case c : {Case{997, false}, {998, true}, {999, true}, {1000, true}, {1001, true}, {1002, true},
                       {1003, false}, {0, false}, {~0ULL, false}}) {
    const Bytes d = *build_lan_beacon(test_key(), listener_beacon(c.window));
    EXPECT_EQ(parse_lan_beacon(test_key(), d, 1000).has_value(), c.ok) << c.window;
  }
}

TEST(LanBeacon, InvalidUtf8RefusedWithCorrectTag) {
  for (std::string bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80"}) {
    LanBeacon b = listener_beacon(3);
    b.addresses = "10.0.0.1:1," + bad;
    EXPECT_FALSE(parse_lan_beacon(test_key(), *build_lan_beacon(test_key(), b), 3));
    b.addresses = "10.0.0.1:1";
    b.fingerprint = bad;
    EXPECT_FALSE(parse_lan_beacon(test_key(), *build_lan_beacon(test_key(), b), 3));
  }
  LanBeacon ok = listener_beacon(3);
  ok.addresses = "h\xc3\xb6st:1,\xf0\x9f\x98\x80:2";
  EXPECT_TRUE(parse_lan_beacon(test_key(), *build_lan_beacon(test_key(), ok), 3));
}

TEST(LanBeacon, LongTexts) {
  LanBeacon b = listener_beacon(3);
  b.fingerprint = std::string(256, 'a');
  EXPECT_FALSE(build_lan_beacon(test_key(), b));

  b = listener_beacon(3);
  b.addresses.clear();
  for (int i = 0; i < 20; ++i) b.addresses += fmt::format("{}10.0.0.{}:40001", i ? "," : "", i);
  ASSERT_GT(b.addresses.size(), 255u);
  auto p = parse_lan_beacon(test_key(), *build_lan_beacon(test_key(), b), 3);
  ASSERT_TRUE(p);
  EXPECT_LE(p->addresses.size(), 255u);
  EXPECT_TRUE(b.addresses.starts_with(p->addresses + ","));
}

TEST(LanWindow, ThirtySecondWindows) {
  using namespace std::chrono;
  EXPECT_EQ(lan_window(system_clock::time_point(seconds(0))), 0u);
  EXPECT_EQ(lan_window(system_clock::time_point(seconds(29))), 0u);
  EXPECT_EQ(lan_window(system_clock::time_point(seconds(30))), 1u);
  EXPECT_EQ(lan_window(system_clock::time_point(seconds(30000))), 1000u);
  EXPECT_EQ(lan_window(system_clock::time_point(seconds(-100))), 0u);
}

}  // namespace
}  // namespace kavri::core
