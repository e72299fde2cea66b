// The BLAKE3 tree: chunk states, subtrees hashed many chunks at a time on the active back
// end, parent merges, root output and extendable output, and the incremental hasher.
#include "kavri/blake3/blake3.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "internal.hpp"

namespace kavri::blake3 {
namespace detail {
namespace {

constexpr Kernel kKernels[] = {
    {hash_many_portable, 1},
    {hash_many_sse41, 4},
    {hash_many_avx2, 8},
    {hash_many_avx512, 16},
};

constexpr uint8_t kUnset = 0xFF;
std::atomic<uint8_t> g_backend{kUnset};

}  // namespace

const Kernel& kernel() {
  uint8_t b = g_backend.load(std::memory_order_relaxed);
  if (b == kUnset) {
    b = static_cast<uint8_t>(best_backend());
    g_backend.store(b, std::memory_order_relaxed);
  }
  return kKernels[b];
}

}  // namespace detail

using namespace detail;

std::string_view backend_name(Backend b) {
  switch (b) {
    case Backend::kPortable: return "portable";
    case Backend::kSse41: return "sse4.1";
    case Backend::kAvx2: return "avx2";
    case Backend::kAvx512: return "avx512";
  }
  return "unknown";
}

bool backend_supported(Backend b) {
  // libgcc's feature test also checks that the OS saves the wider register state (XGETBV).
  __builtin_cpu_init();
  switch (b) {
    case Backend::kPortable: return true;
    case Backend::kSse41: return __builtin_cpu_supports("sse4.1");
    case Backend::kAvx2: return __builtin_cpu_supports("avx2");
    case Backend::kAvx512: return __builtin_cpu_supports("avx512f");
  }
  return false;
}

Backend best_backend() {
  for (Backend b : {Backend::kAvx512, Backend::kAvx2, Backend::kSse41})
    if (backend_supported(b)) return b;
  return Backend::kPortable;
}

Backend active_backend() {
  (void)kernel();
  return static_cast<Backend>(g_backend.load(std::memory_order_relaxed));
}

bool set_backend(Backend b) {
  if (!backend_supported(b)) return false;
  g_backend.store(static_cast<uint8_t>(b), std::memory_order_relaxed);
  return true;
}

std::size_t simd_lanes() { return kernel().lanes; }

namespace {

// Chunks per batch hashed side by side and then merged level by level.
constexpr std::size_t kBatchChunks = 256;
constexpr std::size_t kBatchBytes = kBatchChunks * kChunkLen;
// Below this a subtree is not worth a thread of its own.
constexpr std::size_t kMinThreadBytes = std::size_t{1} << 20;

void words_from_bytes(const uint8_t* p, uint32_t w[8]) {
  for (int i = 0; i < 8; ++i) w[i] = load32(p + 4 * i);
}
void bytes_from_words(const uint32_t w[8], uint8_t* p) {
  for (int i = 0; i < 8; ++i) store32(p + 4 * i, w[i]);
}

// The last compression of a node, kept open so it can give a chaining value or root output.
struct Output {
  uint32_t cv[8];
  uint8_t block[64];
  uint8_t block_len;
  uint64_t counter;
  uint8_t flags;

  void chaining_value(uint32_t out[8]) const {
    uint32_t w[16];
    compress_portable(cv, block, block_len, counter, flags, w);
    std::memcpy(out, w, 32);
  }

