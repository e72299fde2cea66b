// SSE4.1 back end: four chunks side by side. Compiled with -msse4.1; called only when the
// processor has it.
#include <immintrin.h>

#include "lanes.hpp"

namespace kavri::blake3::detail {
namespace {

struct Sse41 {
  using V = __m128i;
  static constexpr size_t kLanes = 4;
  static V add(V a, V b) { return _mm_add_epi32(a, b); }
  static V xor_(V a, V b) { return _mm_xor_si128(a, b); }
  static V splat(uint32_t w) { return _mm_set1_epi32(int(w)); }
  static V load(const uint32_t* p) { return _mm_load_si128(reinterpret_cast<const V*>(p)); }
  static void store(uint32_t* p, V v) { _mm_store_si128(reinterpret_cast<V*>(p), v); }
  static V rot16(V x) {
    return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  }
  static V rot8(V x) {
    return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
  }
  static V rot12(V x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
  static V rot7(V x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

  // m[i] gets word i of the block at base + j * stride for lanes j = 0..3.
  static void load_message(const uint8_t* base, size_t stride, V m[16]) {
    for (int q = 0; q < 4; ++q) {
      const V r0 = _mm_loadu_si128(reinterpret_cast<const V*>(base + 0 * stride + 16 * q));
      const V r1 = _mm_loadu_si128(reinterpret_cast<const V*>(base + 1 * stride + 16 * q));
      const V r2 = _mm_loadu_si128(reinterpret_cast<const V*>(base + 2 * stride + 16 * q));
      const V r3 = _mm_loadu_si128(reinterpret_cast<const V*>(base + 3 * stride + 16 * q));
      const V t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpackhi_epi32(r0, r1);
      const V t2 = _mm_unpacklo_epi32(r2, r3), t3 = _mm_unpackhi_epi32(r2, r3);
      m[4 * q + 0] = _mm_unpacklo_epi64(t0, t2);
      m[4 * q + 1] = _mm_unpackhi_epi64(t0, t2);
      m[4 * q + 2] = _mm_unpacklo_epi64(t1, t3);
      m[4 * q + 3] = _mm_unpackhi_epi64(t1, t3);
    }
  }
};

}  // namespace

void hash_many_sse41(const uint8_t* input, size_t count, size_t blocks, const uint32_t key[8],
                     uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                     uint8_t flags_end, uint8_t* out) {
  hash_many_lanes<Sse41>(input, count, blocks, key, counter, increment_counter, flags,
                         flags_start, flags_end, out, hash_many_portable);
}

}  // namespace kavri::blake3::detail
