// Repaint requests: any thread may ask the window for a frame now or after a delay. The
// window loop sleeps until input arrives or the nearest requested deadline passes, so an
// idle window draws nothing. A drawn frame satisfies every request made before it; the
// frame asks again when it still needs to.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace kavri::window {

using Clock = std::chrono::steady_clock;

namespace detail {
struct RepaintState;
}

// A cloneable handle to the window's repaint requests, safe to use from any thread and
// after the window closed (requests then do nothing). A default-made handle does nothing.
class RepaintHandle {
 public:
  RepaintHandle() = default;
  void request_repaint() const;
  void request_repaint_after(Clock::duration delay) const;
  bool valid() const { return static_cast<bool>(st_); }

 private:
  friend class RepaintQueue;
  explicit RepaintHandle(std::shared_ptr<detail::RepaintState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::RepaintState> st_;
};

// The loop's side: collects requests and tells the loop how long it may sleep.
class RepaintQueue {
 public:
  // `wake` interrupts the loop's sleep (posts an event); it is called only from threads
  // other than the one that made the queue, and never after close().
  explicit RepaintQueue(std::function<void()> wake = {});
  ~RepaintQueue();
  RepaintQueue(const RepaintQueue&) = delete;
  RepaintQueue& operator=(const RepaintQueue&) = delete;

  RepaintHandle handle() const;
  // True when a frame is due at `now`; a due frame clears every pending request.
  bool take_due(Clock::time_point now);
  // How long the loop may sleep from `now`: none means until input.
  std::optional<Clock::duration> sleep_for(Clock::time_point now) const;
  // After close, requests are dropped and `wake` is never called again.
  void close();

 private:
  std::shared_ptr<detail::RepaintState> st_;
};

}  // namespace kavri::window
