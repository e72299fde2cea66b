// Object level: OTI and payload ID encodings, source-block and sub-block partitioning, and
// round trips of whole objects through packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include <kavri/raptorq/raptorq.hpp>
#include <kavri/test/bytes.hpp>

namespace kavri::raptorq {
namespace {

using test::random_bytes;

TEST(Partition, SplitsAsEvenlyAsPossible) {
  const auto p = partition(10, 3);  // 4, 3, 3
  EXPECT_EQ(p.large, 4u);
  EXPECT_EQ(p.small, 3u);
  EXPECT_EQ(p.large_count, 1u);
  EXPECT_EQ(p.small_count, 2u);
  const auto even = partition(4096, 8);
  EXPECT_EQ(even.large, 512u);
  EXPECT_EQ(even.small, 512u);
  EXPECT_EQ(even.large_count, 0u);
  EXPECT_EQ(even.small_count, 8u);
}

TEST(Oti, EncodesCommonAndSchemeSpecificParts) {
  const auto oti = Oti::make(0x0102030405, 1024, 255, 2, 8);
  ASSERT_TRUE(oti) << oti.error().message;
  EXPECT_EQ(oti->common(), (std::array<std::uint8_t, 8>{0x01, 0x02, 0x03, 0x04, 0x05, 0x00, 0x04, 0x00}));
  EXPECT_EQ(oti->scheme_specific(), (std::array<std::uint8_t, 4>{255, 0x00, 0x02, 8}));
  const auto bytes = oti->serialize();
  const auto back = Oti::parse(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *oti);
  EXPECT_EQ(*Oti::parse(std::span(bytes).first(8), std::span(bytes).subspan(8)), *oti);
}

TEST(Oti, RejectsImpossibleParameters) {
  EXPECT_FALSE(Oti::make(100, 1023, 1, 1, 8));                  // T not a multiple of Al
  EXPECT_FALSE(Oti::make(100, 1024, 0, 1, 8));                  // no source block
  EXPECT_FALSE(Oti::make(100, 1024, 256, 1, 8));                // Z above 255
  EXPECT_FALSE(Oti::make(100, 1024, 1, 129, 8));                // sub-symbols below Al bytes
  EXPECT_FALSE(Oti::make(100, 1024, 1, 0, 8));                  // no sub-block
  EXPECT_FALSE(Oti::make(100, 0, 1, 1, 1));                     // no symbol size
  EXPECT_FALSE(Oti::make(kMaxTransferLength + 1, 65528, 255, 1, 8));
  EXPECT_FALSE(Oti::make(56404ull * 1024, 1024, 1, 1, 8));      // K above 56403
  EXPECT_TRUE(Oti::make(56403ull * 1024, 1024, 1, 1, 8));
  EXPECT_FALSE(Oti::parse(std::vector<std::uint8_t>(11)));
  EXPECT_FALSE(Oti::parse(std::vector<std::uint8_t>(12)));      // T = 0
}

TEST(PayloadId, IsBlockNumberAndBigEndian24BitEsi) {
  const PayloadId id{7, 0x123456};
  EXPECT_EQ(id.serialize(), (std::array<std::uint8_t, 4>{7, 0x12, 0x34, 0x56}));
  const std::uint8_t bytes[] = {0xff, 0xff, 0xff, 0xff, 0xaa};
  EXPECT_EQ(*PayloadId::parse(bytes), (PayloadId{255, kMaxEsi}));
  EXPECT_FALSE(PayloadId::parse(std::span(bytes).first(3)));
}

TEST(Oti, SourceBlocksCoverTheObject) {
  struct Case {
    std::uint64_t f;
    std::uint16_t t;
    std::uint32_t z;
  };
  const Case cases[] = {{3000, 1024, 1}, {4u << 20, 1024, 8}, {(10u << 20) + 1, 1200, 3},
                        {1, 8, 1},       {12345, 16, 7},      {(16u << 20) - 17, 1024, 32}};
  for (const Case& c : cases) {
    const auto oti = *Oti::make(c.f, c.t, c.z, 1, 8);
    const std::uint64_t kt = (c.f + c.t - 1) / c.t;
    std::uint64_t next = 0, symbols = 0;
    std::uint32_t largest = 0, smallest = UINT32_MAX;
    for (std::uint32_t sbn = 0; sbn < c.z; ++sbn) {
      const auto b = oti.block(sbn);
      EXPECT_EQ(b.offset, next) << c.f << " block " << sbn;
      next += b.data_length;
      symbols += b.symbols;
      largest = std::max(largest, b.symbols);
      smallest = std::min(smallest, b.symbols);
      if (sbn + 1 < c.z) {
        EXPECT_EQ(b.data_length, std::uint64_t{b.symbols} * c.t);
        EXPECT_GE(b.symbols, oti.block(sbn + 1).symbols);  // larger blocks first
      }
    }
    EXPECT_EQ(next, c.f);
    EXPECT_EQ(symbols, kt);
    EXPECT_LE(largest - smallest, 1u);
  }
  // A 4 MiB chunk in 1024-byte symbols over 8 blocks: 512 each; 3000 bytes: 3 symbols.
  EXPECT_EQ(Oti::make(4u << 20, 1024, 8, 1, 8)->block(7).symbols, 512u);
  EXPECT_EQ(Oti::make(3000, 1024, 1, 1, 8)->block(0).symbols, 3u);
  EXPECT_EQ(Oti::make(3000, 1024, 1, 1, 8)->block(0).data_length, 3000u);
}

TEST(Oti, SubBlocksSplitTheSymbolInAlignedParts) {
  // T/Al = 5 units over 3 sub-blocks: 2, 2, 1 units of 4 bytes.
  const auto oti = *Oti::make(1000, 20, 1, 3, 4);
  EXPECT_EQ(oti.sub_block(0).symbol_offset, 0u);
  EXPECT_EQ(oti.sub_block(0).sub_symbol_size, 8u);
  EXPECT_EQ(oti.sub_block(1).symbol_offset, 8u);
  EXPECT_EQ(oti.sub_block(1).sub_symbol_size, 8u);
  EXPECT_EQ(oti.sub_block(2).symbol_offset, 16u);
  EXPECT_EQ(oti.sub_block(2).sub_symbol_size, 4u);
}

TEST(Encoder, SourceSymbolsInterleaveTheSubBlocks) {
  // K=4 symbols of 20 bytes, sub-blocks of 8, 8 and 4 bytes: sub-block n is K contiguous
  // sub-symbols, and source symbol i joins sub-symbol i of each sub-block.
  const std::uint32_t k = 4;
  const auto data = random_bytes(k * 20, 1);
  const auto oti = *Oti::make(data.size(), 20, 1, 3, 4);
  const auto enc = Encoder::create(oti, data);
  ASSERT_TRUE(enc) << enc.error().message;
  std::vector<std::uint8_t> sym(20);
  for (std::uint32_t i = 0; i < k; ++i) {
    ASSERT_TRUE(enc->symbol({0, i}, sym));
    std::vector<std::uint8_t> want;
    want.insert(want.end(), data.begin() + i * 8, data.begin() + i * 8 + 8);
    want.insert(want.end(), data.begin() + 32 + i * 8, data.begin() + 32 + i * 8 + 8);
    want.insert(want.end(), data.begin() + 64 + i * 4, data.begin() + 64 + i * 4 + 4);
    EXPECT_EQ(sym, want) << "esi " << i;
  }
}

struct RoundTrip {
  std::uint64_t f;
  std::uint16_t t;
  std::uint32_t z, n;
  std::uint8_t al;
  double loss;
};

void round_trip(const RoundTrip& c, std::uint32_t seed) {
  SCOPED_TRACE(testing::Message() << "F=" << c.f << " T=" << c.t << " Z=" << c.z << " N=" << c.n);
  const auto data = random_bytes(c.f, seed);
  const auto oti = Oti::make(c.f, c.t, c.z, c.n, c.al);
  ASSERT_TRUE(oti) << oti.error().message;
  const auto enc = Encoder::create(*oti, data);
  ASSERT_TRUE(enc) << enc.error().message;
  // Source packets with losses, then a few repair packets per block, shuffled together.
  std::mt19937 rng(seed);
  std::vector<PayloadId> ids;
  for (std::uint32_t sbn = 0; sbn < c.z; ++sbn) {
    const std::uint32_t k = enc->source_symbols(static_cast<std::uint8_t>(sbn));
    std::uint32_t lost = 0;
    for (std::uint32_t esi = 0; esi < k; ++esi) {
      if (std::uniform_real_distribution<double>(0, 1)(rng) < c.loss) {
        ++lost;
      } else {
        ids.push_back({static_cast<std::uint8_t>(sbn), esi});
      }
    }
    for (std::uint32_t r = 0; r < lost + 3; ++r) {
      ids.push_back({static_cast<std::uint8_t>(sbn), enc->repair_esi(static_cast<std::uint8_t>(sbn), r)});
    }
  }
  std::shuffle(ids.begin(), ids.end(), rng);
  auto dec = Decoder::create(*oti);
  ASSERT_TRUE(dec);
  std::vector<std::uint8_t> packet(kPayloadIdSize + c.t);
  bool done = dec->decoded();
  for (const PayloadId& id : ids) {
    ASSERT_TRUE(enc->packet(id, packet));
    const auto r = dec->add_packet(packet);
    ASSERT_TRUE(r) << r.error().message;
    done = *r;
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(dec->data(), data);
}

TEST(Objects, RoundTripThroughPackets) {
  const RoundTrip cases[] = {
      {1, 8, 1, 1, 8, 0.0},
      {3000, 1024, 1, 1, 8, 0.3},             // a short last chunk: 3 symbols
      {4u << 20, 1024, 8, 1, 8, 0.05},        // a 4 MiB chunk as the FEC datagrams carry it
      {100000, 1200, 3, 1, 8, 0.1},
      {54321, 64, 2, 4, 4, 0.2},              // sub-blocks of 16 bytes
      {77777, 60, 5, 3, 4, 0.15},             // sub-blocks of 20, 20, 20 bytes
      {9999, 28, 1, 3, 4, 0.25},              // sub-blocks of 12, 8, 8 bytes
      {0, 1024, 1, 1, 8, 0.0},                // nothing to send
  };
  std::uint32_t seed = 1;
  for (const RoundTrip& c : cases) round_trip(c, seed++);
}

TEST(Encoder, RejectsSymbolsOutsideTheObject) {
  const auto data = random_bytes(5000, 9);
  const auto oti = *Oti::make(data.size(), 1024, 2, 1, 8);
  const auto enc = Encoder::create(oti, data);
  ASSERT_TRUE(enc);
  std::vector<std::uint8_t> packet(4 + 1024);
  EXPECT_TRUE(enc->packet({1, kMaxEsi}, packet));
  EXPECT_EQ(packet[0], 1);
  EXPECT_EQ(packet[1], 0xff);
  EXPECT_FALSE(enc->packet({1, kMaxEsi + 1}, packet));
  EXPECT_FALSE(enc->packet({2, 0}, packet));
  EXPECT_FALSE(enc->packet({0, 0}, std::span(packet).first(4 + 1023)));
  EXPECT_FALSE(Encoder::create(oti, std::span(data).first(4999)));
}

TEST(Decoder, TakesBlockMemoryOnlyWithSymbols) {
  // 200 GB in 255 blocks: creating the decoder must not reserve the object.
  const auto oti = Oti::make(200'000'000'000ull, 65528, 255, 1, 8);
  ASSERT_TRUE(oti) << oti.error().message;
  const auto dec = Decoder::create(*oti);
  ASSERT_TRUE(dec);
  EXPECT_FALSE(dec->decoded());
  EXPECT_EQ(dec->block(254).received(), 0u);
}

TEST(Decoder, RejectsForeignPackets) {
  const auto oti = *Oti::make(5000, 1024, 2, 1, 8);
  auto dec = Decoder::create(oti);
  std::vector<std::uint8_t> packet(4 + 1024);
  packet[0] = 2;  // block 2 of 2
  EXPECT_FALSE(dec->add_packet(packet));
  packet[0] = 1;
  EXPECT_FALSE(dec->add_packet(std::span(packet).first(4 + 1023)));
  EXPECT_TRUE(dec->add_packet(packet));
  EXPECT_FALSE(dec->decoded());
  EXPECT_TRUE(dec->data().empty());
}

}  // namespace
}  // namespace kavri::raptorq
