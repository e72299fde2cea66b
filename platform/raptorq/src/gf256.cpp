// Symbol row operations over GF(256). The SIMD forms split each byte into nibbles and look both
// up in 16-entry product tables with a byte shuffle; they are compiled per function with
// __attribute__((target)) so the library itself needs no special compiler flags.
#include "gf256.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KAVRI_RAPTORQ_X86 1
#endif

namespace kavri::raptorq::detail {
namespace {

struct MulTables {
  // full[c][x] = c*x; nib[c] = {c*0..c*15, c*0x00..c*0xf0}; affine[c] = multiplication by c
  // as the 8x8 bit matrix of GF2P8AFFINEQB (byte 7-i holds the input bits feeding output bit i).
  std::array<std::array<std::uint8_t, 256>, 256> full{};
  alignas(32) std::array<std::array<std::uint8_t, 32>, 256> nib{};
  std::array<std::uint64_t, 256> affine{};

  MulTables() {
    for (unsigned c = 0; c < 256; ++c) {
      for (unsigned x = 0; x < 256; ++x) full[c][x] = gf_mul(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(x));
      for (unsigned x = 0; x < 16; ++x) {
        nib[c][x] = full[c][x];
        nib[c][16 + x] = full[c][x << 4];
      }
      std::uint64_t m = 0;
      for (unsigned i = 0; i < 8; ++i) {
        std::uint64_t row = 0;
        for (unsigned j = 0; j < 8; ++j) {
          if ((full[c][1u << j] >> i) & 1) row |= 1u << j;
        }
        m |= row << (8 * (7 - i));
      }
      affine[c] = m;
    }
  }
};

const MulTables& tables() {
  static const MulTables t;
  return t;
}

void xor_portable(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t a, b;
    std::memcpy(&a, dst + i, 8);
    std::memcpy(&b, src + i, 8);
    a ^= b;
    std::memcpy(dst + i, &a, 8);
  }
  for (; i < n; ++i) dst[i] ^= src[i];
}

void xor_many_portable(std::uint8_t* dst, const std::uint8_t* first, const std::uint8_t* const* srcs,
                       std::size_t count, std::size_t n) {
  if (first && first != dst) std::memcpy(dst, first, n);
  for (std::size_t s = 0; s < count; ++s) xor_portable(dst, srcs[s], n);
}

void mul_add_portable(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c, std::size_t n) {
  const auto& row = tables().full[c];
  for (std::size_t i = 0; i < n; ++i) dst[i] ^= row[src[i]];
}

void mul_portable(std::uint8_t* dst, std::uint8_t c, std::size_t n) {
  const auto& row = tables().full[c];
  for (std::size_t i = 0; i < n; ++i) dst[i] = row[dst[i]];
}

#ifdef KAVRI_RAPTORQ_X86

// The bytes of an xor_many pass from i on, one at a time.
inline void xor_many_bytes(std::uint8_t* dst, const std::uint8_t* base, const std::uint8_t* const* srcs,
                           std::size_t count, std::size_t i, std::size_t n) {
  for (; i < n; ++i) {
    std::uint8_t v = base[i];
    for (std::size_t s = 0; s < count; ++s) v ^= srcs[s][i];
    dst[i] = v;
  }
}

// c*x for every byte x of s, from c's nibble tables lo (c*0..c*15) and hi (c*0x00..c*0xf0).
__attribute__((target("ssse3"), always_inline)) inline __m128i nib_mul_ssse3(__m128i s, __m128i lo, __m128i hi) {
  const __m128i mask = _mm_set1_epi8(0x0f);
  const __m128i l = _mm_shuffle_epi8(lo, _mm_and_si128(s, mask));
  const __m128i h = _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi64(s, 4), mask));
  return _mm_xor_si128(l, h);
}

__attribute__((target("avx2"), always_inline)) inline __m256i nib_mul_avx2(__m256i s, __m256i lo, __m256i hi) {
  const __m256i mask = _mm256_set1_epi8(0x0f);
  return _mm256_xor_si256(_mm256_shuffle_epi8(lo, _mm256_and_si256(s, mask)),
                          _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi64(s, 4), mask)));
}

__attribute__((target("ssse3"))) void xor_ssse3(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(a, b));
  }
  xor_portable(dst + i, src + i, n - i);
}

