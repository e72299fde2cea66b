// An asynchronous mutex: a coroutine waits for it without holding a thread, so it may be held
// across a request (a token refresh, a run of folder creations).
#pragma once

#include <mutex>
#include <utility>

#include "kavri/runtime/runtime.hpp"
#include "kavri/runtime/waiters.hpp"

namespace kavri::runtime {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept;
    ~Guard() { unlock(); }
    void unlock();

   private:
    AsyncMutex* m_ = nullptr;
  };
  AsyncMutex() : waiters_(m_) {}
  Task<Guard> lock();

 private:
  void release();
  std::mutex m_;
  bool locked_ = false;
  Waiters waiters_;
};

}  // namespace kavri::runtime
