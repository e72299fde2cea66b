// Block encoder and decoder: the intermediate symbols against a plain dense reading of the
// constraint matrix, the systematic property, and decoding from many loss patterns.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <array>
#include <bit>
#include <numeric>
#include <random>
#include <vector>

#include <kavri/raptorq/raptorq.hpp>
#include <kavri/test/bytes.hpp>

#include "gf256.hpp"
#include "params.hpp"

namespace kavri::raptorq {
namespace {

using detail::BlockParams;
using test::random_bytes;

Oti block_oti(std::uint16_t t, std::uint32_t n = 1, std::uint8_t al = 1) { return *Oti::make(1, t, 1, n, al); }

// Checks A * C = D row by row with the matrix written out as section 5.3.3 defines it.
void expect_constraints_hold(const BlockEncoder& enc, std::uint32_t k, std::span<const std::uint8_t> source,
                             std::size_t t) {
  const BlockParams p = *detail::block_params(k);
  const auto c = enc.intermediate();
  ASSERT_EQ(c.size(), p.l * t);
  auto sym = [&](std::uint32_t i) { return c.subspan(i * t, t); };
  std::vector<std::uint8_t> acc(t);
  auto add = [&](std::span<const std::uint8_t> s, std::uint8_t f = 1) {
    for (std::size_t x = 0; x < t; ++x) acc[x] ^= detail::gf_mul(f, s[x]);
  };
  // LDPC: D[i] starts as C[B+i]; each of the first B columns lands in three rows.
  std::vector<std::vector<std::uint8_t>> d(p.s, std::vector<std::uint8_t>(t));
  for (std::uint32_t i = 0; i < p.s; ++i) d[i].assign(sym(p.b + i).begin(), sym(p.b + i).end());
  for (std::uint32_t i = 0; i < p.b; ++i) {
    const std::uint32_t a = 1 + i / p.s;
    std::uint32_t b = i % p.s;
    for (int rep = 0; rep < 3; ++rep) {
      for (std::size_t x = 0; x < t; ++x) d[b][x] ^= sym(i)[x];
      b = (b + a) % p.s;
    }
  }
  for (std::uint32_t i = 0; i < p.s; ++i) {
    const std::uint32_t a = i % p.p, b = (i + 1) % p.p;
    for (std::size_t x = 0; x < t; ++x) d[i][x] ^= sym(p.w + a)[x] ^ sym(p.w + b)[x];
    ASSERT_EQ(d[i], std::vector<std::uint8_t>(t, 0)) << "LDPC row " << i;
  }
  // HDPC: MT * GAMMA over the first K'+S columns, then the identity.
  const std::uint32_t ks = p.k_prime + p.s;
  std::vector<std::vector<std::uint8_t>> mt(p.h, std::vector<std::uint8_t>(ks, 0));
  for (std::uint32_t j = 0; j + 1 < ks; ++j) {
    const std::uint32_t r1 = detail::rand_value(j + 1, 6, p.h);
    const std::uint32_t r2 = (r1 + detail::rand_value(j + 1, 7, p.h - 1) + 1) % p.h;
    mt[r1][j] = 1;
    mt[r2][j] = 1;
  }
  for (std::uint32_t i = 0; i < p.h; ++i) mt[i][ks - 1] = detail::gf_alpha_pow(i);
  for (std::uint32_t i = 0; i < p.h; ++i) {
    std::fill(acc.begin(), acc.end(), 0);
    for (std::uint32_t j = 0; j < ks; ++j) {
      // (MT * GAMMA)[i][j] = sum over m >= j of MT[i][m] * alpha^(m-j)
      std::uint8_t g = 0;
      for (std::uint32_t m = j; m < ks; ++m) g ^= detail::gf_mul(mt[i][m], detail::gf_alpha_pow(m - j));
      add(sym(j), g);
    }
    add(sym(ks + i));
    ASSERT_EQ(acc, std::vector<std::uint8_t>(t, 0)) << "HDPC row " << i;
  }
  // LT rows: ISI i < K gives source symbol i, the padding ISIs give zero.
  std::uint32_t cols[detail::kMaxTupleColumns];
  for (std::uint32_t isi = 0; isi < p.k_prime; ++isi) {
    std::fill(acc.begin(), acc.end(), 0);
    const std::uint32_t n = detail::tuple_columns(p, detail::tuple(p, isi), cols);
    for (std::uint32_t e = 0; e < n; ++e) add(sym(cols[e]));
    std::vector<std::uint8_t> want(t, 0);
    if (isi < k) std::copy_n(source.begin() + isi * t, t, want.begin());
    ASSERT_EQ(acc, want) << "LT row " << isi;
  }
}

TEST(BlockEncoder, IntermediateSymbolsSatisfyTheConstraintMatrix) {
  for (std::uint32_t k : {1u, 7u, 10u, 11u, 18u, 55u, 101u, 300u}) {
    SCOPED_TRACE(k);
    const std::size_t t = 12;
    const auto data = random_bytes(k * t, k);
    const auto enc = BlockEncoder::create(block_oti(t), k, data);
    ASSERT_TRUE(enc) << enc.error().message;
    expect_constraints_hold(*enc, k, data, t);
  }
}

TEST(BlockEncoder, IsSystematic) {
  const std::size_t t = 16;
  for (std::uint32_t k : {1u, 10u, 12u, 100u, 512u, 1000u}) {
    const auto data = random_bytes(k * t - 5, k);  // a short last symbol is zero padded
    const auto enc = BlockEncoder::create(block_oti(t), k, data);
    ASSERT_TRUE(enc);
    std::vector<std::uint8_t> want(k * t, 0);
    std::copy(data.begin(), data.end(), want.begin());
    std::vector<std::uint8_t> out(t);
    for (std::uint32_t esi = 0; esi < k; ++esi) {
      ASSERT_TRUE(enc->symbol(esi, out));
      ASSERT_TRUE(std::equal(out.begin(), out.end(), want.begin() + esi * t)) << "K=" << k << " esi=" << esi;
    }
  }
}

TEST(BlockEncoder, KnownRepairSymbols) {
  // Blocks of 4-byte symbols holding the bytes 0, 1, 2, ...; the repair symbols below were
  // produced by an independent RFC 6330 implementation from the same block.
  struct Case {
    std::uint32_t k, esi;
    std::array<std::uint8_t, 4> symbol;
  };
  const Case cases[] = {
      {10, 10, {0x13, 0x90, 0x08, 0x8b}},     {10, 11, {0x2a, 0xd1, 0xc1, 0x3a}},
      {10, 13, {0x89, 0xfd, 0x61, 0x15}},     {10, 1000, {0x20, 0xaa, 0x29, 0xa3}},
      {10, kMaxEsi, {0x97, 0x0e, 0xb8, 0x21}},  // K' = K
      {11, 11, {0xf1, 0xe5, 0xd9, 0xcd}},     {11, 14, {0x49, 0xb0, 0xa6, 0x5f}},
      {11, 1000, {0x88, 0x33, 0xe3, 0x58}},   {11, kMaxEsi, {0xaa, 0xe3, 0x38, 0x71}},  // K' = 12
      {500, 500, {0x7c, 0xf2, 0x7d, 0xf3}},   {500, 503, {0x45, 0xb3, 0xb4, 0x42}},
      {500, 1000, {0xab, 0xbb, 0x8b, 0x9b}},  {500, kMaxEsi, {0x7b, 0x21, 0xcf, 0x95}},  // K' = 511
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> data(c.k * 4);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    const auto enc = BlockEncoder::create(block_oti(4), c.k, data);
    ASSERT_TRUE(enc);
    std::array<std::uint8_t, 4> out{};
    ASSERT_TRUE(enc->symbol(c.esi, out));
    EXPECT_EQ(out, c.symbol) << "K=" << c.k << " esi=" << c.esi;
  }
}

// Feeds the encoding symbols with the given ESIs in order; returns how many were given when the
// block decoded (0 when it did not), and checks the block.
std::size_t feed(const BlockEncoder& enc, const Oti& oti, std::uint32_t k, std::span<const std::uint8_t> data,
                 std::span<const std::uint32_t> esis) {
  auto dec = BlockDecoder::create(oti, k);
  EXPECT_TRUE(dec);
  std::vector<std::uint8_t> sym(oti.symbol_size());
  for (std::size_t i = 0; i < esis.size(); ++i) {
    EXPECT_TRUE(enc.symbol(esis[i], sym));
    const auto r = dec->add(esis[i], sym);
    EXPECT_TRUE(r);
    if (*r == BlockDecoder::Added::kDecoded) {
      const auto got = dec->data();
      EXPECT_EQ(got.size(), std::size_t{k} * oti.symbol_size());
      EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin())) << "decoded block differs";
      return i + 1;
    }
  }
  return 0;
}

