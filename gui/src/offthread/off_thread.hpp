// The one way the window works off the GUI thread. A job (any callable; it may block on the
// disk, the network or D-Bus, a file dialog included) runs on the runtime's blocking pool; its
// result comes back through one channel and is handed to the job's completion on the GUI
// thread when the frame drains that channel, which never blocks. Every finished job asks the
// window for a repaint, so the frame that shows its result follows at once.
//
// Jobs that replace one file go through a lane: a lane runs one job at a time, and a job that
// starts when a later one of its lane has already been submitted is skipped (that one brings
// the newer content), so an older content never lands over a newer one however the pool
// orders them, and a burst of writes costs one.
//
// Jobs that change a file from what they read of it (add one entry, remove another) go through
// an ordered lane instead: each runs, one at a time, in the order submitted, so neither change
// is lost to the other.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <kavri/runtime/channel.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/window/repaint.hpp>

namespace kavri::gui {

// What a finished job leaves for the GUI thread.
using Completion = std::move_only_function<void()>;

// Jobs that must not overtake each other (one file's writes): see the file comment.
class WorkLane {
 public:
  WorkLane() = default;
  WorkLane(const WorkLane&) = delete;
  WorkLane& operator=(const WorkLane&) = delete;

 private:
  friend class OffThread;
  std::mutex run_;                        // held while one of the lane's jobs runs
  std::atomic<std::uint64_t> issued_{0};  // submitted jobs, counted by the GUI thread
};

// Jobs that each must run, one at a time and in the order submitted: see the file comment.
class OrderedLane {
 public:
  OrderedLane() = default;
  OrderedLane(const OrderedLane&) = delete;
  OrderedLane& operator=(const OrderedLane&) = delete;

 private:
  friend class OffThread;
  struct Step {
    std::move_only_function<void()> run;
    bool done = false;  // under run_
    std::exception_ptr failed;
  };
  std::shared_ptr<Step> enqueue(std::move_only_function<void()> run);
  // Runs the queued steps, oldest first, until `until` has run (every queued one when null).
  // Whichever pool thread comes first runs the older steps too, so the order holds however
  // the pool orders the jobs.
  void run_through(const Step* until);

  std::mutex run_;    // held while steps run
  std::mutex queue_m_;
  std::deque<std::shared_ptr<Step>> queue_;  // under queue_m_
};

class OffThread {
 public:
  // Jobs go to the executor's runtime; a finished job asks `repaint` for a frame.
  OffThread(runtime::Executor executor, window::RepaintHandle repaint);
  ~OffThread();
  OffThread(const OffThread&) = delete;
  OffThread& operator=(const OffThread&) = delete;

  // Runs job() off the GUI thread, then done(result) on the GUI thread at a drain. A job that
  // throws is logged and its completion dropped.
  template <class Job, class Done>
  void run(Job job, Done done) {
    submit(erase(std::move(job), std::move(done)));
  }
  // A job whose result nobody waits for.
  template <class Job>
  void run(Job job) {
    run(std::move(job), [](auto&&...) {});
  }
  // As run, in a lane: done(result) gets std::nullopt when the job was skipped because a job
  // of its lane was submitted after it.
  template <class Job, class Done>
  void run_in_lane(const std::shared_ptr<WorkLane>& lane, Job job, Done done) {
    using R = std::invoke_result_t<Job&>;
    static_assert(!std::is_void_v<R>, "a lane job returns its outcome");
    const std::uint64_t number = ++lane->issued_;
    auto guarded = [lane, number, job = std::move(job)]() mutable -> std::optional<R> {
      std::lock_guard lk(lane->run_);
      if (number < lane->issued_.load()) return std::nullopt;
      return std::optional<R>(job());
    };
    run(std::move(guarded), std::move(done));
  }

  // As run, in an ordered lane: the job runs after every job submitted to the lane before it,
  // and before any submitted after it. The completions may come back in another order.
  template <class Job, class Done>
  void run_in_order(const std::shared_ptr<OrderedLane>& lane, Job job, Done done) {
    using R = std::invoke_result_t<Job&>;
    static_assert(!std::is_void_v<R>, "an ordered job returns its outcome");
    auto result = std::make_shared<std::optional<R>>();
    auto step = lane->enqueue([result, job = std::move(job)]() mutable { result->emplace(job()); });
    run(
        [lane, step, result]() -> R {
          lane->run_through(step.get());
          if (step->failed) std::rethrow_exception(step->failed);
          return std::move(**result);
        },
        std::move(done));
  }
  // Runs, on the calling thread, every job of the lane that has not run yet, in order, after
  // the one running if any. For the exit: their completions are never handed over.
  static void finish_in_order_here(OrderedLane& lane) { lane.run_through(nullptr); }

  // A lane job run on the calling thread, after the lane's running job if any; the lane's
  // queued jobs, older than this one, are then skipped. For the exit's last write.
  template <class Job>
  static auto run_in_lane_here(WorkLane& lane, Job job) -> std::invoke_result_t<Job&> {
    ++lane.issued_;
    std::lock_guard lk(lane.run_);
    return job();
  }

  // Runs the completions of the jobs that finished since the last drain, in the order they
  // finished, on the calling (GUI) thread; returns how many ran. Never blocks.
  std::size_t drain();
  // Jobs submitted whose completion has not been queued yet.
  std::size_t in_flight() const { return in_flight_->load(); }

  // Set once the program is closing (stop(), or this object going): a job that may wait long
  // (a file dialog the user leaves open) watches it and gives up, so the runtime, which waits
  // for its blocking jobs when it goes, is not held.
  std::shared_ptr<const std::atomic<bool>> stopping() const { return stopping_; }
  void stop() { stopping_->store(true); }

 private:
  using Erased = std::function<Completion()>;

  template <class Job, class Done>
  static Erased erase(Job job, Done done) {
    // Held by a shared pointer: the pool's job must be copyable, the callables need not be.
    struct Parts {
      Job job;
      Done done;
    };
    auto parts = std::make_shared<Parts>(Parts{std::move(job), std::move(done)});
    return [parts]() -> Completion {
      using R = std::invoke_result_t<Job&>;
      if constexpr (std::is_void_v<R>) {
        parts->job();
        return [parts]() mutable {
          if constexpr (std::is_invocable_v<Done&>) parts->done();
        };
      } else {
        auto result = std::make_shared<R>(parts->job());
        return [parts, result]() mutable { parts->done(std::move(*result)); };
      }
    };
  }

  OffThread(runtime::Executor executor, window::RepaintHandle repaint,
            std::pair<runtime::Sender<Completion>, runtime::Receiver<Completion>> channel);
  void submit(Erased work);

  runtime::Executor executor_;
  window::RepaintHandle repaint_;
  runtime::Sender<Completion> tx_;
  runtime::Receiver<Completion> rx_;
  std::shared_ptr<std::atomic<std::size_t>> in_flight_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace kavri::gui
