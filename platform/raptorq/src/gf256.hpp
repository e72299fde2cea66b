// GF(256) arithmetic of RFC 6330 (polynomial x^8+x^4+x^3+x^2+1) and the row operations the
// solver runs over whole symbols. The row operations have a portable form, SSSE3/AVX2 forms
// (nibble-table shuffles) and an AVX-512 form (GFNI affine multiply), chosen once at run time
// from the CPU's features.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tables.hpp"

namespace kavri::raptorq::detail {

inline std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
  if (a == 0 || b == 0) return 0;
  return kOctExp[kOctLog[a] + kOctLog[b]];
}

inline std::uint8_t gf_div(std::uint8_t a, std::uint8_t b) {  // b != 0
  if (a == 0) return 0;
  return kOctExp[kOctLog[a] - kOctLog[b] + 255];
}

inline std::uint8_t gf_inv(std::uint8_t a) { return gf_div(1, a); }

// alpha^i for any i >= 0.
inline std::uint8_t gf_alpha_pow(std::uint32_t i) { return kOctExp[i % 255]; }

struct RowKernels {
  const char* name;
  void (*xor_into)(std::uint8_t* dst, const std::uint8_t* src, std::size_t n);
  void (*mul_add)(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c, std::size_t n);  // dst ^= c*src
  void (*mul)(std::uint8_t* dst, std::uint8_t c, std::size_t n);                               // dst = c*dst
  // dst = (first ? *first : dst) ^ srcs[0] ^ ... ^ srcs[count-1], one pass over dst.
  void (*xor_many)(std::uint8_t* dst, const std::uint8_t* first, const std::uint8_t* const* srcs, std::size_t count,
                   std::size_t n);
};

const RowKernels& portable_kernels();
// Null when the CPU lacks the instruction set.
const RowKernels* ssse3_kernels();
const RowKernels* avx2_kernels();
const RowKernels* avx512_gfni_kernels();  // AVX-512BW with GF2P8AFFINEQB
// The fastest kernels this CPU runs.
const RowKernels& kernels();

// dst ^= c * src, picking plain XOR for c == 1 and nothing for c == 0.
inline void row_mul_add(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c, std::size_t n) {
  if (c == 0) return;
  if (c == 1) {
    kernels().xor_into(dst, src, n);
  } else {
    kernels().mul_add(dst, src, c, n);
  }
}

inline void row_xor(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) { kernels().xor_into(dst, src, n); }

// dst = base ^ srcs... (base null: dst itself; dst may not be among srcs).
inline void row_xor_many(std::uint8_t* dst, const std::uint8_t* base, const std::uint8_t* const* srcs,
                         std::size_t count, std::size_t n) {
  kernels().xor_many(dst, base, srcs, count, n);
}

inline void row_mul(std::uint8_t* dst, std::uint8_t c, std::size_t n) {
  if (c != 1) kernels().mul(dst, c, n);
}

}  // namespace kavri::raptorq::detail