TEST(BlockDecoder, DecodesRandomLossPatternsAcrossBlockSizes) {
  // Sizes around table boundaries (10|12, 18|20, 526, 1032), small ones and a large one.
  const std::uint32_t sizes[] = {1, 2, 3, 9, 10, 11, 12, 13, 17, 18, 19, 20, 21, 100, 511, 512, 526, 527, 1032, 1033, 4000};
  const std::size_t t = 8;
  std::mt19937 rng(1234);
  for (std::uint32_t k : sizes) {
    const auto data = random_bytes(k * t, k + 99);
    const auto oti = block_oti(t);
    const auto enc = BlockEncoder::create(oti, k, data);
    ASSERT_TRUE(enc);
    const int trials = k <= 100 ? 30 : 4;
    for (int trial = 0; trial < trials; ++trial) {
      // Drop a random share of the source symbols and make up with repair symbols; a few
      // extra repair symbols cover the rare sets of K that do not determine the block.
      const double loss = std::uniform_real_distribution<double>(0.0, 0.5)(rng);
      std::vector<std::uint32_t> esis;
      for (std::uint32_t i = 0; i < k; ++i) {
        if (std::uniform_real_distribution<double>(0, 1)(rng) >= loss) esis.push_back(i);
      }
      const std::uint32_t first_repair = k + static_cast<std::uint32_t>(rng() % 1000);
      for (std::uint32_t r = 0; esis.size() < k + 10; ++r) esis.push_back(first_repair + r);
      std::shuffle(esis.begin(), esis.end(), rng);
      const std::size_t used = feed(*enc, oti, k, data, esis);
      ASSERT_GE(used, k) << "K=" << k << " trial " << trial;
      ASSERT_LE(used, k + 2u) << "K=" << k << " trial " << trial;
    }
  }
}

