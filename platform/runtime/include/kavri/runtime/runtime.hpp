// The asynchronous runtime: a multi-threaded scheduler of coroutine tasks on Boost.Asio,
// a separate pool for blocking and CPU-heavy steps, task handles that abort and can be
// awaited, timers and deadlines. Dropping the runtime cancels every task at its next
// suspension point.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "kavri/runtime/result.hpp"
#include "kavri/runtime/waiters.hpp"

namespace kavri::runtime {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// The text of an aborted task's error (its kind is ErrorKind::kAborted: decide by that).
inline constexpr const char* kTaskAborted = "task aborted";

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class U>
struct IsResult<std::expected<U, Error>> : std::true_type {};

// What awaiting a task yields: its own Result when it returns one, else Result<T>.
template <class T>
using JoinResult = std::conditional_t<IsResult<T>::value, T, Result<T>>;

class TaskRegistry;

// The part of a task's state that the registry can reach without knowing T.
struct TaskControl {
  explicit TaskControl(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
  std::mutex control_m;
  // Dropped once the task ends, so handles that outlive the runtime hold nothing of it.
  std::optional<asio::strand<asio::io_context::executor_type>> strand;
  asio::cancellation_signal signal;  // touched only on `strand`
  std::atomic<bool> finished{false};
  std::atomic<bool> aborted{false};

  void abort() {
    aborted.store(true);
    std::optional<asio::strand<asio::io_context::executor_type>> s;
    {
      std::lock_guard lk(control_m);
      if (finished.load()) return;
      s = strand;
    }
    if (!s) return;
    asio::dispatch(*s, [this, keep = keep_alive()] {
      (void)keep;
      if (!finished.load()) signal.emit(asio::cancellation_type::terminal);
    });
  }
  void release_strand() {
    std::lock_guard lk(control_m);
    strand.reset();
  }
  virtual std::shared_ptr<TaskControl> keep_alive() = 0;
  // Ends a task whose frame the runtime destroys without resuming it.
  virtual void finish_orphaned() = 0;
  virtual ~TaskControl() = default;
};

// Tracks live tasks of one io_context so dropping the runtime can cancel them all.
class TaskRegistry : public asio::execution_context::service {
 public:
  using key_type = TaskRegistry;
  static inline asio::execution_context::id id;
  explicit TaskRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  std::uint64_t add(std::weak_ptr<TaskControl> t);
  void remove(std::uint64_t key);
  void abort_all();
  // After the scheduler stopped: ends every task still registered as aborted.
  void orphan_all();
  // Waits until no task is registered or `limit` passes; true when all ended.
  bool wait_idle(Duration limit);
  std::size_t live() const;

  // The pool for blocking work that belongs to this context.
  asio::thread_pool* blocking = nullptr;

 private:
  void shutdown() override {}
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::unordered_map<std::uint64_t, std::weak_ptr<TaskControl>> tasks_;
  std::uint64_t next_ = 0;
};

template <class T>
struct TaskState final : TaskControl, std::enable_shared_from_this<TaskState<T>> {
  using Out = JoinResult<T>;
  explicit TaskState(asio::strand<asio::io_context::executor_type> s) : TaskControl(std::move(s)), waiters(m) {}
  std::shared_ptr<TaskControl> keep_alive() override { return this->shared_from_this(); }

  std::mutex m;
  Waiters waiters;
  std::optional<Out> out;
  bool taken = false;

  void finish(Out value) {
    {
      std::lock_guard lk(m);
      if (out) return;
      out.emplace(std::move(value));
      finished.store(true);
      waiters.notify_all_locked();
    }
    release_strand();
  }
  // Only after the scheduler threads stopped, so the signal is touched by one thread.
  void finish_orphaned() override {
    signal.slot().clear();
    finish(Out(std::unexpected(Error(ErrorKind::kAborted, kTaskAborted))));
  }
};

Error error_from_exception(std::exception_ptr e, bool aborted);
asio::io_context& context_of(const Executor& ex);

}  // namespace detail

// A handle to a spawned task: abort it, ask whether it ended, or await its result.
// Dropping the handle leaves the task running (detached).
template <class T>
class JoinHandle {
 public:
  using Out = detail::JoinResult<T>;
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  // Cancels the task at its next suspension point; awaiting it then yields "task aborted"
  // (ErrorKind::kAborted).
  void abort() const {
    if (st_) st_->abort();
  }
  bool is_finished() const { return st_ && st_->finished.load(); }
  bool valid() const { return static_cast<bool>(st_); }

  // Awaits the task's end. Awaiting is itself cancellable.
  Task<Out> join() const {
    auto st = st_;
    auto ready = [st] { return st->out.has_value(); };
    co_await st->waiters.async_wait(ready, asio::use_awaitable);
    std::lock_guard lk(st->m);
    co_return take_locked(*st);
  }

  // The result when the task has ended, without waiting (for the GUI thread).
  std::optional<Out> try_result() const {
    if (!st_) return std::nullopt;
    std::lock_guard lk(st_->m);
    if (!st_->out) return std::nullopt;
    return take_locked(*st_);
  }

