/*
 * Collects repaint requests from any thread and tells a window loop when to draw and how long it
 * may sleep. Handles and the queue share one state behind a mutex, so a handle may outlive its
 * queue. Requests merge into one flag and one earliest deadline, which take_due() consumes.
 */
#include "kavri/window/repaint.hpp"

#include <algorithm>

namespace kavri::window {

namespace detail {
struct RepaintState {
  std::mutex m;
  bool immediate = false;
  std::optional<Clock::time_point> deadline;
  bool closed = false;
  std::function<void()> wake;
  std::thread::id loop_thread = std::this_thread::get_id();

  // Wakes the loop for requests from other threads; the loop itself re-reads the queue
  // after the frame anyway. Called with `m` held so close() cannot race the wake.
  void wake_locked() {
    if (wake && std::this_thread::get_id() != loop_thread) wake();
  }
};
}  // namespace detail

// The wake callback runs with the mutex held, so it must not call back into a handle or the queue:
// the lock is not recursive.
void RepaintHandle::request_repaint() const {
  if (!st_) return;
  std::lock_guard lk(st_->m);
  if (st_->closed) return;
  if (st_->immediate) return;
  st_->immediate = true;
  st_->wake_locked();
}

void RepaintHandle::request_repaint_after(Clock::duration delay) const {
  if (!st_) return;
  auto at = Clock::now() + std::max(delay, Clock::duration::zero());
  std::lock_guard lk(st_->m);
  if (st_->closed) return;
  // The earlier deadline wins: with 100 ms pending, a request for 200 ms changes nothing, one for
  // 50 ms replaces it.
  if (st_->deadline && *st_->deadline <= at) return;
  st_->deadline = at;
  st_->wake_locked();
}

RepaintQueue::RepaintQueue(std::function<void()> wake) : st_(std::make_shared<detail::RepaintState>()) {
  st_->wake = std::move(wake);
}

RepaintQueue::~RepaintQueue() { close(); }

RepaintHandle RepaintQueue::handle() const { return RepaintHandle(st_); }

bool RepaintQueue::take_due(Clock::time_point now) {
  std::lock_guard lk(st_->m);
  bool due = st_->immediate || (st_->deadline && *st_->deadline <= now);
  if (due) {
    // A due frame also drops a deadline still ahead, so a later frame has to be requested again.
    st_->immediate = false;
    st_->deadline.reset();
  }
  return due;
}

std::optional<Clock::duration> RepaintQueue::sleep_for(Clock::time_point now) const {
  std::lock_guard lk(st_->m);
  if (st_->immediate) return Clock::duration::zero();
  if (!st_->deadline) return std::nullopt;
  return std::max(*st_->deadline - now, Clock::duration::zero());
}

// Once this returns no wake can be running or start, since wakes hold the same mutex.
void RepaintQueue::close() {
  std::lock_guard lk(st_->m);
  st_->closed = true;
  st_->wake = nullptr;
}

}  // namespace kavri::window