TEST(BlockDecoder, DecodesFromRepairSymbolsOnly) {
  const std::size_t t = 32;
  for (std::uint32_t k : {1u, 10u, 64u, 512u}) {
    const auto data = random_bytes(k * t, k);
    const auto oti = block_oti(t);
    const auto enc = BlockEncoder::create(oti, k, data);
    ASSERT_TRUE(enc);
    std::vector<std::uint32_t> esis(k + 4);
    std::iota(esis.begin(), esis.end(), kMaxEsi - (k + 4) + 1);  // up to the largest ESI
    const std::size_t used = feed(*enc, oti, k, data, esis);
    EXPECT_GE(used, k);
    EXPECT_LE(used, k + 2u);
  }
}

TEST(BlockDecoder, AnyKSymbolsAlmostAlwaysSuffice) {
  // RFC 6330 aims at a failure rate below 1 in 100 with K symbols and about 1 in a million with
  // K+2. Over 300 random sets per size, K+2 must always do, and K must fail rarely.
  const std::size_t t = 4;
  std::mt19937 rng(99);
  for (std::uint32_t k : {10u, 26u, 101u}) {
    const auto data = random_bytes(k * t, k);
    const auto oti = block_oti(t);
    const auto enc = BlockEncoder::create(oti, k, data);
    ASSERT_TRUE(enc);
    int at_k = 0;
    for (int trial = 0; trial < 300; ++trial) {
      std::vector<std::uint32_t> pool(3 * k);
      std::iota(pool.begin(), pool.end(), 0);
      std::shuffle(pool.begin(), pool.end(), rng);
      pool.resize(k + 2);
      const std::size_t used = feed(*enc, oti, k, data, pool);
      ASSERT_NE(used, 0u) << "K=" << k << " trial " << trial << " failed with K+2 symbols";
      if (used == k) ++at_k;
    }
    EXPECT_GE(at_k, 285) << "K=" << k;
  }
}

TEST(BlockDecoder, EveryLossPatternOfSmallBlocks) {
  // All subsets of K+2 symbols out of the first K+5 ESIs must decode; of the subsets of exactly
  // K symbols only a small share (RFC 6330: below 1 %) may fall short.
  const std::size_t t = 4;
  for (std::uint32_t k : {1u, 4u, 10u, 12u}) {
    const std::uint32_t n = k + 5;
    const auto data = random_bytes(k * t, k);
    const auto oti = block_oti(t);
    const auto enc = BlockEncoder::create(oti, k, data);
    ASSERT_TRUE(enc);
    int sets = 0, short_at_k = 0;
    for (std::uint32_t mask = 0; mask < (1u << n); ++mask) {
      const auto size = static_cast<std::uint32_t>(std::popcount(mask));
      if (size != k && size != k + 2) continue;
      std::vector<std::uint32_t> esis;
      for (std::uint32_t i = 0; i < n; ++i) {
        if (mask & (1u << i)) esis.push_back(i);
      }
      const std::size_t used = feed(*enc, oti, k, data, esis);
      if (size == k + 2) {
        ASSERT_NE(used, 0u) << "K=" << k << " mask " << mask;
      } else {
        ++sets;
        if (used == 0) ++short_at_k;
      }
    }
    EXPECT_LE(short_at_k * 100, sets * 2) << "K=" << k << ": " << short_at_k << " of " << sets;
  }
}