  void root_bytes(std::span<uint8_t> out, uint64_t seek) const {
    uint64_t block_index = seek / 64;
    std::size_t skip = seek % 64;
    std::size_t pos = 0;
    while (pos < out.size()) {
      uint32_t w[16];
      compress_portable(cv, block, block_len, block_index, flags | kRoot, w);
      uint8_t bytes[64];
      for (int i = 0; i < 16; ++i) store32(bytes + 4 * i, w[i]);
      const std::size_t take = std::min<std::size_t>(64 - skip, out.size() - pos);
      // A byte loop: GCC's bounds warning misjudges a memcpy here once inlined under ASan.
      for (std::size_t i = 0; i < take; ++i) out[pos + i] = bytes[skip + i];
      pos += take;
      skip = 0;
      ++block_index;
    }
  }
};

Output parent_output(const uint8_t left[32], const uint8_t right[32], const uint32_t key[8],
                     uint8_t flags) {
  Output o;
  std::memcpy(o.cv, key, 32);
  std::memcpy(o.block, left, 32);
  std::memcpy(o.block + 32, right, 32);
  o.block_len = 64;
  o.counter = 0;
  o.flags = flags | kParent;
  return o;
}

// Chaining value (or root output) of one chunk of 0..1024 bytes.
Output chunk_output(const uint8_t* in, std::size_t len, uint64_t counter, const uint32_t key[8],
                    uint8_t flags) {
  uint32_t cv[8];
  std::memcpy(cv, key, 32);
  uint8_t start = kChunkStart;
  while (len > 64) {
    uint32_t w[16];
    compress_portable(cv, in, 64, counter, flags | start, w);
    std::memcpy(cv, w, 32);
    start = 0;
    in += 64;
    len -= 64;
  }
  Output o;
  std::memcpy(o.cv, cv, 32);
  std::memset(o.block, 0, 64);
  if (len > 0) std::memcpy(o.block, in, len);
  o.block_len = static_cast<uint8_t>(len);
  o.counter = counter;
  o.flags = flags | start | kChunkEnd;
  return o;
}

// Bytes in the left subtree of an input of more than one chunk: the largest power of two of
// whole chunks that leaves the right side non-empty.
std::size_t left_len(std::size_t len) {
  return std::bit_floor((len - 1) / kChunkLen) * kChunkLen;
}

// Merges `n` consecutive 32-byte chaining values at `a` level by level (adjacent pairs, an odd
// last one carried up) until `stop` remain. This pairing yields exactly BLAKE3's left-heavy
// tree. Uses `b` (same size) as scratch; returns the buffer holding the result.
uint8_t* reduce_levels(uint8_t* a, uint8_t* b, std::size_t n, std::size_t stop,
                       const uint32_t key[8], uint8_t flags) {
  const Kernel& k = kernel();
  while (n > stop) {
    const std::size_t pairs = n / 2;
    k.hash_many(a, pairs, 1, key, 0, false, flags | kParent, 0, 0, b);
    if (n % 2) std::memcpy(b + 32 * pairs, a + 32 * (n - 1), 32);
    n = pairs + n % 2;
    std::swap(a, b);
  }
  return a;
}

// Non-root chaining value of a subtree of at most kBatchBytes: every whole chunk side by side
// on the vector unit, then the levels of parents the same way.
void batch_cv(const uint8_t* in, std::size_t len, uint64_t counter, const uint32_t key[8],
              uint8_t flags, uint32_t out[8]) {
  if (len <= kChunkLen) {
    chunk_output(in, len, counter, key, flags).chaining_value(out);
    return;
  }
  alignas(64) uint8_t a[kBatchChunks * 32];
  alignas(64) uint8_t b[kBatchChunks * 32];
  const std::size_t full = len / kChunkLen;
  const std::size_t rest = len % kChunkLen;
  kernel().hash_many(in, full, kChunkLen / kBlockLen, key, counter, true, flags, kChunkStart,
                     kChunkEnd, a);
  std::size_t n = full;
  if (rest > 0) {
    uint32_t cv[8];
    chunk_output(in + full * kChunkLen, rest, counter + full, key, flags).chaining_value(cv);
    bytes_from_words(cv, a + 32 * n);
    ++n;
  }
  words_from_bytes(reduce_levels(a, b, n, 1, key, flags), out);
}

// Non-root chaining value of any subtree, on this thread.
void subtree_words(const uint8_t* in, std::size_t len, uint64_t counter, const uint32_t key[8],
                   uint8_t flags, uint32_t out[8]) {
  if (len <= kBatchBytes) {
    batch_cv(in, len, counter, key, flags, out);
    return;
  }
  const std::size_t ll = left_len(len);
  uint8_t l[32], r[32];
  uint32_t w[8];
  subtree_words(in, ll, counter, key, flags, w);
  bytes_from_words(w, l);
  subtree_words(in + ll, len - ll, counter + ll / kChunkLen, key, flags, w);
  bytes_from_words(w, r);
  parent_output(l, r, key, flags).chaining_value(out);
}

// Size of the pieces a subtree of `len` bytes is cut into for `threads` threads: a power of
// two of chunks, about four pieces per thread so that a thread slowed by other work on its
// core simply takes fewer; 0 when one thread should do it all.
std::size_t piece_size(std::size_t len, unsigned threads) {
  if (threads <= 1 || len < 2 * kMinThreadBytes) return 0;
  const std::size_t p = std::max(std::bit_ceil(len / (std::size_t{4} * threads)), kBatchBytes);
  return p < len ? p : 0;
}

// Chaining values of the consecutive pieces of `piece` bytes (the last one shorter) that make
// up the input, computed by up to `threads` threads that take pieces from a shared counter.
// Pieces of equal power-of-two size merge level by level into the subtree's own tree.
std::vector<uint8_t> piece_cvs(const uint8_t* in, std::size_t len, uint64_t counter,
                               const uint32_t key[8], uint8_t flags, std::size_t piece,
                               unsigned threads) {
  const std::size_t n = (len + piece - 1) / piece;
  std::vector<uint8_t> cvs(32 * n);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) {
      const std::size_t off = i * piece;
      uint32_t w[8];
      subtree_words(in + off, std::min(piece, len - off), counter + off / kChunkLen, key, flags, w);
      bytes_from_words(w, cvs.data() + 32 * i);
    }
  };
  std::vector<std::thread> helpers;
  const std::size_t extra = std::min<std::size_t>(threads, n) - 1;
  helpers.reserve(extra);
  for (std::size_t t = 0; t < extra; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::exception&) {
      break;  // no more threads to be had: the ones running take the rest
    }
  }
  work();
  for (auto& t : helpers) t.join();
  return cvs;
}

