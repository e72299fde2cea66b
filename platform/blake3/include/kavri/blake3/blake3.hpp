// BLAKE3: plain hash, keyed hash and key derivation with extendable output, plus direct
// access to the hash tree (chaining values of subtrees at any chunk-aligned input offset,
// parent merges and the root from subtree values), so that a file can be hashed chunk by
// chunk in any order and its root formed afterwards.
//
// The compression runs on the widest vector unit the processor offers (AVX-512, AVX2,
// SSE4.1, else portable code), hashing many 1 KiB chunks side by side; the choice is made
// at run time, so one binary runs on any x86-64.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kavri::blake3 {

inline constexpr std::size_t kOutLen = 32;
inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kChunkLen = 1024;

using Bytes = std::span<const std::uint8_t>;
// A 32-byte chaining value: the first eight output words of a non-root node, little-endian.
using Cv = std::array<std::uint8_t, 32>;
using Digest = std::array<std::uint8_t, 32>;
using Key = std::array<std::uint8_t, 32>;

// Compression back ends. The active one is chosen once from the CPU's features; tests and
// benchmarks may force any supported one.
enum class Backend : std::uint8_t { kPortable, kSse41, kAvx2, kAvx512 };

std::string_view backend_name(Backend b);
bool backend_supported(Backend b);
// The widest back end this processor and its operating system support.
Backend best_backend();
Backend active_backend();
// Makes `b` the back end of every later call in the process; false (and nothing changes)
// when the processor lacks it. Meant for tests and benchmarks.
bool set_backend(Backend b);
// Number of chunks the active back end compresses side by side.
std::size_t simd_lanes();

// Incremental hasher. Input may arrive in pieces of any size; the result does not depend on
// how it was split.
class Hasher {
 public:
  Hasher();  // plain hash
  static Hasher keyed(const Key& key);
  // Key derivation: `context` is a hard-coded, globally unique, application-specific text.
  static Hasher derive_key(std::string_view context);

  Hasher& update(Bytes data);
  Hasher& update(std::string_view data);
  // Same result as update, but large pieces are spread over up to `threads` threads
  // (0: one per hardware thread).
  Hasher& update_parallel(Bytes data, unsigned threads = 0);

  [[nodiscard]] Digest finalize() const;
  // Extendable output: fills `out` with the output stream starting at byte `seek`.
  void finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek = 0) const;
  void reset();

 private:
  Hasher(const std::uint32_t key[8], std::uint8_t flags);
  void push_subtree(const std::uint32_t cv[8], std::uint64_t chunks);
  void update_impl(Bytes data, unsigned threads);

  struct ChunkState {
    std::uint32_t cv[8];
    std::uint64_t counter;
    std::uint8_t buf[kBlockLen];
    std::uint8_t buf_len;
    std::uint8_t blocks_done;
    std::size_t len() const { return std::size_t{blocks_done} * kBlockLen + buf_len; }
  };

  std::uint32_t key_[8];
  std::uint8_t flags_;
  ChunkState chunk_;
  // One entry per set bit of the number of finished chunks: the stack of complete subtrees.
  std::uint8_t stack_len_ = 0;
  std::uint8_t stack_[54][32];
};

Digest hash(Bytes data);
Digest hash(std::string_view data);
Digest keyed_hash(const Key& key, Bytes data);
void derive_key(std::string_view context, Bytes material, std::span<std::uint8_t> out);
// Plain hash of `data` with its subtrees spread over up to `threads` threads (0: one per
// hardware thread). Same result as hash().
Digest hash_parallel(Bytes data, unsigned threads = 0);

// Chaining value of `data` hashed as a non-root subtree whose input starts at byte `offset`
// of the whole input (chunk counter offset / 1024). `offset` must be a multiple of 1024 and
// `data` non-empty; within a real tree the subtree also holds a power of two of chunks
// (except at the end of the input) and starts at a multiple of its own size.
Cv subtree_cv(Bytes data, std::uint64_t offset);
Cv keyed_subtree_cv(const Key& key, Bytes data, std::uint64_t offset);
// The same, with the subtree's chunks spread over up to `threads` threads.
Cv subtree_cv_parallel(Bytes data, std::uint64_t offset, unsigned threads = 0);

// One parent compression of two child chaining values, without and with the ROOT flag.
Cv parent_cv(const Cv& left, const Cv& right);
Digest parent_root(const Cv& left, const Cv& right);

// Merges a non-empty run of consecutive subtree chaining values, each the CV of one equal,
// power-of-two-sized piece of input (the last may be shorter), by BLAKE3's tree rule: the left
// side holds the largest power of two of values below the count.
Cv merge_cvs(std::span<const Cv> cvs);
// Root hash over two or more such values; with the chunk CVs of a whole input it equals
// hash() of that input. Requires cvs.size() >= 2.
Digest root_from_cvs(std::span<const Cv> cvs);

}  // namespace kavri::blake3
