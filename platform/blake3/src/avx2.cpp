// AVX2 back end: eight chunks side by side. Compiled with -mavx2; called only when the
// processor has it.
#include <immintrin.h>

#include "lanes.hpp"

namespace kavri::blake3::detail {
namespace {

struct Avx2 {
  using V = __m256i;
  static constexpr size_t kLanes = 8;
  static V add(V a, V b) { return _mm256_add_epi32(a, b); }
  static V xor_(V a, V b) { return _mm256_xor_si256(a, b); }
  static V splat(uint32_t w) { return _mm256_set1_epi32(int(w)); }
  static V load(const uint32_t* p) { return _mm256_load_si256(reinterpret_cast<const V*>(p)); }
  static void store(uint32_t* p, V v) { _mm256_store_si256(reinterpret_cast<V*>(p), v); }
  static V rot16(V x) {
    return _mm256_shuffle_epi8(
        x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7,
                            4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  }
  static V rot8(V x) {
    return _mm256_shuffle_epi8(
        x, _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0, 5, 6,
                            7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
  }
  static V rot12(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
  static V rot7(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }

  // m[i] gets word i of the block at base + j * stride for lanes j = 0..7: two 8x8
  // transposes of 32-bit words, one per half block.
  static void load_message(const uint8_t* base, size_t stride, V m[16]) {
    for (int half = 0; half < 2; ++half) {
      V r[8];
      for (int j = 0; j < 8; ++j)
        r[j] = _mm256_loadu_si256(reinterpret_cast<const V*>(base + j * stride + 32 * half));
      V u[8];
      for (int g = 0; g < 2; ++g) {
        const V a0 = _mm256_unpacklo_epi32(r[4 * g], r[4 * g + 1]);
        const V a1 = _mm256_unpackhi_epi32(r[4 * g], r[4 * g + 1]);
        const V b0 = _mm256_unpacklo_epi32(r[4 * g + 2], r[4 * g + 3]);
        const V b1 = _mm256_unpackhi_epi32(r[4 * g + 2], r[4 * g + 3]);
        u[4 * g + 0] = _mm256_unpacklo_epi64(a0, b0);
        u[4 * g + 1] = _mm256_unpackhi_epi64(a0, b0);
        u[4 * g + 2] = _mm256_unpacklo_epi64(a1, b1);
        u[4 * g + 3] = _mm256_unpackhi_epi64(a1, b1);
      }
      for (int s = 0; s < 4; ++s) {
        m[8 * half + s] = _mm256_permute2x128_si256(u[s], u[4 + s], 0x20);
        m[8 * half + 4 + s] = _mm256_permute2x128_si256(u[s], u[4 + s], 0x31);
      }
    }
  }
};

}  // namespace

void hash_many_avx2(const uint8_t* input, size_t count, size_t blocks, const uint32_t key[8],
                    uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                    uint8_t flags_end, uint8_t* out) {
  hash_many_lanes<Avx2>(input, count, blocks, key, counter, increment_counter, flags,
                        flags_start, flags_end, out, hash_many_sse41);
}

}  // namespace kavri::blake3::detail