void subtree_words(const uint8_t* in, std::size_t len, uint64_t counter, const uint32_t key[8],
                   uint8_t flags, unsigned threads, uint32_t out[8]) {
  const std::size_t piece = piece_size(len, threads);
  if (piece == 0) {
    subtree_words(in, len, counter, key, flags, out);
    return;
  }
  auto cvs = piece_cvs(in, len, counter, key, flags, piece, threads);
  std::vector<uint8_t> scratch(cvs.size());
  words_from_bytes(reduce_levels(cvs.data(), scratch.data(), cvs.size() / 32, 1, key, flags), out);
}

// The root node of a whole input.
Output root_output(const uint8_t* in, std::size_t len, const uint32_t key[8], uint8_t flags,
                   unsigned threads) {
  if (len <= kChunkLen) return chunk_output(in, len, 0, key, flags);
  const std::size_t piece = piece_size(len, threads);
  if (piece == 0) {
    const std::size_t ll = left_len(len);
    uint8_t l[32], r[32];
    uint32_t w[8];
    subtree_words(in, ll, 0, key, flags, w);
    bytes_from_words(w, l);
    subtree_words(in + ll, len - ll, ll / kChunkLen, key, flags, w);
    bytes_from_words(w, r);
    return parent_output(l, r, key, flags);
  }
  auto cvs = piece_cvs(in, len, 0, key, flags, piece, threads);
  std::vector<uint8_t> scratch(cvs.size());
  const uint8_t* top = reduce_levels(cvs.data(), scratch.data(), cvs.size() / 32, 2, key, flags);
  return parent_output(top, top + 32, key, flags);
}

unsigned resolve_threads(unsigned threads) {
  if (threads != 0) return threads;
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

Digest digest_of(const Output& o) {
  Digest d;
  o.root_bytes(d, 0);
  return d;
}

Cv subtree_cv_with(const uint32_t key[8], uint8_t flags, Bytes data, uint64_t offset,
                   unsigned threads) {
  uint32_t w[8];
  subtree_words(data.data(), data.size(), offset / kChunkLen, key, flags, threads, w);
  Cv cv;
  bytes_from_words(w, cv.data());
  return cv;
}

}  // namespace

// ---- Hasher ----

Hasher::Hasher() : Hasher(kIv, 0) {}

Hasher::Hasher(const uint32_t key[8], uint8_t flags) : flags_(flags) {
  std::memcpy(key_, key, 32);
  reset();
}

