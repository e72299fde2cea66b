// Chunk buffers handed out again instead of freed: a chunk of several MiB read, received,
// compressed or inflated would otherwise take fresh heap pages from the kernel each time
// (one page fault per 4 KiB) and be zero-filled before it is overwritten. A buffer given back
// keeps its size and bytes; `take` hands it out at the asked size without clearing it, so
// every user overwrites the whole buffer (a read of exactly that many bytes, a decompressor
// whose output length is checked) before it reads from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kavri::core {

class BufferPool {
 public:
  // Keeps at most `max_buffers` buffers and `max_bytes` of capacity in all; buffers smaller
  // than `min_capacity` are not worth keeping and are freed.
  BufferPool(std::size_t max_buffers, std::size_t max_bytes, std::size_t min_capacity = 64 * 1024);

  // A buffer of exactly `n` bytes whose contents are unspecified (a kept buffer's old bytes).
  std::vector<std::uint8_t> take(std::size_t n);
  // Gives a buffer back for a later `take`; freed when the pool is full.
  void give(std::vector<std::uint8_t>&& buf);

  std::size_t kept_buffers() const;
  std::size_t kept_bytes() const;

 private:
  const std::size_t max_buffers_;
  const std::size_t max_bytes_;
  const std::size_t min_capacity_;
  mutable std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> free_;  // most recently given last
  std::size_t bytes_ = 0;
};

// The process's pool of chunk buffers (sender reads and compression, receiver bodies and
// inflation): room for the chunks of all lanes in flight at the largest chunk size.
BufferPool& chunk_buffers();

}  // namespace kavri::core