__attribute__((target("ssse3"))) void xor_many_ssse3(std::uint8_t* dst, const std::uint8_t* first,
                                                     const std::uint8_t* const* srcs, std::size_t count,
                                                     std::size_t n) {
  const std::uint8_t* base = first ? first : dst;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
    __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + 16));
    for (std::size_t s = 0; s < count; ++s) {
      a0 = _mm_xor_si128(a0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(srcs[s] + i)));
      a1 = _mm_xor_si128(a1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(srcs[s] + i + 16)));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), a0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 16), a1);
  }
  xor_many_bytes(dst, base, srcs, count, i, n);
}

__attribute__((target("ssse3"))) void mul_add_ssse3(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c,
                                                    std::size_t n) {
  const auto& t = tables().nib[c];
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data()));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + 16));
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i p = nib_mul_ssse3(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)), lo, hi);
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(d, p));
  }
  mul_add_portable(dst + i, src + i, c, n - i);
}

__attribute__((target("ssse3"))) void mul_ssse3(std::uint8_t* dst, std::uint8_t c, std::size_t n) {
  const auto& t = tables().nib[c];
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data()));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + 16));
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), nib_mul_ssse3(s, lo, hi));
  }
  mul_portable(dst + i, c, n - i);
}

__attribute__((target("avx2"))) void xor_avx2(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i + 32));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(a0, b0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 32), _mm256_xor_si256(a1, b1));
  }
  for (; i + 32 <= n; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(a, b));
  }
  xor_portable(dst + i, src + i, n - i);
}

__attribute__((target("avx2"))) void xor_many_avx2(std::uint8_t* dst, const std::uint8_t* first,
                                                   const std::uint8_t* const* srcs, std::size_t count,
                                                   std::size_t n) {
  const std::uint8_t* base = first ? first : dst;
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i));
    __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i + 32));
    for (std::size_t s = 0; s < count; ++s) {
      a0 = _mm256_xor_si256(a0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(srcs[s] + i)));
      a1 = _mm256_xor_si256(a1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(srcs[s] + i + 32)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), a0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 32), a1);
  }
  for (; i + 32 <= n; i += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i));
    for (std::size_t s = 0; s < count; ++s) {
      a = _mm256_xor_si256(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(srcs[s] + i)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), a);
  }
  xor_many_bytes(dst, base, srcs, count, i, n);
}

__attribute__((target("avx2"))) void mul_add_avx2(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c,
                                                  std::size_t n) {
  const auto& t = tables().nib[c];
  const __m256i lo = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data())));
  const __m256i hi = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + 16)));
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m256i s0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i s1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
    const __m256i p0 = nib_mul_avx2(s0, lo, hi);
    const __m256i p1 = nib_mul_avx2(s1, lo, hi);
    const __m256i d0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
    const __m256i d1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(d0, p0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 32), _mm256_xor_si256(d1, p1));
  }
  for (; i + 32 <= n; i += 32) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i p = nib_mul_avx2(s, lo, hi);
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(d, p));
  }
  mul_add_portable(dst + i, src + i, c, n - i);
}

__attribute__((target("avx2"))) void mul_avx2(std::uint8_t* dst, std::uint8_t c, std::size_t n) {
  const auto& t = tables().nib[c];
  const __m256i lo = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data())));
  const __m256i hi = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + 16)));
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), nib_mul_avx2(s, lo, hi));
  }
  mul_portable(dst + i, c, n - i);
}

// Byte mask of the first min(left, 64) lanes.
inline std::uint64_t tail_mask(std::size_t left) { return left >= 64 ? ~0ull : (1ull << left) - 1; }

__attribute__((target("avx512f,avx512bw"))) void xor_avx512(std::uint8_t* dst, const std::uint8_t* src,
                                                          std::size_t n) {
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512i a = _mm512_loadu_si512(dst + i);
    const __m512i b = _mm512_loadu_si512(src + i);
    _mm512_storeu_si512(dst + i, _mm512_xor_si512(a, b));
  }
  if (i < n) {
    const __mmask64 k = tail_mask(n - i);
    const __m512i a = _mm512_maskz_loadu_epi8(k, dst + i);
    const __m512i b = _mm512_maskz_loadu_epi8(k, src + i);
    _mm512_mask_storeu_epi8(dst + i, k, _mm512_xor_si512(a, b));
  }
}

