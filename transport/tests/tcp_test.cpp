// Byte layouts of the lane and relay preambles, the listener's check order, the lane boost
// setting, interface spreading and warm-lane freshness.
#include <gtest/gtest.h>

#include <kavri/transport/preamble.hpp>
#include <kavri/transport/tcp_lane.hpp>

namespace kavri::transport {
namespace {

PairingToken token_of(std::uint8_t seed) {
  PairingToken t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(seed + i);
  return t;
}

TEST(Preamble, ControlLaneBytes) {
  auto tok = token_of(0xA0);
  auto b = encode_lane_preamble(kLaneKindBidi, 0, tok);
  ASSERT_EQ(b.size(), 40u);
  const std::uint8_t head[8] = {'K', 'V', 'R', 'T', 0x01, 0x00, 0x00, 0x00};
  EXPECT_TRUE(std::equal(head, head + 8, b.begin()));
  EXPECT_TRUE(std::equal(tok.begin(), tok.end(), b.begin() + 8));
}

TEST(Preamble, UnidirectionalLaneIndexIsBigEndian) {
  auto b = encode_lane_preamble(kLaneKindUni, 258, token_of(1));
  EXPECT_EQ(b[5], 0x01);
  EXPECT_EQ(b[6], 0x01);
  EXPECT_EQ(b[7], 0x02);
}

TEST(Preamble, RelayPreambleBytes) {
  auto tok = token_of(7);
  for (std::uint8_t role : {kRelayRoleDialer, kRelayRoleParked}) {
    auto b = encode_relay_preamble(role, tok);
    ASSERT_EQ(b.size(), 38u);
    const std::uint8_t head[6] = {'K', 'V', 'R', 'R', 0x01, role};
    EXPECT_TRUE(std::equal(head, head + 6, b.begin()));
    EXPECT_TRUE(std::equal(tok.begin(), tok.end(), b.begin() + 6));
    auto p = parse_relay_preamble(b);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->role, role);
    EXPECT_EQ(p->token, tok);
  }
}

TEST(Preamble, RelayPreambleRefusals) {
  auto b = encode_relay_preamble(kRelayRoleDialer, token_of(7));
  auto bad = b;
  bad[3] = 'T';
  EXPECT_FALSE(parse_relay_preamble(bad));
  bad = b;
  bad[4] = 2;
  EXPECT_FALSE(parse_relay_preamble(bad));
  bad = b;
  bad[5] = 2;
  EXPECT_FALSE(parse_relay_preamble(bad));
}

// Magic first, then version, then token: the first failing field names the refusal.
TEST(Preamble, CheckOrder) {
  auto tok = token_of(3);
  auto other = token_of(4);
  struct Case {
    const char* name;
    bool bad_magic, bad_version, bad_token;
    const char* want;
  } cases[] = {
      {"good", false, false, false, nullptr},
      {"magic", true, false, false, kBadPreambleMagic},
      {"version", false, true, false, kBadPreambleVersion},
      {"magic and version", true, true, false, kBadPreambleMagic},
      {"token", false, false, true, kPreambleTokenMismatch},
      {"version and token", false, true, true, kBadPreambleVersion},
      {"all", true, true, true, kBadPreambleMagic},
  };
  for (const auto& c : cases) {
    auto b = encode_lane_preamble(kLaneKindBidi, 5, c.bad_token ? other : tok);
    if (c.bad_magic) b[0] = 'X';
    if (c.bad_version) b[4] = 2;
    auto r = check_lane_preamble(b, tok);
    if (c.want == nullptr) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->index, 5);
      EXPECT_TRUE(r->is_bidi());
      EXPECT_FALSE(r->is_control());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.want) << c.name;
    }
  }
}

TEST(Preamble, AnyOtherKindIsUnidirectional) {
  auto tok = token_of(9);
  auto r = check_lane_preamble(encode_lane_preamble(7, 0, tok), tok);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->is_bidi());
  EXPECT_FALSE(r->is_control());
}

