// The per-block code parameters of RFC 6330 section 5.3: K' and its J, S, H, W from the
// systematic index table, the derived L, P, P1, B, and the tuple generator that gives each
// encoding symbol its neighbours among the intermediate symbols.
#pragma once

#include <cstdint>
#include <optional>

namespace kavri::raptorq::detail {

struct BlockParams {
  std::uint32_t k = 0;        // source symbols of the block
  std::uint32_t k_prime = 0;  // K', the padded size from the systematic index table
  std::uint32_t j = 0;
  std::uint32_t s = 0;   // LDPC symbols
  std::uint32_t h = 0;   // HDPC symbols
  std::uint32_t w = 0;   // LT symbols
  std::uint32_t l = 0;   // intermediate symbols, K' + S + H
  std::uint32_t p = 0;   // permanently inactivated symbols, L - W
  std::uint32_t p1 = 0;  // smallest prime >= P
  std::uint32_t b = 0;   // W - S
};

// Parameters for a block of k source symbols, 1 <= k <= 56403; nullopt otherwise.
std::optional<BlockParams> block_params(std::uint32_t k);

// Rand[y, i, m] of section 5.3.5.1.
std::uint32_t rand_value(std::uint32_t y, std::uint32_t i, std::uint32_t m);

// Deg[v] of section 5.3.5.2 for a block whose LT symbol count is w.
std::uint32_t degree(std::uint32_t v, std::uint32_t w);

struct Tuple {
  std::uint32_t d, a, b, d1, a1, b1;
};

// Tuple[K', X] of section 5.3.5.4 for the internal symbol id X.
Tuple tuple(const BlockParams& p, std::uint32_t x);

// The intermediate symbol indices that Enc[] of section 5.3.5.3 sums for a tuple, in the order
// it visits them; returns their count (at most 33). Indices are distinct.
std::uint32_t tuple_columns(const BlockParams& p, const Tuple& t, std::uint32_t* out);

inline constexpr std::uint32_t kMaxTupleColumns = 40;

}  // namespace kavri::raptorq::detail
