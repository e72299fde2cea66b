// A process-wide value behind a read-write lock, for the slots several threads read and a
// few write: the access-token cache, the signalling token with its generation, the plan
// limit. Readers get a copy; no caller holds the lock across a wait.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace kavri::runtime {

template <class T>
class Slot {
 public:
  std::optional<T> get() const {
    std::shared_lock lk(m_);
    return v_;
  }
  void set(std::optional<T> v) {
    std::unique_lock lk(m_);
    v_ = std::move(v);
  }
  // Runs f on the value (nullopt when empty) under the read lock and returns its result.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lk(m_);
    return std::forward<F>(f)(static_cast<const std::optional<T>&>(v_));
  }
  // Runs f on the value under the write lock (f may change it) and returns its result.
  template <class F>
  auto update(F&& f) {
    std::unique_lock lk(m_);
    return std::forward<F>(f)(v_);
  }

 private:
  mutable std::shared_mutex m_;
  std::optional<T> v_;
};

}  // namespace kavri::runtime
