// AVX-512 back end: sixteen chunks side by side. Compiled with -mavx512f; called only when the
// processor and the operating system support it.
// GCC 12's AVX-512 intrinsics start from _mm512_undefined_epi32(), which its own
// -Wmaybe-uninitialized flags once they are inlined: a false alarm.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "lanes.hpp"

namespace kavri::blake3::detail {
namespace {

struct Avx512 {
  using V = __m512i;
  static constexpr size_t kLanes = 16;
  static V add(V a, V b) { return _mm512_add_epi32(a, b); }
  static V xor_(V a, V b) { return _mm512_xor_si512(a, b); }
  static V splat(uint32_t w) { return _mm512_set1_epi32(int(w)); }
  static V load(const uint32_t* p) { return _mm512_load_si512(p); }
  static void store(uint32_t* p, V v) { _mm512_store_si512(p, v); }
  static V rot16(V x) { return _mm512_ror_epi32(x, 16); }
  static V rot12(V x) { return _mm512_ror_epi32(x, 12); }
  static V rot8(V x) { return _mm512_ror_epi32(x, 8); }
  static V rot7(V x) { return _mm512_ror_epi32(x, 7); }

  // m[i] gets word i of the block at base + j * stride for lanes j = 0..15: a 16x16
  // transpose of 32-bit words (within 128-bit lanes first, then across them).
  static void load_message(const uint8_t* base, size_t stride, V m[16]) {
    V r[16];
    for (int j = 0; j < 16; ++j) r[j] = _mm512_loadu_si512(base + j * stride);
    // u[g][s], 128-bit lane k: word 4k+s of rows 4g..4g+3.
    V u[4][4];
    for (int g = 0; g < 4; ++g) {
      const V a0 = _mm512_unpacklo_epi32(r[4 * g], r[4 * g + 1]);
      const V a1 = _mm512_unpackhi_epi32(r[4 * g], r[4 * g + 1]);
      const V b0 = _mm512_unpacklo_epi32(r[4 * g + 2], r[4 * g + 3]);
      const V b1 = _mm512_unpackhi_epi32(r[4 * g + 2], r[4 * g + 3]);
      u[g][0] = _mm512_unpacklo_epi64(a0, b0);
      u[g][1] = _mm512_unpackhi_epi64(a0, b0);
      u[g][2] = _mm512_unpacklo_epi64(a1, b1);
      u[g][3] = _mm512_unpackhi_epi64(a1, b1);
    }
    for (int s = 0; s < 4; ++s) {
      const V x0 = _mm512_shuffle_i32x4(u[0][s], u[1][s], 0x44);
      const V x1 = _mm512_shuffle_i32x4(u[0][s], u[1][s], 0xEE);
      const V x2 = _mm512_shuffle_i32x4(u[2][s], u[3][s], 0x44);
      const V x3 = _mm512_shuffle_i32x4(u[2][s], u[3][s], 0xEE);
      m[0 + s] = _mm512_shuffle_i32x4(x0, x2, 0x88);
      m[4 + s] = _mm512_shuffle_i32x4(x0, x2, 0xDD);
      m[8 + s] = _mm512_shuffle_i32x4(x1, x3, 0x88);
      m[12 + s] = _mm512_shuffle_i32x4(x1, x3, 0xDD);
    }
  }
};

}  // namespace

void hash_many_avx512(const uint8_t* input, size_t count, size_t blocks, const uint32_t key[8],
                      uint64_t counter, bool increment_counter, uint8_t flags,
                      uint8_t flags_start, uint8_t flags_end, uint8_t* out) {
  hash_many_lanes<Avx512>(input, count, blocks, key, counter, increment_counter, flags,
                          flags_start, flags_end, out, hash_many_avx2);
}

}  // namespace kavri::blake3::detail
