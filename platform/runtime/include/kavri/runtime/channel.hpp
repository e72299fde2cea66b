// Channels between tasks and the GUI thread: unbounded and bounded queues, one-shot
// values with receiver-gone detection, and watch cells holding the latest value.
// Receiving awaits in tasks; try_recv never blocks, for the per-frame GUI drain.
// A channel closes when every sender is dropped (receivers then see "channel closed"
// after draining) or when the receiver is dropped (senders then see "receiver dropped").
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kavri/runtime/result.hpp"
#include "kavri/runtime/runtime.hpp"
#include "kavri/runtime/waiters.hpp"

namespace kavri::runtime {

inline constexpr const char* kChannelClosed = "channel closed";
inline constexpr const char* kReceiverDropped = "receiver dropped";
inline constexpr const char* kSenderDropped = "sender dropped without a value";

namespace detail {

// The move-only end of a channel. It holds a share of the channel's state and, when dropped or
// assigned over, tells the other side once by calling `Gone` on the state under its mutex.
template <class State, void (State::*Gone)()>
class ChannelEnd {
 protected:
  explicit ChannelEnd(std::shared_ptr<State> st) : st_(std::move(st)) {}
  ChannelEnd(ChannelEnd&&) noexcept = default;
  ChannelEnd& operator=(ChannelEnd&& o) noexcept {
    release();
    st_ = std::move(o.st_);
    return *this;
  }
  ~ChannelEnd() { release(); }

  std::shared_ptr<State> st_;

 private:
  void release() {
    if (!st_) return;
    // Our share goes only after the lock is let go: it may be the last one.
    const auto st = std::move(st_);
    std::lock_guard lk(st->m);
    ((*st).*Gone)();
  }
};

template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap), recv_waiters(m), send_waiters(m) {}
  std::mutex m;
  std::deque<T> items;
  std::size_t capacity;  // SIZE_MAX: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;
  Waiters recv_waiters;
  Waiters send_waiters;

  // Called with m held.
  std::optional<T> pop() {
    if (items.empty()) return std::nullopt;
    std::optional<T> v(std::move(items.front()));
    items.pop_front();
    send_waiters.notify_one_locked();
    return v;
  }
  void receiver_gone() {
    receiver_alive = false;
    items.clear();
    send_waiters.notify_all_locked();
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lk(st_->m);
      ++st_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { release(); }

  // Sends without waiting: fails when the receiver is gone or a bounded channel is full.
  Result<void> try_send(T value) {
    std::lock_guard lk(st_->m);
    if (!st_->receiver_alive) return fail(kReceiverDropped);
    if (st_->items.size() >= st_->capacity) return fail("channel full");
    st_->items.push_back(std::move(value));
    st_->recv_waiters.notify_one_locked();
    return {};
  }

  // Sends, waiting for room in a bounded channel (back-pressure).
  Task<Result<void>> send(T value) {
    auto st = st_;
    while (true) {
      {
        std::lock_guard lk(st->m);
        if (!st->receiver_alive) co_return fail(kReceiverDropped);
        if (st->items.size() < st->capacity) {
          st->items.push_back(std::move(value));
          st->recv_waiters.notify_one_locked();
          co_return Result<void>{};
        }
      }
      auto ready = [st] { return !st->receiver_alive || st->items.size() < st->capacity; };
      co_await st->send_waiters.async_wait(ready, asio::use_awaitable);
    }
  }

  bool is_closed() const {
    std::lock_guard lk(st_->m);
    return !st_->receiver_alive;
  }

 private:
  void release() {
    if (!st_) return;
    std::lock_guard lk(st_->m);
    if (--st_->senders == 0) st_->recv_waiters.notify_all_locked();
  }
  std::shared_ptr<detail::QueueState<T>> st_;
};

template <class T>
class Receiver : detail::ChannelEnd<detail::QueueState<T>, &detail::QueueState<T>::receiver_gone> {
  using End = detail::ChannelEnd<detail::QueueState<T>, &detail::QueueState<T>::receiver_gone>;
  using End::st_;

 public:
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> st) : End(std::move(st)) {}

  // Awaits the next value; "channel closed" once every sender is gone and the queue is empty.
  Task<Result<T>> recv() {
    auto st = st_;
    while (true) {
      {
        std::lock_guard lk(st->m);
        if (auto v = st->pop()) co_return std::move(*v);
        if (st->senders == 0) co_return fail(kChannelClosed);
      }
      auto ready = [st] { return !st->items.empty() || st->senders == 0; };
      co_await st->recv_waiters.async_wait(ready, asio::use_awaitable);
    }
  }

  // The next value if one is queued, without waiting.
  std::optional<T> try_recv() {
    std::lock_guard lk(st_->m);
    return st_->pop();
  }