TEST(BlockDecoder, LargestBlock) {
  const std::uint32_t k = kMaxSourceSymbols;
  const std::size_t t = 4;
  const auto data = random_bytes(k * t, 5);
  const auto oti = block_oti(t);
  const auto enc = BlockEncoder::create(oti, k, data);
  ASSERT_TRUE(enc);
  std::mt19937 rng(3);
  std::vector<std::uint32_t> esis;
  for (std::uint32_t i = 0; i < k; ++i) {
    if (rng() % 20 != 0) esis.push_back(i);  // lose 5 %
  }
  for (std::uint32_t r = 0; esis.size() < k + 3; ++r) esis.push_back(k + r);
  const std::size_t used = feed(*enc, oti, k, data, esis);
  EXPECT_GE(used, k);
  EXPECT_LE(used, k + 2u);
}

TEST(BlockEncoder, EncodersInSeveralThreadsAgree) {
  // Plans and fixed rows are shared between threads; every thread must see the same symbols.
  const std::size_t t = 16;
  const std::uint32_t sizes[] = {10, 100, 512, 513, 1000};
  std::vector<std::vector<std::uint8_t>> want;
  for (std::uint32_t k : sizes) {
    const auto enc = BlockEncoder::create(block_oti(t), k, random_bytes(k * t, k));
    std::vector<std::uint8_t> sym(t);
    EXPECT_TRUE(enc->symbol(k + 5, sym));
    want.push_back(sym);
  }
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int n = 0; n < 4; ++n) {
    threads.emplace_back([&, n] {
      for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < std::size(sizes); ++i) {
          const std::size_t at = (i + n) % std::size(sizes);
          const std::uint32_t k = sizes[at];
          const auto enc = BlockEncoder::create(block_oti(t), k, random_bytes(k * t, k));
          std::vector<std::uint8_t> sym(t);
          if (!enc || !enc->symbol(k + 5, sym) || sym != want[at]) ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);

  // One encoder shared by several threads that ask for enough repair symbols to make it finish
  // its intermediate symbols while the others read.
  const std::uint32_t k = 300;
  const auto data = random_bytes(k * t, 77);
  const auto shared = BlockEncoder::create(block_oti(t), k, data);
  const auto single = BlockEncoder::create(block_oti(t), k, data);
  std::vector<std::vector<std::uint8_t>> expect(2 * k, std::vector<std::uint8_t>(t));
  for (std::uint32_t r = 0; r < 2 * k; ++r) EXPECT_TRUE(single->symbol(k + r, expect[r]));
  threads.clear();
  for (int n = 0; n < 4; ++n) {
    threads.emplace_back([&, n] {
      std::vector<std::uint8_t> sym(t);
      for (std::uint32_t i = 0; i < 2 * k; ++i) {
        const std::uint32_t r = (i * 7 + static_cast<std::uint32_t>(n) * 13) % (2 * k);
        if (!shared->symbol(k + r, sym) || sym != expect[r]) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(BlockDecoder, IgnoresDuplicatesAndRejectsBadSymbols) {
  const std::size_t t = 8;
  const std::uint32_t k = 20;
  const auto data = random_bytes(k * t, 1);
  const auto oti = block_oti(t);
  const auto enc = BlockEncoder::create(oti, k, data);
  auto dec = BlockDecoder::create(oti, k);
  std::vector<std::uint8_t> sym(t);
  ASSERT_TRUE(enc->symbol(3, sym));
  EXPECT_EQ(*dec->add(3, sym), BlockDecoder::Added::kAccepted);
  EXPECT_EQ(*dec->add(3, sym), BlockDecoder::Added::kDuplicate);
  ASSERT_TRUE(enc->symbol(40, sym));
  EXPECT_EQ(*dec->add(40, sym), BlockDecoder::Added::kAccepted);
  EXPECT_EQ(*dec->add(40, sym), BlockDecoder::Added::kDuplicate);
  EXPECT_EQ(dec->received(), 2u);
  EXPECT_FALSE(dec->add(41, std::span<const std::uint8_t>(sym).first(t - 1)));
  EXPECT_FALSE(dec->add(kMaxEsi + 1, sym));
  EXPECT_FALSE(enc->symbol(kMaxEsi + 1, sym));
  EXPECT_FALSE(enc->symbol(1, std::span(sym).first(t - 1)));
  EXPECT_FALSE(dec->decoded());
  EXPECT_TRUE(dec->data().empty());
  // The source symbols alone decode as the last one arrives.
  auto plain = BlockDecoder::create(oti, k);
  for (std::uint32_t esi = 0; esi < k; ++esi) {
    ASSERT_TRUE(enc->symbol(esi, sym));
    EXPECT_EQ(*plain->add(esi, sym), esi + 1 == k ? BlockDecoder::Added::kDecoded : BlockDecoder::Added::kAccepted);
  }
  EXPECT_TRUE(std::equal(data.begin(), data.end(), plain->data().begin()));
  EXPECT_EQ(*plain->add(50, sym), BlockDecoder::Added::kDecoded);
}

}  // namespace
}  // namespace kavri::raptorq
