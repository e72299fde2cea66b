#include "params.hpp"

#include <array>

#include "tables.hpp"

namespace kavri::raptorq::detail {
namespace {

bool is_prime(std::uint32_t n) {
  if (n < 2) return false;
  for (std::uint32_t d = 2; d * d <= n; ++d) {
    if (n % d == 0) return false;
  }
  return true;
}

// Every row of the table with its derived values, computed once.
const std::array<BlockParams, kTable2Rows>& all_params() {
  static const auto table = [] {
    std::array<BlockParams, kTable2Rows> t{};
    for (std::uint32_t i = 0; i < kTable2Rows; ++i) {
      const SystematicIndex& row = kTable2[i];
      BlockParams& p = t[i];
      p.k_prime = row.k_prime;
      p.j = row.j;
      p.s = row.s;
      p.h = row.h;
      p.w = row.w;
      p.l = p.k_prime + p.s + p.h;
      p.p = p.l - p.w;
      p.p1 = p.p;
      while (!is_prime(p.p1)) ++p.p1;
      p.b = p.w - p.s;
    }
    return t;
  }();
  return table;
}

}  // namespace

std::optional<BlockParams> block_params(std::uint32_t k) {
  if (k < 1 || k > kTable2[kTable2Rows - 1].k_prime) return std::nullopt;
  // The table is sorted by K'; take the first row with K' >= k.
  std::uint32_t lo = 0, hi = kTable2Rows - 1;
  while (lo < hi) {
    const std::uint32_t mid = (lo + hi) / 2;
    if (kTable2[mid].k_prime >= k) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  BlockParams p = all_params()[lo];
  p.k = k;
  return p;
}

std::uint32_t rand_value(std::uint32_t y, std::uint32_t i, std::uint32_t m) {
  const std::uint32_t x0 = (y + i) & 0xff;
  const std::uint32_t x1 = ((y >> 8) + i) & 0xff;
  const std::uint32_t x2 = ((y >> 16) + i) & 0xff;
  const std::uint32_t x3 = ((y >> 24) + i) & 0xff;
  return (kV0[x0] ^ kV1[x1] ^ kV2[x2] ^ kV3[x3]) % m;
}

std::uint32_t degree(std::uint32_t v, std::uint32_t w) {
  // The d with f[d-1] <= v < f[d]; v < 2^20 = f[30].
  std::uint32_t d = 1;
  while (d < 30 && kDegF[d] <= v) ++d;
  return d < w - 2 ? d : w - 2;
}

Tuple tuple(const BlockParams& p, std::uint32_t x) {
  std::uint32_t a_mult = 53591 + p.j * 997;
  if (a_mult % 2 == 0) a_mult += 1;
  const std::uint32_t b_add = 10267 * (p.j + 1);
  const std::uint32_t y = b_add + x * a_mult;  // mod 2^32 by unsigned wrap-around
  const std::uint32_t v = rand_value(y, 0, 1u << 20);
  Tuple t;
  t.d = degree(v, p.w);
  t.a = 1 + rand_value(y, 1, p.w - 1);
  t.b = rand_value(y, 2, p.w);
  t.d1 = t.d < 4 ? 2 + rand_value(x, 3, 2) : 2;
  t.a1 = 1 + rand_value(x, 4, p.p1 - 1);
  t.b1 = rand_value(x, 5, p.p1);
  return t;
}

std::uint32_t tuple_columns(const BlockParams& p, const Tuple& t, std::uint32_t* out) {
  // b < W and a < W (b1, a1 < P1), so each "% W" ("% P1") step is one conditional subtraction.
  auto step = [](std::uint32_t x, std::uint32_t a, std::uint32_t m) {
    x += a;
    return x >= m ? x - m : x;
  };
  std::uint32_t n = 0;
  std::uint32_t b = t.b;
  out[n++] = b;
  for (std::uint32_t j = 1; j < t.d; ++j) {
    b = step(b, t.a, p.w);
    out[n++] = b;
  }
  std::uint32_t b1 = t.b1;
  while (b1 >= p.p) b1 = step(b1, t.a1, p.p1);
  out[n++] = p.w + b1;
  for (std::uint32_t j = 1; j < t.d1; ++j) {
    b1 = step(b1, t.a1, p.p1);
    while (b1 >= p.p) b1 = step(b1, t.a1, p.p1);
    out[n++] = p.w + b1;
  }
  return n;
}

}  // namespace kavri::raptorq::detail
