#include "kavri/core/buffer_pool.hpp"

#include <utility>

namespace kavri::core {

BufferPool::BufferPool(std::size_t max_buffers, std::size_t max_bytes, std::size_t min_capacity)
    : max_buffers_(max_buffers), max_bytes_(max_bytes), min_capacity_(min_capacity) {}

std::vector<std::uint8_t> BufferPool::take(std::size_t n) {
  std::vector<std::uint8_t> out;
  {
    std::lock_guard lk(mu_);
    // The most recently given buffer that is large enough: its pages are the likeliest to be
    // in the cache. A buffer already at least `n` long shrinks without touching a byte.
    for (std::size_t i = free_.size(); i-- > 0;) {
      if (free_[i].capacity() >= n) {
        out = std::move(free_[i]);
        free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
        bytes_ -= out.capacity();
        break;
      }
    }
  }
  // Growing within the capacity fills only the new tail (pages touched before); a buffer too
  // small for every kept one is made fresh.
  out.resize(n);
  return out;
}

void BufferPool::give(std::vector<std::uint8_t>&& buf) {
  const std::size_t cap = buf.capacity();
  if (cap < min_capacity_ || cap > max_bytes_) return;
  std::vector<std::vector<std::uint8_t>> dropped;  // freed after the lock is released
  std::lock_guard lk(mu_);
  while (!free_.empty() && (free_.size() >= max_buffers_ || bytes_ + cap > max_bytes_)) {
    // Full: the oldest buffer goes.
    bytes_ -= free_.front().capacity();
    dropped.push_back(std::move(free_.front()));
    free_.erase(free_.begin());
  }
  if (free_.size() >= max_buffers_ || bytes_ + cap > max_bytes_) return;
  bytes_ += cap;
  free_.push_back(std::move(buf));
}

std::size_t BufferPool::kept_buffers() const {
  std::lock_guard lk(mu_);
  return free_.size();
}

std::size_t BufferPool::kept_bytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

BufferPool& chunk_buffers() {
  // 32 buffers, 136 MiB: per side eight lanes, each with a chunk being written and one read
  // ahead (and their compressed forms) on the sender, a received body and its inflated bytes
  // on the receiver, at 4 MiB chunks (a compression bound is a little over 4 MiB).
  // Never destroyed: a worker thread may still give a buffer back while the process exits.
  static BufferPool* const pool = new BufferPool(32, 136u << 20);
  return *pool;
}

}  // namespace kavri::core
