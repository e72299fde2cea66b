// The storage page's off-thread work in tests: the window's off-thread jobs on the test's
// runtime, handed over and applied as the window's frame does it; and a step of the
// integrations file held at a point the test controls.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <kavri/runtime/runtime.hpp>

#include "kavri/window/repaint.hpp"
#include "offthread/off_thread.hpp"
#include "s3_tab/profiles_work.hpp"
#include "s3_tab/s3_apply.hpp"

namespace kavri::gui::s3test {

struct PageWork {
  explicit PageWork(runtime::Runtime& rt) : ex(rt.executor()), work(rt.executor(), repaints.handle()) {}

  // Finished jobs handed over and the page's events applied, as in a frame, until `done`
  // holds; false when it did not within the hang guard.
  bool until(S3TabState& st, const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      work.drain();
      drain_events(st, ex);
      if (done()) return true;
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The page's integrations read, as the window reads them for a new page state.
  bool read(S3TabState& st) {
    start_profiles_read(st, work);
    return until(st, [&] { return !st.profiles_loading; });
  }

  runtime::Executor ex;
  window::RepaintQueue repaints;
  OffThread work;
};

// A step of the file held until the test lets it go: the first call is held, later ones pass.
struct Hold {
  std::promise<void> entered_, release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::future<void> entered = entered_.get_future();
  std::atomic<bool> first{true};
  std::atomic<int> calls{0};

  // True for the held call; it goes on when let go, or once `until` is set.
  bool step(std::shared_ptr<const std::atomic<bool>> until = nullptr) {
    ++calls;
    if (!first.exchange(false)) return false;
    entered_.set_value();
    while (released_.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
      if (until && until->load()) break;
    return true;
  }
  void let_go() {
    try {
      release_.set_value();
    } catch (const std::future_error&) {
    }
  }
  bool is_entered() { return entered.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};
// Lets the step go at the end of the test body whatever happened, so the App's end, which
// waits for its blocking work, is never held by it.
struct LetGo {
  std::shared_ptr<Hold> hold;
  ~LetGo() { hold->let_go(); }
};

}  // namespace kavri::gui::s3test
