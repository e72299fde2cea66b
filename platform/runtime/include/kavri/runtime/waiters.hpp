// Waiters: the one asynchronous primitive under channels and task handles.
// A waiter parks a coroutine until another thread notifies it or its cancellation
// slot fires; readiness is checked under the owner's mutex, so no wake-up is lost.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace kavri::runtime {

namespace asio = boost::asio;
using boost::system::error_code;

class Waiters {
 public:
  explicit Waiters(std::mutex& owner) : m_(owner) {}
  Waiters(const Waiters&) = delete;
  Waiters& operator=(const Waiters&) = delete;

  // Completes at once when `ready()` holds (checked under the owner's mutex, which the
  // caller must not hold), else parks until notified or cancelled. The completion is
  // always posted to the waiter's own executor, with operation_aborted on cancellation.
  template <class Ready, class Token>
  auto async_wait(Ready ready, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this, ready = std::move(ready)](auto handler) mutable {
          auto ex = asio::get_associated_executor(handler);
          auto slot = asio::get_associated_cancellation_slot(handler);
          std::unique_lock lk(m_);
          if (ready()) {
            lk.unlock();
            asio::post(ex, [h = std::move(handler)]() mutable { h(error_code{}); });
            return;
          }
          std::uint64_t id = ++next_id_;
          if (slot.is_connected()) {
            slot.assign([this, id](asio::cancellation_type) { cancel(id); });
          }
          entries_.push_back(Entry{id, asio::any_io_executor(ex), slot,
                                   std::move_only_function<void(error_code)>(std::move(handler))});
        },
        token);
  }

  // Wake parked waiters; they re-check readiness. Call with the owner's mutex held.
  void notify_one_locked() { wake(1, false); }
  void notify_all_locked() { wake(SIZE_MAX, false); }
  // As notify_all_locked, for a caller on a runtime thread that is about to suspend: the
  // waiters are queued as its continuation (asio::defer), so they run once its current step
  // returns, on this thread when no other is idle, instead of waking another thread now.
  // From any other thread this is notify_all_locked.
  void notify_all_after_this_locked() { wake(SIZE_MAX, true); }
  bool empty_locked() const { return entries_.empty(); }

 private:
  struct Entry {
    std::uint64_t id;
    asio::any_io_executor ex;
    asio::cancellation_slot slot;
    std::move_only_function<void(error_code)> handler;
  };

  static void complete(Entry e, error_code ec, bool continuation = false) {
    // Clearing the slot on the waiter's executor keeps a later cancellation of the
    // same task from reaching this (finished) wait.
    auto resume = [h = std::move(e.handler), slot = e.slot, ec]() mutable {
      if (slot.is_connected()) slot.clear();
      h(ec);
    };
    if (continuation) {
      asio::defer(e.ex, std::move(resume));
    } else {
      asio::post(e.ex, std::move(resume));
    }
  }

  void wake(std::size_t n, bool continuation) {
    while (n-- > 0 && !entries_.empty()) {
      Entry e = std::move(entries_.front());
      entries_.pop_front();
      complete(std::move(e), error_code{}, continuation);
    }
  }

  void cancel(std::uint64_t id) {
    std::unique_lock lk(m_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->id == id) {
        Entry e = std::move(*it);
        entries_.erase(it);
        lk.unlock();
        complete(std::move(e), asio::error::operation_aborted);
        return;
      }
    }
  }

  std::mutex& m_;
  std::list<Entry> entries_;
  std::uint64_t next_id_ = 0;
};

}  // namespace kavri::runtime
