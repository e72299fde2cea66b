#include "gf256.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace kavri::raptorq::detail {
namespace {

// Carry-less multiplication reduced by x^8+x^4+x^3+x^2+1, independent of the tables.
std::uint8_t slow_mul(std::uint8_t a, std::uint8_t b) {
  unsigned r = 0, x = a;
  for (int i = 0; i < 8; ++i) {
    if (b & (1u << i)) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11d;
  }
  return static_cast<std::uint8_t>(r);
}

TEST(Gf256, TableArithmeticMatchesPolynomialArithmetic) {
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      ASSERT_EQ(gf_mul(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)),
                slow_mul(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)))
          << a << "*" << b;
    }
    if (a != 0) {
      ASSERT_EQ(gf_mul(static_cast<std::uint8_t>(a), gf_inv(static_cast<std::uint8_t>(a))), 1) << a;
    }
  }
  EXPECT_EQ(gf_alpha_pow(0), 1);
  EXPECT_EQ(gf_alpha_pow(8), 29);
  EXPECT_EQ(gf_alpha_pow(255), 1);
}

std::vector<const RowKernels*> all_kernels() {
  std::vector<const RowKernels*> out{&portable_kernels()};
  if (auto* k = ssse3_kernels()) out.push_back(k);
  if (auto* k = avx2_kernels()) out.push_back(k);
  if (auto* k = avx512_gfni_kernels()) out.push_back(k);
  return out;
}

TEST(Gf256, EveryKernelMatchesTheScalarProduct) {
  std::mt19937 rng(7);
  const std::size_t lengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 1024, 1200, 1203};
  std::vector<std::uint8_t> src(1300 + 3), dst(1300 + 3), want(1300 + 3);
  for (const RowKernels* k : all_kernels()) {
    SCOPED_TRACE(k->name);
    for (unsigned c = 0; c < 256; ++c) {
      for (std::size_t n : lengths) {
        const std::size_t off = (c + n) % 3;  // unaligned starts too
        for (auto& b : src) b = static_cast<std::uint8_t>(rng());
        for (auto& b : dst) b = static_cast<std::uint8_t>(rng());
        const auto c8 = static_cast<std::uint8_t>(c);

        want = dst;
        for (std::size_t i = 0; i < n; ++i) want[off + i] ^= slow_mul(c8, src[off + i]);
        auto got = dst;
        k->mul_add(got.data() + off, src.data() + off, c8, n);
        ASSERT_EQ(got, want) << "mul_add c=" << c << " n=" << n;

        want = dst;
        for (std::size_t i = 0; i < n; ++i) want[off + i] = slow_mul(c8, dst[off + i]);
        got = dst;
        k->mul(got.data() + off, c8, n);
        ASSERT_EQ(got, want) << "mul c=" << c << " n=" << n;

        if (c < 4) {
          // xor_many with c sources, over dst itself and over a separate base.
          const std::uint8_t* srcs[3];
          std::vector<std::vector<std::uint8_t>> extra(3);
          for (unsigned i = 0; i < c; ++i) {
            extra[i] = src;
            std::rotate(extra[i].begin(), extra[i].begin() + i + 1, extra[i].end());
            srcs[i] = extra[i].data() + off;
          }
          want = dst;
          for (unsigned i = 0; i < c; ++i) {
            for (std::size_t x = 0; x < n; ++x) want[off + x] ^= extra[i][off + x];
          }
          got = dst;
          k->xor_many(got.data() + off, nullptr, srcs, c, n);
          ASSERT_EQ(got, want) << "xor_many in place c=" << c << " n=" << n;
          for (std::size_t x = 0; x < n; ++x) want[off + x] ^= dst[off + x] ^ src[off + x];
          got = dst;
          k->xor_many(got.data() + off, src.data() + off, srcs, c, n);
          ASSERT_EQ(got, want) << "xor_many from base c=" << c << " n=" << n;
        }
        if (c == 0) {
          want = dst;
          for (std::size_t i = 0; i < n; ++i) want[off + i] ^= src[off + i];
          got = dst;
          k->xor_into(got.data() + off, src.data() + off, n);
          ASSERT_EQ(got, want) << "xor n=" << n;
        }
      }
    }
  }
}

TEST(Gf256, RunTimeChoiceIsTheFastestAvailable) {
  const RowKernels* best = avx512_gfni_kernels() ? avx512_gfni_kernels()
                           : avx2_kernels()      ? avx2_kernels()
                           : ssse3_kernels()     ? ssse3_kernels()
                                                 : &portable_kernels();
  EXPECT_STREQ(kernels().name, best->name);
}

}  // namespace
}  // namespace kavri::raptorq::detail
