// Lane-parallel compression shared by the vector back ends: vector i of the state holds
// word i of W independent compressions, one per input (a chunk or a parent block pair).
// Each vector file instantiates it with its own operations; everything here has internal
// linkage so no copy built for one instruction set is shared with another file.
#pragma once

#include "internal.hpp"

namespace kavri::blake3::detail {
namespace {

template <class O, int A, int B, int C, int D>
inline void lane_g(typename O::V* v, typename O::V x, typename O::V y) {
  v[A] = O::add(O::add(v[A], v[B]), x);
  v[D] = O::rot16(O::xor_(v[D], v[A]));
  v[C] = O::add(v[C], v[D]);
  v[B] = O::rot12(O::xor_(v[B], v[C]));
  v[A] = O::add(O::add(v[A], v[B]), y);
  v[D] = O::rot8(O::xor_(v[D], v[A]));
  v[C] = O::add(v[C], v[D]);
  v[B] = O::rot7(O::xor_(v[B], v[C]));
}

template <class O>
inline void lane_rounds(typename O::V* v, const typename O::V* m) {
  // Unrolled so that every message index is a constant.
#pragma GCC unroll 7
  for (int r = 0; r < 7; ++r) {
    const uint8_t* s = kSchedule[r];
    lane_g<O, 0, 4, 8, 12>(v, m[s[0]], m[s[1]]);
    lane_g<O, 1, 5, 9, 13>(v, m[s[2]], m[s[3]]);
    lane_g<O, 2, 6, 10, 14>(v, m[s[4]], m[s[5]]);
    lane_g<O, 3, 7, 11, 15>(v, m[s[6]], m[s[7]]);
    lane_g<O, 0, 5, 10, 15>(v, m[s[8]], m[s[9]]);
    lane_g<O, 1, 6, 11, 12>(v, m[s[10]], m[s[11]]);
    lane_g<O, 2, 7, 8, 13>(v, m[s[12]], m[s[13]]);
    lane_g<O, 3, 4, 9, 14>(v, m[s[14]], m[s[15]]);
  }
}

// Hashes O::kLanes inputs starting at `input`, each `blocks` blocks long, back to back.
template <class O>
inline void hash_lanes(const uint8_t* input, size_t blocks, const uint32_t key[8],
                       uint64_t counter, bool increment_counter, uint8_t flags,
                       uint8_t flags_start, uint8_t flags_end, uint8_t* out) {
  using V = typename O::V;
  constexpr size_t W = O::kLanes;
  const size_t stride = blocks * 64;

  alignas(64) uint32_t lo[W];
  alignas(64) uint32_t hi[W];
  for (size_t j = 0; j < W; ++j) {
    const uint64_t c = increment_counter ? counter + j : counter;
    lo[j] = uint32_t(c);
    hi[j] = uint32_t(c >> 32);
  }
  const V ctr_lo = O::load(lo);
  const V ctr_hi = O::load(hi);
  const V len = O::splat(64);
  const V iv0 = O::splat(kIv[0]), iv1 = O::splat(kIv[1]), iv2 = O::splat(kIv[2]),
          iv3 = O::splat(kIv[3]);

  V h[8];
  for (int i = 0; i < 8; ++i) h[i] = O::splat(key[i]);

  for (size_t b = 0; b < blocks; ++b) {
    uint8_t f = flags;
    if (b == 0) f |= flags_start;
    if (b + 1 == blocks) f |= flags_end;
    // Fetch the next group's inputs a little at a time while this one is compressed: the
    // hardware prefetcher does not follow sixteen interleaved streams well.
    const uint8_t* ahead = input + W * stride + (b * W * stride) / blocks;
    for (size_t k = 0; k < W * stride / blocks; k += 64)
      __builtin_prefetch(ahead + k);
    V m[16];
    O::load_message(input + b * 64, stride, m);
    V v[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
               iv0,  iv1,  iv2,  iv3,  ctr_lo, ctr_hi, len, O::splat(f)};
    lane_rounds<O>(v, m);
    for (int i = 0; i < 8; ++i) h[i] = O::xor_(v[i], v[i + 8]);
  }

  alignas(64) uint32_t words[8][W];
  for (int i = 0; i < 8; ++i) O::store(words[i], h[i]);
  for (size_t j = 0; j < W; ++j)
    for (int i = 0; i < 8; ++i) store32(out + 32 * j + 4 * i, words[i][j]);
}

// Full groups of lanes here, the rest through the next narrower back end.
template <class O>
inline void hash_many_lanes(const uint8_t* input, size_t count, size_t blocks,
                            const uint32_t key[8], uint64_t counter, bool increment_counter,
                            uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out,
                            HashManyFn narrower) {
  constexpr size_t W = O::kLanes;
  while (count >= W) {
    hash_lanes<O>(input, blocks, key, counter, increment_counter, flags, flags_start, flags_end,
                  out);
    input += W * blocks * 64;
    if (increment_counter) counter += W;
    out += 32 * W;
    count -= W;
  }
  if (count > 0)
    narrower(input, count, blocks, key, counter, increment_counter, flags, flags_start, flags_end,
             out);
}

}  // namespace
}  // namespace kavri::blake3::detail
