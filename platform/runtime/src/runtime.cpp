#include "kavri/runtime/runtime.hpp"

#include "kavri/runtime/log.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kavri::runtime {
namespace {
std::atomic<bool> g_left_behind{false};
}  // namespace
namespace detail {

std::uint64_t TaskRegistry::add(std::weak_ptr<TaskControl> t) {
  std::lock_guard lk(m_);
  std::uint64_t key = ++next_;
  tasks_.emplace(key, std::move(t));
  return key;
}

void TaskRegistry::remove(std::uint64_t key) {
  std::lock_guard lk(m_);
  tasks_.erase(key);
  if (tasks_.empty()) cv_.notify_all();
}

void TaskRegistry::abort_all() {
  std::vector<std::shared_ptr<TaskControl>> live;
  {
    std::lock_guard lk(m_);
    for (auto& [k, w] : tasks_) {
      if (auto t = w.lock()) live.push_back(std::move(t));
    }
  }
  for (auto& t : live) t->abort();
}

void TaskRegistry::orphan_all() {
  std::vector<std::shared_ptr<TaskControl>> live;
  {
    std::lock_guard lk(m_);
    for (auto& [k, w] : tasks_) {
      if (auto t = w.lock()) live.push_back(std::move(t));
    }
    tasks_.clear();
  }
  for (auto& t : live) t->finish_orphaned();
}

bool TaskRegistry::wait_idle(Duration limit) {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, limit, [this] { return tasks_.empty(); });
}

std::size_t TaskRegistry::live() const {
  std::lock_guard lk(m_);
  return tasks_.size();
}

Error error_from_exception(std::exception_ptr e, bool aborted) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    if (aborted || se.code() == asio::error::operation_aborted) return Error(ErrorKind::kAborted, kTaskAborted);
    return Error(fmt::format("task failed: {}", se.what()));
  } catch (const std::exception& ex) {
    if (aborted) return Error(ErrorKind::kAborted, kTaskAborted);
    return Error(fmt::format("task failed: {}", ex.what()));
  } catch (...) {
    if (aborted) return Error(ErrorKind::kAborted, kTaskAborted);
    return Error("task failed: unknown exception");
  }
}

asio::io_context& context_of(const Executor& ex) {
  return static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
}

}  // namespace detail

namespace {
unsigned default_threads(unsigned asked, unsigned floor) {
  if (asked) return asked;
  return std::max(floor, std::thread::hardware_concurrency());
}
}  // namespace

namespace {

// The process's one allocator policy (no program sets its own). Chunk buffers (4 MiB, a
// little more compressed) are allocated and freed all through a transfer. Left to its
// defaults the allocator maps each one fresh and hands it back on free, so every chunk pays
// page faults on first touch; served from the heap and kept there, the same pages are used
// again. Larger buffers (storage parts of 5 MiB and more) get mappings of their own that go
// back when freed: kept in the heap, each thread's arena held the most it had ever held at its
// top, which malloc_trim never gives back there, and a window that once uploaded kept its
// parts for good.
inline constexpr int kHeapBufferMax = 4608 << 10;
void keep_chunk_buffers_mapped() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, kHeapBufferMax);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
  });
}

// A folder's catalog holds each of its files open from the moment it is read until the session
// ends (so the bytes hashed are the bytes sent), and a catalog takes up to 4,096 files: under
// the 1,024 descriptors a desktop session gives by default, a folder of a thousand files failed
// with "Too many open files". The soft limit goes up to what the hard limit allows.
void raise_open_file_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return;
  const rlim_t want = lim.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : lim.rlim_max;
  if (want <= lim.rlim_cur) return;
  lim.rlim_cur = want;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) log("runtime", "the open-file limit stays at {}: {}", lim.rlim_cur, std::strerror(errno));
}

}  // namespace

Runtime::Runtime(unsigned threads, unsigned blocking_threads)
    : core_(std::make_unique<Core>(static_cast<int>(default_threads(threads, 2)), default_threads(blocking_threads, 4))),
      ioc_(core_->ioc),
      blocking_(core_->blocking),
      work_(ioc_.get_executor()) {
  keep_chunk_buffers_mapped();
  raise_open_file_limit();
  asio::use_service<detail::TaskRegistry>(ioc_).blocking = &blocking_;
  unsigned n = default_threads(threads, 2);
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    threads_.emplace_back([this] { ioc_.run(); });
  }
}

Runtime::~Runtime() {
  auto& reg = asio::use_service<detail::TaskRegistry>(ioc_);
  // Cancel every task; give them a moment to unwind through their destructors, then
  // stop the scheduler. Frames of tasks that did not end are destroyed with the context.
  reg.abort_all();
  reg.wait_idle(std::chrono::seconds(2));
  work_.reset();
  ioc_.stop();
  // The joins run on a thread of their own, so that one stuck thread cannot hold the caller.
  struct Ending {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto ending = std::make_shared<Ending>();
  std::thread joiner([core = core_.get(), ending, threads = std::move(threads_), &reg]() mutable {
    for (auto& t : threads) t.join();
    reg.orphan_all();
    core->blocking.stop();
    core->blocking.join();
    std::lock_guard lk(ending->m);
    ending->done = true;
    ending->cv.notify_all();
  });
  bool done = false;
  {
    std::unique_lock lk(ending->m);
    done = ending->cv.wait_for(lk, kShutdownBound, [&] { return ending->done; });
  }
  if (done) {
    joiner.join();
    return;
  }
  // Left behind with the context and the pool they run in, which therefore stay.
  g_left_behind.store(true);
  log_warn("runtime", "a step still runs {} s after the runtime was stopped; leaving it behind",
           kShutdownBound.count());
  joiner.detach();
  (void)core_.release();
}

bool threads_left_behind() { return g_left_behind.load(); }

std::size_t Runtime::live_tasks() const {
  return asio::use_service<detail::TaskRegistry>(const_cast<asio::io_context&>(ioc_)).live();
}

Task<void> sleep(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

Task<void> Interval::tick() {
  timer_.expires_at(next_);
  co_await timer_.async_wait(asio::use_awaitable);
  next_ += period_;
  auto now = Clock::now();
  if (next_ < now) next_ = now + period_;  // skip missed ticks instead of bursting
}

}  // namespace kavri::runtime
