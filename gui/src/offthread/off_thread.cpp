/*
 * Jobs start at submit, run on the runtime's blocking pool inside carry, and leave a completion in
 * a channel that drain empties on the calling thread. A job that throws leaves no completion, only
 * a log line. Ordered lanes keep their own queue, and whichever thread enters run_through first
 * runs the older steps for the others.
 */
#include "offthread/off_thread.hpp"

#include <exception>

#include <kavri/runtime/log.hpp>

namespace kavri::gui {

namespace {

runtime::Task<void> carry(std::function<Completion()> work, runtime::Sender<Completion> tx,
                          window::RepaintHandle repaint, std::shared_ptr<std::atomic<std::size_t>> in_flight) {
  auto guarded = [work = std::move(work)]() -> Completion {
    try {
      return work();
    } catch (const std::exception& e) {
      runtime::log("gui", "background job failed: {}", e.what());
    } catch (...) {
      runtime::log("gui", "background job failed");
    }
    return {};
  };
  Completion done;
  try {
    done = co_await runtime::spawn_blocking(std::move(guarded));
  } catch (...) {
    // The runtime is going down: nothing comes back.
  }
  // The completion is queued before the count drops, so whoever reads in_flight as 0 finds every
  // delivered result already in the channel. The repaint comes last, so the frame it brings can
  // drain it.
  if (done) (void)tx.try_send(std::move(done));
  in_flight->fetch_sub(1);
  repaint.request_repaint();
}

}  // namespace

std::shared_ptr<OrderedLane::Step> OrderedLane::enqueue(std::move_only_function<void()> run) {
  auto step = std::make_shared<Step>();
  step->run = std::move(run);
  std::lock_guard lk(queue_m_);
  queue_.push_back(step);
  return step;
}

void OrderedLane::run_through(const Step* until) {
  std::lock_guard running(run_);
  for (;;) {
    // Another thread may have run this step while we waited for run_; then there is nothing left
    // to do.
    if (until != nullptr && until->done) return;
    std::shared_ptr<Step> next;
    {
      std::lock_guard lk(queue_m_);
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      next->run();
    } catch (...) {
      next->failed = std::current_exception();  // rethrown by its own job, which logs it
    }
    next->run = nullptr;  // what it captured goes now, not with the last job holding the step
    next->done = true;
  }
}

OffThread::OffThread(runtime::Executor executor, window::RepaintHandle repaint)
    : OffThread(std::move(executor), std::move(repaint), runtime::unbounded_channel<Completion>()) {}

OffThread::OffThread(runtime::Executor executor, window::RepaintHandle repaint,
                     std::pair<runtime::Sender<Completion>, runtime::Receiver<Completion>> channel)
    : executor_(std::move(executor)),
      repaint_(std::move(repaint)),
      tx_(std::move(channel.first)),
      rx_(std::move(channel.second)) {}

OffThread::~OffThread() { stop(); }

void OffThread::submit(Erased work) {
  in_flight_->fetch_add(1);
  runtime::spawn(executor_, carry(std::move(work), tx_, repaint_, in_flight_));
}

std::size_t OffThread::drain() {
  std::size_t n = 0;
  // Completions that arrive while this loop runs are also taken in the same drain.
  while (auto done = rx_.try_recv()) {
    ++n;
    if (*done) (*done)();
  }
  return n;
}

}  // namespace kavri::gui