  // Blocks the calling thread until the task ends. Never call from a runtime thread.
  Out wait() const {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    while (true) {
      {
        std::lock_guard lk(st_->m);
        if (st_->out) return take_locked(*st_);
      }
      // Poll with a short sleep: waits are rare (tests, shut-down) and this keeps the
      // waiter machinery free of thread-blocking paths.
      std::unique_lock lk(m);
      cv.wait_for(lk, std::chrono::milliseconds(2), [&] { return done; });
    }
  }

 private:
  // A copyable result can be read by every waiter; a move-only one (a connection, a stream
  // pair) goes to the first, and later readers see "task result already taken".
  static Out take_locked(detail::TaskState<T>& st) {
    if constexpr (std::is_copy_constructible_v<Out>) {
      return *st.out;
    } else {
      if (st.taken) return Out(std::unexpected(Error("task result already taken")));
      st.taken = true;
      return std::move(*st.out);
    }
  }
  std::shared_ptr<detail::TaskState<T>> st_;
};

using Strand = asio::strand<asio::io_context::executor_type>;

// Spawns `task` on `strand`, which other tasks may share: tasks of one strand never run at
// the same time, and one resumed by another of its strand runs after it on the same thread.
// Otherwise as spawn below.
template <class T>
JoinHandle<T> spawn_on(Strand strand_of_task, Task<T> task) {
  auto& ctx = static_cast<asio::io_context&>(strand_of_task.context());
  auto st = std::make_shared<detail::TaskState<T>>(std::move(strand_of_task));
  auto& reg = asio::use_service<detail::TaskRegistry>(ctx);
  std::uint64_t key = reg.add(st);
  auto strand = *st->strand;
  auto on_done = [st, &reg, key](std::exception_ptr e, auto&&... value) {
    using Out = detail::JoinResult<T>;
    // Runs on the task's strand: the signal's handler holds the strand, drop it now.
    st->signal.slot().clear();
    if (e) {
      st->finish(Out(std::unexpected(detail::error_from_exception(e, st->aborted.load()))));
    } else if constexpr (std::is_void_v<T>) {
      st->finish(Out{});
    } else {
      st->finish(Out(std::move(value)...));
    }
    reg.remove(key);
  };
  asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(st->signal.slot(), std::move(on_done)));
  return JoinHandle<T>(st);
}

// Spawns `task` on its own strand of the executor's context. The task's exceptions
// become errors; an aborted task yields "task aborted" of kind aborted.
template <class T>
JoinHandle<T> spawn(const Executor& ex, Task<T> task) {
  return spawn_on(asio::make_strand(detail::context_of(ex)), std::move(task));
}

// The runtime: `threads` scheduler threads (default: hardware threads, at least 2) and
// `blocking_threads` threads for blocking steps (default: hardware threads, at least 4).
//
// Dropping it cancels every task and waits for its threads, but not for ever: a thread held by
// a step that does not return (a blocking call that never comes back) is left behind after
// kShutdownBound, with everything it may still touch, so the program can end anyway.
class Runtime {
 public:
  static constexpr std::chrono::seconds kShutdownBound{5};

  explicit Runtime(unsigned threads = 0, unsigned blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return ioc_.get_executor(); }
  asio::io_context& context() { return ioc_; }

  template <class T>
  JoinHandle<T> spawn(Task<T> task) {
    return runtime::spawn(executor(), std::move(task));
  }

  // Number of tasks that have not ended.
  std::size_t live_tasks() const;

 private:
  struct Core {
    Core(int threads, std::size_t blocking_threads) : ioc(threads), blocking(blocking_threads) {}
    asio::io_context ioc;
    asio::thread_pool blocking;
  };
  std::unique_ptr<Core> core_;
  asio::io_context& ioc_;
  asio::thread_pool& blocking_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Whether a dropped runtime left a thread behind (see Runtime): the process should then end
// with _exit once its own state is saved, since that thread may wake inside what exit()
// destroys.
bool threads_left_behind();

// Runs `f` on the blocking pool of the current task's runtime and resumes the task with
// its result. Exceptions thrown by `f` propagate to the awaiting task.
template <class F>
auto spawn_blocking(F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto ex = co_await asio::this_coro::executor;
  auto& reg = asio::use_service<detail::TaskRegistry>(detail::context_of(ex));
  // Named, not a temporary inside the co_await: g++ 12 destroys closure temporaries there twice.
  auto job = [f = std::move(f)]() mutable -> asio::awaitable<R, asio::thread_pool::executor_type> { co_return f(); };
  // The blocking job cannot be interrupted: an abort of the caller must not reach the pool's
  // coroutine (it would end the process there). The job runs to its end; the caller stops at
  // its next suspension point and the result is dropped.
  co_return co_await asio::co_spawn(reg.blocking->get_executor(), std::move(job),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// Suspends the current task for `d`.
Task<void> sleep(Duration d);

// Runs `inner` with a deadline. On time-out the inner work is cancelled at its next
// suspension point and the result is the error "timed out after {ms} ms", of kind kTimedOut.
template <class T>
Task<Result<T>> with_deadline(Duration d, Task<Result<T>> inner) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (std::move(inner) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return fail(ErrorKind::kTimedOut, "timed out after {} ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A repeating timer: the first tick completes after one period.
class Interval {
 public:
  Interval(const Executor& ex, Duration period) : timer_(ex), period_(period), next_(Clock::now() + period) {}
  Task<void> tick();

 private:
  asio::steady_timer timer_;
  Duration period_;
  Clock::time_point next_;
};

}  // namespace kavri::runtime