TEST(LaneBoost, Parsing) {
  struct Case {
    std::optional<std::string_view> v;
    unsigned want;
  } cases[] = {{"3", 3},  {"+2", 2},  {"08", 8}, {"8", 8},   {"9", 0},   {"-1", 0},
               {" 1", 0}, {"1 ", 0},  {"1.0", 0}, {"", 0},   {"+", 0},   {"abc", 0},
               {std::nullopt, 0},      {"0", 0},  {"99999999999999999999999", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(lane0_boost_from(c.v), c.want) << (c.v ? std::string(*c.v) : "unset");
  }
}

std::vector<LaneInterface> ifaces(std::initializer_list<const char*> names) {
  std::vector<LaneInterface> out;
  for (const char* n : names) out.push_back(LaneInterface{std::string(n), std::nullopt, boost::asio::ip::make_address("10.0.0.1")});
  return out;
}

TEST(PickLaneInterface, BoostGivesTheFirstInterfaceExtraTurns) {
  auto list = ifaces({"eth0", "wlan0"});
  std::atomic<std::uint64_t> counter{1};
  std::vector<std::size_t> got;
  for (int i = 0; i < 8; ++i) {
    auto p = pick_lane_interface(list, counter, 2);
    got.push_back(p.slot);
    EXPECT_EQ(p.secondary_link, p.slot != 0);
    ASSERT_TRUE(p.iface);
    EXPECT_EQ(*p.iface->name, p.slot == 0 ? "eth0" : "wlan0");
  }
  EXPECT_EQ(got, (std::vector<std::size_t>{0, 0, 1, 0, 0, 0, 1, 0}));
}

TEST(PickLaneInterface, PlainRoundRobinAndEmptyList) {
  auto list = ifaces({"a", "b", "c"});
  std::atomic<std::uint64_t> counter{1};
  std::vector<std::size_t> got;
  for (int i = 0; i < 6; ++i) got.push_back(pick_lane_interface(list, counter, 0).slot);
  EXPECT_EQ(got, (std::vector<std::size_t>{1, 2, 0, 1, 2, 0}));
  std::atomic<std::uint64_t> c2{0};
  auto p = pick_lane_interface({}, c2, 3);
  EXPECT_FALSE(p.iface);
  EXPECT_EQ(p.slot, 0u);
  EXPECT_FALSE(p.secondary_link);
}

TEST(LinkLabel, NameElseAddress) {
  EXPECT_EQ(link_label(LaneInterface{std::string("eth0"), 2, boost::asio::ip::make_address("10.1.2.3")}), "eth0");
  EXPECT_EQ(link_label(LaneInterface{std::nullopt, std::nullopt, boost::asio::ip::make_address("10.1.2.3")}),
            "10.1.2.3");
  EXPECT_EQ(link_label(LaneInterface{std::nullopt, std::nullopt, boost::asio::ip::make_address("fe80::1")}),
            "fe80::1");
  EXPECT_EQ(endpoint_text(tcp::endpoint(boost::asio::ip::make_address("::1"), 443)), "[::1]:443");
  EXPECT_EQ(endpoint_text(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 9)), "127.0.0.1:9");
}

TEST(WarmPool, FreshUpToTenSecondsInclusive) {
  auto t0 = runtime::Clock::now();
  EXPECT_TRUE(WarmPool::fresh(t0, t0 + std::chrono::seconds(10)));
  EXPECT_FALSE(WarmPool::fresh(t0, t0 + std::chrono::seconds(10) + std::chrono::nanoseconds(1)));
  EXPECT_TRUE(WarmPool::fresh(t0, t0 - std::chrono::seconds(1)));
}

TEST(WarmPool, NewestFirstStaleDroppedCapped) {
  WarmPool pool;
  auto t0 = runtime::Clock::now();
  // Streams are left empty: the pool only orders and ages entries.
  EXPECT_TRUE(pool.push(WarmLane{std::string("old"), t0 - std::chrono::seconds(20), nullptr}));
  EXPECT_TRUE(pool.push(WarmLane{std::string("a"), t0, nullptr}));
  EXPECT_TRUE(pool.push(WarmLane{std::string("b"), t0, nullptr}));
  EXPECT_TRUE(pool.push(WarmLane{std::string("stale-top"), t0 - std::chrono::seconds(11), nullptr}));
  auto l = pool.take(t0);
  ASSERT_TRUE(l);
  EXPECT_EQ(*l->label, "b");
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_EQ(pool.prune(t0), 1u);
  EXPECT_EQ(*pool.take(t0)->label, "a");
  EXPECT_FALSE(pool.take(t0));
  for (std::size_t i = 0; i < kWarmPoolMax; ++i) EXPECT_TRUE(pool.push(WarmLane{std::nullopt, t0, nullptr}));
  EXPECT_FALSE(pool.push(WarmLane{std::nullopt, t0, nullptr}));
  EXPECT_EQ(pool.size(), kWarmPoolMax);
}

}  // namespace
}  // namespace kavri::transport
