// An unbounded queue between tasks whose waiting side can be raced against a timer without
// losing an item: waiting and taking are separate steps, and a take that resumes after its
// caller was cancelled leaves the item in the queue.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "kavri/runtime/result.hpp"
#include "kavri/runtime/runtime.hpp"
#include "kavri/runtime/waiters.hpp"

namespace kavri::signal::detail {

template <class T>
struct QueueCore {
  QueueCore() : waiters(m) {}
  std::mutex m;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
  bool sealed = false;  // no more pushes; what is queued is still taken
  runtime::Waiters waiters;
};

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<QueueCore<T>> c) : c_(std::move(c)) {}
  QueueSender(const QueueSender& o) : c_(o.c_) {
    if (c_) {
      std::lock_guard lk(c_->m);
      ++c_->senders;
    }
  }
  QueueSender(QueueSender&& o) noexcept : c_(std::move(o.c_)) {}
  QueueSender& operator=(QueueSender o) noexcept {
    std::swap(c_, o.c_);
    return *this;
  }
  ~QueueSender() {
    if (!c_) return;
    std::lock_guard lk(c_->m);
    if (--c_->senders == 0) c_->waiters.notify_all_locked();
  }

  // False when nobody will take the item any more.
  bool push(T v) const {
    if (!c_) return false;
    std::lock_guard lk(c_->m);
    if (!c_->receiver_alive || c_->sealed) return false;
    c_->items.push_back(std::move(v));
    c_->waiters.notify_all_locked();
    return true;
  }
  bool closed() const {
    if (!c_) return true;
    std::lock_guard lk(c_->m);
    return !c_->receiver_alive || c_->sealed;
  }
  // Makes every later push fail at once, as if the receiver were gone.
  void close_receiver() const {
    if (!c_) return;
    std::deque<T> dropped;
    std::lock_guard lk(c_->m);
    c_->receiver_alive = false;
    dropped.swap(c_->items);
    c_->waiters.notify_all_locked();
  }
  // Makes every later push fail at once, as `close_receiver` does, but keeps what is queued:
  // the receiver still takes it and finishes after the last item.
  void seal() const {
    if (!c_) return;
    std::lock_guard lk(c_->m);
    c_->sealed = true;
    c_->waiters.notify_all_locked();
  }

 private:
  std::shared_ptr<QueueCore<T>> c_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<QueueCore<T>> c) : c_(std::move(c)) {}
  QueueReceiver(QueueReceiver&& o) noexcept : c_(std::move(o.c_)) {}
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    release();
    c_ = std::move(o.c_);
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  ~QueueReceiver() { release(); }

  std::optional<T> try_pop() {
    std::lock_guard lk(c_->m);
    if (c_->items.empty()) return std::nullopt;
    T v = std::move(c_->items.front());
    c_->items.pop_front();
    return v;
  }
  // Every sender gone (or the queue sealed) and nothing left.
  bool finished() const {
    std::lock_guard lk(c_->m);
    return (c_->senders == 0 || c_->sealed) && c_->items.empty();
  }
  bool sealed() const {
    std::lock_guard lk(c_->m);
    return c_->sealed;
  }
  // Completes when an item is queued or the queue has finished; takes nothing.
  runtime::Task<void> wait_ready() {
    auto c = c_;
    auto ready = [c] { return !c->items.empty() || c->senders == 0 || c->sealed; };
    co_await c->waiters.async_wait(ready, boost::asio::use_awaitable);
  }
  // The next item, or none once finished. Safe to race: an item is either returned or
  // stays queued, also when the caller is cancelled just as the item arrives.
  runtime::Task<std::optional<T>> next() {
    while (true) {
      if (auto v = try_pop()) co_return v;
      if (finished()) co_return std::nullopt;
      co_await wait_ready();
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
    }
  }

 private:
  void release() {
    if (!c_) return;
    auto c = std::move(c_);
    std::deque<T> dropped;  // destroyed after the lock is released
    std::lock_guard lk(c->m);
    c->receiver_alive = false;
    dropped.swap(c->items);
  }
  std::shared_ptr<QueueCore<T>> c_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
  auto c = std::make_shared<QueueCore<T>>();
  return {QueueSender<T>(c), QueueReceiver<T>(c)};
}

}  // namespace kavri::signal::detail
