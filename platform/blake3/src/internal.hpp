// Internals shared by the portable and vector back ends. Included by the vector files, which
// are compiled with wider instruction sets: keep this header free of inline library code
// (std templates) so that no instruction-set-specific copy of a shared inline function can
// leak into the rest of the program.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kavri::blake3::detail {

enum Flag : uint8_t {
  kChunkStart = 1 << 0,
  kChunkEnd = 1 << 1,
  kParent = 1 << 2,
  kRoot = 1 << 3,
  kKeyedHash = 1 << 4,
  kDeriveKeyContext = 1 << 5,
  kDeriveKeyMaterial = 1 << 6,
};

inline constexpr uint32_t kIv[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                    0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

// Message word order of each of the seven rounds: round r uses the original message
// permuted r times by the fixed permutation (2,6,3,10,7,0,4,13,1,11,12,5,9,14,15,8).
inline constexpr uint8_t kSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

static inline uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
static inline void store32(uint8_t* p, uint32_t w) {
  p[0] = uint8_t(w);
  p[1] = uint8_t(w >> 8);
  p[2] = uint8_t(w >> 16);
  p[3] = uint8_t(w >> 24);
}

// Hashes `count` inputs laid out back to back, each `blocks` 64-byte blocks long, into one
// 32-byte chaining value each at out + 32 * i. Input i uses counter + i when
// `increment_counter` (chunks) and `counter` otherwise (parents). `flags` go on every block,
// `flags_start` on the first and `flags_end` on the last.
using HashManyFn = void (*)(const uint8_t* input, size_t count, size_t blocks,
                            const uint32_t key[8], uint64_t counter, bool increment_counter,
                            uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out);

// One compression: out receives all sixteen output words (the first eight are the chaining
// value; all sixteen are root output).
void compress_portable(const uint32_t cv[8], const uint8_t block[64], uint8_t block_len,
                       uint64_t counter, uint8_t flags, uint32_t out[16]);

void hash_many_portable(const uint8_t* input, size_t count, size_t blocks, const uint32_t key[8],
                        uint64_t counter, bool increment_counter, uint8_t flags,
                        uint8_t flags_start, uint8_t flags_end, uint8_t* out);
void hash_many_sse41(const uint8_t* input, size_t count, size_t blocks, const uint32_t key[8],
                     uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                     uint8_t flags_end, uint8_t* out);
void hash_many_avx2(const uint8_t* input, size_t count, size_t blocks, const uint32_t key[8],
                    uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                    uint8_t flags_end, uint8_t* out);
void hash_many_avx512(const uint8_t* input, size_t count, size_t blocks, const uint32_t key[8],
                      uint64_t counter, bool increment_counter, uint8_t flags,
                      uint8_t flags_start, uint8_t flags_end, uint8_t* out);

struct Kernel {
  HashManyFn hash_many;
  size_t lanes;
};
// The active back end's kernel.
const Kernel& kernel();

}  // namespace kavri::blake3::detail