  // True once every sender is gone and nothing is left to read.
  bool is_closed() const {
    std::lock_guard lk(st_->m);
    return st_->senders == 0 && st_->items.empty();
  }
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto st = std::make_shared<detail::QueueState<T>>(SIZE_MAX);
  return {Sender<T>(st), Receiver<T>(st)};
}

// A channel holding at most `capacity` queued values; send() waits while it is full.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto st = std::make_shared<detail::QueueState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

// ---- one-shot ----

namespace detail {
template <class T>
struct OneShotState {
  OneShotState() : waiters(m) {}
  std::mutex m;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool taken = false;
  Waiters waiters;

  // Called with m held.
  std::optional<T> take() {
    if (!value || taken) return std::nullopt;
    taken = true;
    return std::optional<T>(std::move(*value));
  }
  void sender_gone() {
    sender_alive = false;
    waiters.notify_all_locked();
  }
  void receiver_gone() { receiver_alive = false; }
};
}  // namespace detail

template <class T>
class OneShotSender : detail::ChannelEnd<detail::OneShotState<T>, &detail::OneShotState<T>::sender_gone> {
  using End = detail::ChannelEnd<detail::OneShotState<T>, &detail::OneShotState<T>::sender_gone>;
  using End::st_;

 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> st) : End(std::move(st)) {}

  // Delivers the value; fails with "receiver dropped" when nobody will read it.
  Result<void> send(T value) {
    if (!st_) return fail("one-shot already used");
    auto st = std::move(st_);
    std::lock_guard lk(st->m);
    st->sender_alive = false;
    if (!st->receiver_alive) return fail(kReceiverDropped);
    st->value.emplace(std::move(value));
    st->waiters.notify_all_locked();
    return {};
  }

  // True when the receiver is gone: the work behind this value can stop.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->m);
    return !st_->receiver_alive;
  }
};

template <class T>
class OneShotReceiver : detail::ChannelEnd<detail::OneShotState<T>, &detail::OneShotState<T>::receiver_gone> {
  using End = detail::ChannelEnd<detail::OneShotState<T>, &detail::OneShotState<T>::receiver_gone>;
  using End::st_;

 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> st) : End(std::move(st)) {}

  // Awaits the value; "sender dropped without a value" when the sender went away.
  Task<Result<T>> recv() {
    auto st = st_;
    auto ready = [st] { return st->value.has_value() || !st->sender_alive; };
    co_await st->waiters.async_wait(ready, asio::use_awaitable);
    std::lock_guard lk(st->m);
    if (auto v = st->take()) co_return std::move(*v);
    co_return fail(kSenderDropped);
  }

  // Without waiting: the value, an error when the sender is gone, or nullopt while pending.
  std::optional<Result<T>> try_recv() {
    std::lock_guard lk(st_->m);
    if (auto v = st_->take()) return Result<T>(std::move(*v));
    if (!st_->sender_alive) return Result<T>(fail(kSenderDropped));
    return std::nullopt;
  }
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(st), OneShotReceiver<T>(st)};
}

// ---- watch ----

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)), waiters(m) {}
  std::mutex m;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  Waiters waiters;

  void sender_gone() {  // called with m held
    sender_alive = false;
    waiters.notify_all_locked();
  }
};
}  // namespace detail

template <class T>
class WatchSender : detail::ChannelEnd<detail::WatchState<T>, &detail::WatchState<T>::sender_gone> {
  using End = detail::ChannelEnd<detail::WatchState<T>, &detail::WatchState<T>::sender_gone>;
  using End::st_;

 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : End(std::move(st)) {}
  void send(T v) {
    std::lock_guard lk(st_->m);
    st_->value = std::move(v);
    ++st_->version;
    st_->waiters.notify_all_locked();
  }
  T current() const {
    std::lock_guard lk(st_->m);
    return st_->value;
  }
};

// Receivers are cheap to copy; each remembers the last version it has seen.
template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}

  // The latest value, marking it seen.
  T borrow_and_update() {
    std::lock_guard lk(st_->m);
    seen_ = st_->version;
    return st_->value;
  }
  T borrow() const {
    std::lock_guard lk(st_->m);
    return st_->value;
  }
  bool has_changed() const {
    std::lock_guard lk(st_->m);
    return st_->version != seen_;
  }

  // Awaits a value newer than the last one seen; "channel closed" when the sender is gone.
  Task<Result<void>> changed() {
    auto st = st_;
    std::uint64_t seen = seen_;
    auto ready = [st, seen] { return st->version != seen || !st->sender_alive; };
    co_await st->waiters.async_wait(ready, asio::use_awaitable);
    std::lock_guard lk(st->m);
    if (st->version != seen) {
      seen_ = st->version;
      co_return Result<void>{};
    }
    co_return fail(kChannelClosed);
  }

 private:
  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(st), WatchReceiver<T>(st)};
}

}  // namespace kavri::runtime
