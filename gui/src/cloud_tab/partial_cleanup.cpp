#include "cloud_tab/partial_cleanup.hpp"

#include <memory>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cloud_tab/download_names.hpp"

namespace kavri::gui {

namespace asio = boost::asio;

runtime::Task<int> retry_cleanup(std::function<bool()> attempt, runtime::TaskClockPtr clock) {
  // Give the aborted download a turn to let go of its files first.
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  // Shared with the blocking step, which runs to its end even when this task is aborted.
  auto shared = std::make_shared<std::function<bool()>>(std::move(attempt));
  for (int n = 1;; ++n) {
    auto once = [shared]() -> bool {
      try {
        return (*shared)();
      } catch (...) {
        return true;  // the check itself failed: nothing more to do
      }
    };
    auto run = runtime::spawn_blocking(std::move(once));
    const bool gone = co_await std::move(run);
    if (gone || n >= kCleanupAttempts) co_return n;
    auto pause = clock->sleep_for(kCleanupPause);
    co_await std::move(pause);
  }
}

runtime::Task<void> partial_cleanup_task(std::filesystem::path staging, runtime::TaskClockPtr clock) {
  auto attempt = [staging = std::move(staging)] { return remove_staging_leftovers(staging); };
  auto run = retry_cleanup(std::move(attempt), std::move(clock));
  (void)co_await std::move(run);
}

void spawn_partial_cleanup(const runtime::Executor& ex, std::filesystem::path staging) {
  (void)runtime::spawn(ex, partial_cleanup_task(std::move(staging)));
}

}  // namespace kavri::gui
