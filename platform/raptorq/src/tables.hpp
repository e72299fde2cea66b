// The numeric tables of RFC 6330, generated into tables.cpp by tools/gen_tables.py.
#pragma once

#include <cstdint>

namespace kavri::raptorq::detail {

// One row of the systematic index table: the padded block size K' and its parameters.
struct SystematicIndex {
  std::uint32_t k_prime;
  std::uint32_t j;
  std::uint32_t s;
  std::uint32_t h;
  std::uint32_t w;
};

inline constexpr std::uint32_t kTable2Rows = 477;

extern const std::uint32_t kV0[256];
extern const std::uint32_t kV1[256];
extern const std::uint32_t kV2[256];
extern const std::uint32_t kV3[256];
extern const SystematicIndex kTable2[kTable2Rows];
extern const std::uint8_t kOctExp[510];
extern const std::uint8_t kOctLog[256];  // index 0 unused
extern const std::uint32_t kDegF[31];

}  // namespace kavri::raptorq::detail
