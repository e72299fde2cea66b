#include "kavri/runtime/async_mutex.hpp"

namespace kavri::runtime {

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    m_ = std::exchange(o.m_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (m_) std::exchange(m_, nullptr)->release();
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  while (true) {
    {
      std::lock_guard lk(m_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
    }
    auto unlocked = [this] { return !locked_; };
    co_await waiters_.async_wait(unlocked, asio::use_awaitable);
  }
}

void AsyncMutex::release() {
  std::lock_guard lk(m_);
  locked_ = false;
  // Every waiter looks again: one woken waiter may be cancelled before it takes the lock.
  waiters_.notify_all_locked();
}

}  // namespace kavri::runtime