Hasher Hasher::keyed(const Key& key) {
  uint32_t w[8];
  words_from_bytes(key.data(), w);
  return Hasher(w, kKeyedHash);
}

Hasher Hasher::derive_key(std::string_view context) {
  Hasher ctx(kIv, kDeriveKeyContext);
  ctx.update(context);
  const Digest context_key = ctx.finalize();
  uint32_t w[8];
  words_from_bytes(context_key.data(), w);
  return Hasher(w, kDeriveKeyMaterial);
}

void Hasher::reset() {
  std::memcpy(chunk_.cv, key_, 32);
  chunk_.counter = 0;
  chunk_.buf_len = 0;
  chunk_.blocks_done = 0;
  stack_len_ = 0;
}

Hasher& Hasher::update(Bytes data) {
  update_impl(data, 1);
  return *this;
}

Hasher& Hasher::update(std::string_view data) {
  return update(Bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Hasher& Hasher::update_parallel(Bytes data, unsigned threads) {
  update_impl(data, resolve_threads(threads));
  return *this;
}

// Pushes the chaining value of a finished subtree. More input is known to follow, so every
// completed pair of equal subtrees can be merged at once: afterwards the stack holds one
// subtree per set bit of the number of chunks so far.
void Hasher::push_subtree(const uint32_t cv[8], uint64_t total_chunks) {
  bytes_from_words(cv, stack_[stack_len_++]);
  while (stack_len_ > std::popcount(total_chunks)) {
    uint32_t merged[8];
    parent_output(stack_[stack_len_ - 2], stack_[stack_len_ - 1], key_, flags_).chaining_value(merged);
    stack_len_ -= 2;
    bytes_from_words(merged, stack_[stack_len_++]);
  }
}

void Hasher::update_impl(Bytes data, unsigned threads) {
  const uint8_t* in = data.data();
  std::size_t len = data.size();
  while (len > 0) {
    if (chunk_.len() == kChunkLen) {
      // The buffered chunk is not the last one: close it.
      uint32_t cv[8];
      Output o;
      std::memcpy(o.cv, chunk_.cv, 32);
      std::memcpy(o.block, chunk_.buf, 64);
      o.block_len = 64;
      o.counter = chunk_.counter;
      o.flags = flags_ | kChunkEnd;
      o.chaining_value(cv);
      const uint64_t next = chunk_.counter + 1;
      push_subtree(cv, next);
      std::memcpy(chunk_.cv, key_, 32);
      chunk_.counter = next;
      chunk_.buf_len = 0;
      chunk_.blocks_done = 0;
    }
    if (chunk_.len() == 0 && len > kChunkLen) {
      // Whole subtrees straight from the input: a power of two of chunks, aligned to its own
      // size in the tree, leaving at least one byte for the chunk state.
      uint64_t chunks = std::bit_floor(static_cast<uint64_t>((len - 1) / kChunkLen));
      const uint64_t c = chunk_.counter;
      if (c != 0) chunks = std::min(chunks, c & (~c + 1));
      const std::size_t bytes = static_cast<std::size_t>(chunks) * kChunkLen;
      uint32_t cv[8];
      subtree_words(in, bytes, c, key_, flags_, threads, cv);
      push_subtree(cv, c + chunks);
      chunk_.counter = c + chunks;
      in += bytes;
      len -= bytes;
      continue;
    }
    // Fill the chunk state; a full block is compressed only once more input follows it.
    std::size_t room = kChunkLen - chunk_.len();
    while (len > 0 && room > 0) {
      if (chunk_.buf_len == kBlockLen) {
        uint32_t w[16];
        compress_portable(chunk_.cv, chunk_.buf, 64, chunk_.counter,
                          flags_ | (chunk_.blocks_done == 0 ? kChunkStart : 0), w);
        std::memcpy(chunk_.cv, w, 32);
        ++chunk_.blocks_done;
        chunk_.buf_len = 0;
      }
      const std::size_t take = std::min({len, room, kBlockLen - chunk_.buf_len});
      std::memcpy(chunk_.buf + chunk_.buf_len, in, take);
      chunk_.buf_len = static_cast<uint8_t>(chunk_.buf_len + take);
      in += take;
      len -= take;
      room -= take;
    }
  }
}

void Hasher::finalize_xof(std::span<uint8_t> out, uint64_t seek) const {
  Output o;
  std::memcpy(o.cv, chunk_.cv, 32);
  std::memset(o.block, 0, 64);
  std::memcpy(o.block, chunk_.buf, chunk_.buf_len);
  o.block_len = chunk_.buf_len;
  o.counter = chunk_.counter;
  o.flags = flags_ | (chunk_.blocks_done == 0 ? kChunkStart : 0) | kChunkEnd;
  if (stack_len_ > 0) {
    // Fold the stack from the right: the chunk in progress is the rightmost subtree.
    uint32_t cvw[8];
    o.chaining_value(cvw);
    uint8_t right[32];
    bytes_from_words(cvw, right);
    for (int i = stack_len_ - 1; i >= 0; --i) {
      o = parent_output(stack_[i], right, key_, flags_);
      if (i > 0) {
        o.chaining_value(cvw);
        bytes_from_words(cvw, right);
      }
    }
  }
  o.root_bytes(out, seek);
}

Digest Hasher::finalize() const {
  Digest d;
  finalize_xof(d, 0);
  return d;
}

// ---- one-shot functions ----

Digest hash(Bytes data) { return digest_of(root_output(data.data(), data.size(), kIv, 0, 1)); }

Digest hash(std::string_view data) {
  return hash(Bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Digest hash_parallel(Bytes data, unsigned threads) {
  return digest_of(root_output(data.data(), data.size(), kIv, 0, resolve_threads(threads)));
}

Digest keyed_hash(const Key& key, Bytes data) {
  uint32_t w[8];
  words_from_bytes(key.data(), w);
  return digest_of(root_output(data.data(), data.size(), w, kKeyedHash, 1));
}

void derive_key(std::string_view context, Bytes material, std::span<uint8_t> out) {
  Hasher::derive_key(context).update(material).finalize_xof(out);
}

Cv subtree_cv(Bytes data, uint64_t offset) { return subtree_cv_with(kIv, 0, data, offset, 1); }

Cv keyed_subtree_cv(const Key& key, Bytes data, uint64_t offset) {
  uint32_t w[8];
  words_from_bytes(key.data(), w);
  return subtree_cv_with(w, kKeyedHash, data, offset, 1);
}

Cv subtree_cv_parallel(Bytes data, uint64_t offset, unsigned threads) {
  return subtree_cv_with(kIv, 0, data, offset, resolve_threads(threads));
}

Cv parent_cv(const Cv& left, const Cv& right) {
  uint32_t w[8];
  parent_output(left.data(), right.data(), kIv, 0).chaining_value(w);
  Cv cv;
  bytes_from_words(w, cv.data());
  return cv;
}

Digest parent_root(const Cv& left, const Cv& right) {
  return digest_of(parent_output(left.data(), right.data(), kIv, 0));
}

namespace {
// Reduces a run of CVs to `stop` values (1 or 2) in fresh scratch space.
std::vector<uint8_t> reduce_cvs(std::span<const Cv> cvs, std::size_t stop) {
  std::vector<uint8_t> a(cvs.size() * 32), b(cvs.size() * 32);
  for (std::size_t i = 0; i < cvs.size(); ++i) std::memcpy(a.data() + 32 * i, cvs[i].data(), 32);
  const uint8_t* r = reduce_levels(a.data(), b.data(), cvs.size(), stop, kIv, 0);
  return std::vector<uint8_t>(r, r + 32 * stop);
}
}  // namespace

Cv merge_cvs(std::span<const Cv> cvs) {
  if (cvs.empty()) throw std::invalid_argument("merge_cvs needs >= 1 chaining value");
  if (cvs.size() == 1) return cvs[0];
  const auto r = reduce_cvs(cvs, 1);
  Cv cv;
  std::memcpy(cv.data(), r.data(), 32);
  return cv;
}

Digest root_from_cvs(std::span<const Cv> cvs) {
  if (cvs.size() < 2) throw std::invalid_argument("root_from_cvs needs >= 2 chunks");
  const auto r = reduce_cvs(cvs, 2);
  return digest_of(parent_output(r.data(), r.data() + 32, kIv, 0));
}

}  // namespace kavri::blake3