__attribute__((target("avx512f,avx512bw"))) void xor_many_avx512(std::uint8_t* dst, const std::uint8_t* first,
                                                                    const std::uint8_t* const* srcs,
                                                                    std::size_t count, std::size_t n) {
  const std::uint8_t* base = first ? first : dst;
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    __m512i a0 = _mm512_loadu_si512(base + i);
    __m512i a1 = _mm512_loadu_si512(base + i + 64);
    for (std::size_t s = 0; s < count; ++s) {
      a0 = _mm512_xor_si512(a0, _mm512_loadu_si512(srcs[s] + i));
      a1 = _mm512_xor_si512(a1, _mm512_loadu_si512(srcs[s] + i + 64));
    }
    _mm512_storeu_si512(dst + i, a0);
    _mm512_storeu_si512(dst + i + 64, a1);
  }
  for (; i < n; i += 64) {
    const __mmask64 k = tail_mask(n - i);
    __m512i a = _mm512_maskz_loadu_epi8(k, base + i);
    for (std::size_t s = 0; s < count; ++s) a = _mm512_xor_si512(a, _mm512_maskz_loadu_epi8(k, srcs[s] + i));
    _mm512_mask_storeu_epi8(dst + i, k, a);
  }
}

__attribute__((target("avx512f,avx512bw,gfni"))) void mul_add_gfni(std::uint8_t* dst, const std::uint8_t* src,
                                                                       std::uint8_t c, std::size_t n) {
  const __m512i m = _mm512_set1_epi64(static_cast<long long>(tables().affine[c]));
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    const __m512i p0 = _mm512_gf2p8affine_epi64_epi8(_mm512_loadu_si512(src + i), m, 0);
    const __m512i p1 = _mm512_gf2p8affine_epi64_epi8(_mm512_loadu_si512(src + i + 64), m, 0);
    _mm512_storeu_si512(dst + i, _mm512_xor_si512(_mm512_loadu_si512(dst + i), p0));
    _mm512_storeu_si512(dst + i + 64, _mm512_xor_si512(_mm512_loadu_si512(dst + i + 64), p1));
  }
  for (; i < n; i += 64) {
    const __mmask64 k = tail_mask(n - i);
    const __m512i p = _mm512_gf2p8affine_epi64_epi8(_mm512_maskz_loadu_epi8(k, src + i), m, 0);
    _mm512_mask_storeu_epi8(dst + i, k, _mm512_xor_si512(_mm512_maskz_loadu_epi8(k, dst + i), p));
  }
}

__attribute__((target("avx512f,avx512bw,gfni"))) void mul_gfni(std::uint8_t* dst, std::uint8_t c, std::size_t n) {
  const __m512i m = _mm512_set1_epi64(static_cast<long long>(tables().affine[c]));
  for (std::size_t i = 0; i < n; i += 64) {
    const __mmask64 k = tail_mask(n - i);
    _mm512_mask_storeu_epi8(dst + i, k, _mm512_gf2p8affine_epi64_epi8(_mm512_maskz_loadu_epi8(k, dst + i), m, 0));
  }
}

const RowKernels kSsse3{"ssse3", xor_ssse3, mul_add_ssse3, mul_ssse3, xor_many_ssse3};
const RowKernels kAvx2{"avx2", xor_avx2, mul_add_avx2, mul_avx2, xor_many_avx2};
const RowKernels kAvx512Gfni{"avx512-gfni", xor_avx512, mul_add_gfni, mul_gfni, xor_many_avx512};

bool has_avx512_gfni() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("gfni");
}

#endif

const RowKernels kPortable{"portable", xor_portable, mul_add_portable, mul_portable, xor_many_portable};

const RowKernels& pick() {
  tables();  // build the product tables before any kernel runs
#ifdef KAVRI_RAPTORQ_X86
  __builtin_cpu_init();
  if (has_avx512_gfni()) return kAvx512Gfni;
  if (__builtin_cpu_supports("avx2")) return kAvx2;
  if (__builtin_cpu_supports("ssse3")) return kSsse3;
#endif
  return kPortable;
}

}  // namespace

const RowKernels& portable_kernels() {
  tables();
  return kPortable;
}

const RowKernels* ssse3_kernels() {
#ifdef KAVRI_RAPTORQ_X86
  tables();
  __builtin_cpu_init();
  if (__builtin_cpu_supports("ssse3")) return &kSsse3;
#endif
  return nullptr;
}

const RowKernels* avx2_kernels() {
#ifdef KAVRI_RAPTORQ_X86
  tables();
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return &kAvx2;
#endif
  return nullptr;
}

const RowKernels* avx512_gfni_kernels() {
#ifdef KAVRI_RAPTORQ_X86
  tables();
  if (has_avx512_gfni()) return &kAvx512Gfni;
#endif
  return nullptr;
}

const RowKernels& kernels() {
  static const RowKernels& k = pick();
  return k;
}

}  // namespace kavri::raptorq::detail
