#include "kavri/turn/binding.hpp"

#include <gtest/gtest.h>

#include "sim.hpp"

namespace kavri::turn {
namespace {

using sim::ep;

TEST(ChannelBindingTableTest, NumbersRunUpAndAreNeverHandedBack) {
  ChannelBindingTable t;
  TimePoint now{};
  EXPECT_EQ(t.make(ep("192.0.2.1:1000"), now)->number, 0x4000);
  EXPECT_EQ(t.make(ep("192.0.2.1:1001"), now)->number, 0x4001);
  // A binding removed after a failure is remade with the next number, not its old one.
  t.remove_by_address(ep("192.0.2.1:1000"));
  EXPECT_EQ(t.find_by_number(0x4000), nullptr);
  EXPECT_EQ(t.find_by_address(ep("192.0.2.1:1000")), nullptr);
  EXPECT_EQ(t.make(ep("192.0.2.1:1000"), now)->number, 0x4002);
  EXPECT_EQ(t.find_by_number(0x4002)->peer, ep("192.0.2.1:1000"));
  EXPECT_EQ(t.find_by_number(0x4003), nullptr);
  t.remove_by_address(ep("192.0.2.99:1"));  // no binding: nothing happens
  EXPECT_EQ(t.size(), 2u);
}

TEST(ChannelBindingTableTest, WrapsPastTheEndSkippingBoundNumbersAndStopsWhenFull) {
  ChannelBindingTable t;
  TimePoint now{};
  std::vector<Endpoint> peers;
  for (unsigned i = 0; i < 16384; ++i) {
    Endpoint p(boost::asio::ip::address_v4(0x0A000000u + i), 9);
    auto b = t.make(p, now);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->number, 0x4000 + i);
    peers.push_back(p);
  }
  EXPECT_EQ(t.next_number(), 0x4000);
  EXPECT_FALSE(t.make(ep("192.0.2.1:1"), now)) << "all numbers bound";
  // Free 0x4005 only: the next binding takes it, never a number still bound.
  t.remove_by_address(peers[5]);
  EXPECT_EQ(t.make(ep("192.0.2.1:1"), now)->number, 0x4005);
  EXPECT_EQ(t.find_by_number(0x4005)->peer, ep("192.0.2.1:1"));
  EXPECT_EQ(t.find_by_number(0x4000)->peer, peers[0]);
}

TEST(ChannelBindingTableTest, KeysAreAddressTexts) {
  ChannelBindingTable t;
  t.make(ep("10.1.2.3:5"), TimePoint{});
  EXPECT_NE(t.find_by_address(ep("10.1.2.3:5")), nullptr);
  EXPECT_EQ(t.find_by_address(ep("[::ffff:10.1.2.3]:5")), nullptr);
  EXPECT_EQ(t.find_by_address(ep("10.1.2.3:6")), nullptr);
  // Changes through find stick.
  t.find_by_address(ep("10.1.2.3:5"))->state = BindingState::Ready;
  EXPECT_EQ(t.find_by_number(0x4000)->state, BindingState::Ready);
}

TEST(ChannelBindingTableTest, ChannelDataFramesArePaddedToFourBytes) {
  std::uint8_t five[5] = {1, 2, 3, 4, 5};
  auto f = encode_channel_data(0x4000, five);
  EXPECT_EQ(f, (stun::Bytes{0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5, 0, 0, 0}));
  EXPECT_EQ(encode_channel_data(0x7FFF, {}).size(), 4u);
  std::uint8_t four[4] = {9, 9, 9, 9};
  EXPECT_EQ(encode_channel_data(0x4001, four).size(), 8u);
}

}  // namespace
}  // namespace kavri::turn
