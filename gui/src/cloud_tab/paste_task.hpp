// The run of a paste job: its items moved or copied one by one into the destination folder on
// the asynchronous runtime, copy names tried for a copy into the item's own folder, a conflict
// handed back to the page, the stop flag read between items; and how the page applies what the
// run reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "cloud_tab/cloud_state.hpp"

namespace kavri::gui {

// Carries the job out and returns what it came to: finished (no items left, or `stop` set
// between two items: stopped), failed (a move or copy failed: the error's display text), or a
// conflict (the destination holds the first item: the job with its conflict target). The
// progress cell gets (done, total) after every handled item.
runtime::Task<PasteOutcome> run_paste(CloudClient client, PasteJob job, std::shared_ptr<CloudProgress> progress,
                                      std::shared_ptr<std::atomic<bool>> stop);

// run_paste, then one PasteDone with the outcome and the row's id on `tx`.
runtime::Task<void> paste_task(CloudSender tx, CloudClient client, PasteJob job,
                               std::shared_ptr<CloudProgress> progress, std::shared_ptr<std::atomic<bool>> stop,
                               std::uint64_t transfer_id);

// Applies a run's outcome to the page. Finished: the notice (stopped, moved or copied n, or
// nothing to paste), the clipboard emptied after a Cut or else rid of the moved items, the
// listing and the status refreshed. Failed: the error line with the items done, the moved
// items off the clipboard, the refreshes. Conflict: the job waits in paste_conflict for the
// question (shown afresh); nothing refreshed.
void apply_paste_result(CloudTab& tab, PasteOutcome outcome, const runtime::Executor& ex, std::string_view url);

}  // namespace kavri::gui
