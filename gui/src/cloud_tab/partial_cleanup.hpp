// The clean-up after a cancelled download: the staging path and its ".partial" sibling removed
// in up to ten attempts, 200 ms apart, on a task that runs on its own and reports nothing.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include <kavri/runtime/runtime.hpp>
#include <kavri/runtime/task_clock.hpp>

namespace kavri::gui {

inline constexpr int kCleanupAttempts = 10;
inline constexpr std::chrono::milliseconds kCleanupPause{200};

// Yields once, then calls `attempt` (run on the blocking pool) until it says everything is gone,
// at most kCleanupAttempts times, sleeping kCleanupPause on `clock` before every later attempt.
// An attempt that throws counts as done. Returns the number of attempts made.
runtime::Task<int> retry_cleanup(std::function<bool()> attempt, runtime::TaskClockPtr clock);

// retry_cleanup with one removal of the staging path and its ".partial" sibling per attempt,
// links never followed.
runtime::Task<void> partial_cleanup_task(std::filesystem::path staging,
                                         runtime::TaskClockPtr clock = runtime::machine_clock());

// Starts partial_cleanup_task on `ex` and lets it run on its own.
void spawn_partial_cleanup(const runtime::Executor& ex, std::filesystem::path staging);

}  // namespace kavri::gui
