// Portable compression: the reference for every vector back end.
#include "internal.hpp"

namespace kavri::blake3::detail {
namespace {

inline uint32_t rotr(uint32_t w, int c) { return (w >> c) | (w << (32 - c)); }

inline void g(uint32_t* v, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

inline void rounds(uint32_t v[16], const uint32_t m[16]) {
  for (const auto& s : kSchedule) {
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
}

inline void init_state(uint32_t v[16], const uint32_t cv[8], uint8_t block_len, uint64_t counter,
                       uint8_t flags) {
  for (int i = 0; i < 8; ++i) v[i] = cv[i];
  v[8] = kIv[0];
  v[9] = kIv[1];
  v[10] = kIv[2];
  v[11] = kIv[3];
  v[12] = uint32_t(counter);
  v[13] = uint32_t(counter >> 32);
  v[14] = block_len;
  v[15] = flags;
}

inline void load_block(const uint8_t block[64], uint32_t m[16]) {
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
}

}  // namespace

void compress_portable(const uint32_t cv[8], const uint8_t block[64], uint8_t block_len,
                       uint64_t counter, uint8_t flags, uint32_t out[16]) {
  uint32_t m[16], v[16];
  load_block(block, m);
  init_state(v, cv, block_len, counter, flags);
  rounds(v, m);
  for (int i = 0; i < 8; ++i) {
    out[i] = v[i] ^ v[i + 8];
    out[i + 8] = v[i + 8] ^ cv[i];
  }
}

void hash_many_portable(const uint8_t* input, size_t count, size_t blocks, const uint32_t key[8],
                        uint64_t counter, bool increment_counter, uint8_t flags,
                        uint8_t flags_start, uint8_t flags_end, uint8_t* out) {
  for (size_t n = 0; n < count; ++n) {
    uint32_t h[8];
    for (int i = 0; i < 8; ++i) h[i] = key[i];
    const uint64_t ctr = increment_counter ? counter + n : counter;
    for (size_t b = 0; b < blocks; ++b) {
      uint8_t f = flags;
      if (b == 0) f |= flags_start;
      if (b + 1 == blocks) f |= flags_end;
      uint32_t m[16], v[16];
      load_block(input + (n * blocks + b) * 64, m);
      init_state(v, h, 64, ctr, f);
      rounds(v, m);
      for (int i = 0; i < 8; ++i) h[i] = v[i] ^ v[i + 8];
    }
    for (int i = 0; i < 8; ++i) store32(out + 32 * n + 4 * i, h[i]);
  }
}

}  // namespace kavri::blake3::detail
