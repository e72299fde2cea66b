/*
 * Works through a paste job from the front of its list, one item at a time, and turns what the run
 * came to into page state. The job travels by value: run_paste shrinks it and hands it back inside
 * the outcome, paste_task posts that outcome on the channel, and apply_paste_result keeps or
 * reports it. A job returned after a conflict or a failure still has the unfinished item at its
 * front.
 */
#include "cloud_tab/paste_task.hpp"

#include <utility>

#include <kavri/cloud/error.hpp>
#include <kavri/cloud/ops.hpp>

#include "cloud_tab/paste_rules.hpp"

namespace kavri::gui {

namespace {

PasteOutcome outcome_of(PasteJob&& job, bool conflict, bool stopped, std::optional<std::string> error = std::nullopt) {
  PasteOutcome o;
  o.job = std::move(job);
  o.conflict = conflict;
  o.stopped = stopped;
  o.error = std::move(error);
  return o;
}

}  // namespace

runtime::Task<PasteOutcome> run_paste(CloudClient client, PasteJob job, std::shared_ptr<CloudProgress> progress,
                                      std::shared_ptr<std::atomic<bool>> stop) {
  // The target a conflict was met at is used once, for the first item, as is the overwrite.
  std::optional<std::string> preset = std::exchange(job.conflict_target, std::nullopt);
  bool overwrite = std::exchange(job.overwrite_first, false);
  while (true) {
    if (job.items.empty()) co_return outcome_of(std::move(job), false, false);
    // Tested after the empty list, so a stop that arrives during the last item still counts as
    // finished. A call already under way is not interrupted.
    if (stop && stop->load()) co_return outcome_of(std::move(job), false, true);

    const CloudItem item = job.items.front();
    // A skipped item makes no call but still reaches the bookkeeping below, so it counts in done
    // and not in succeeded.
    if (!paste_skips(item, job.dest, job.is_move)) {
      const bool same = paste_same_folder(item, job.dest);
      std::string to = paste_target(item, job.dest, job.is_move, preset);
      preset.reset();
      const std::string op = job.is_move ? "move" : "copy";
      std::uint32_t counter = 1;
      // Tries the same item again for as long as the failure step is NextName. The counter starts
      // at 1, so the first retry asks for copy name 2, the next for 3.
      while (true) {
        auto call = cloud::move_or_copy(client, op, item.path, to, item.is_dir, overwrite);
        auto r = co_await std::move(call);
        if (r) {
          job.succeeded += 1;
          if (job.is_move) job.moved.push_back(item);
          break;
        }
        const auto step =
            paste_failure_step(cloud::cloud_error_http_status(r.error()), overwrite, same, job.is_move, counter);
        if (step == PasteFailureStep::NextName) {
          counter += 1;
          to = own_folder_copy_target(item, job.dest, counter);
          continue;
        }
        if (step == PasteFailureStep::Conflict) {
          // The item stays in the list uncounted, and the target that was met is kept for a later
          // run of the same job.
          job.conflict_target = std::move(to);
          job.overwrite_first = false;
          co_return outcome_of(std::move(job), true, false);
        }
        co_return outcome_of(std::move(job), false, false, cloud::cloud_error_fmt(r.error()));
      }
    }

    overwrite = false;
    // Erased only once handled, in step with done, so done plus the items left stays constant
    // through the run.
    job.items.erase(job.items.begin());
    job.done += 1;
    if (progress) progress->set(job.done, job.total);
  }
}

runtime::Task<void> paste_task(CloudSender tx, CloudClient client, PasteJob job,
                               std::shared_ptr<CloudProgress> progress, std::shared_ptr<std::atomic<bool>> stop,
                               std::uint64_t transfer_id) {
  auto run = run_paste(std::move(client), std::move(job), std::move(progress), std::move(stop));
  PasteOutcome outcome = co_await std::move(run);
  post_cloud(tx, cmsg::PasteDone{.outcome = std::move(outcome), .transfer_id = transfer_id});
}

void apply_paste_result(CloudTab& tab, PasteOutcome outcome, const runtime::Executor& ex, std::string_view url) {
  PasteJob& job = outcome.job;
  if (outcome.conflict) {
    tab.paste_conflict = std::move(job);
    tab.paste_conflict_shown = false;
    return;
  }
  if (outcome.error) {
    tab.error = paste_failed_text(*outcome.error, job.done, job.total);
    drop_moved_from_clipboard(tab.clipboard, tab.clipboard_cut, job.moved);
  } else {
    tab.error.reset();
    tab.notice = paste_finished_notice(job, outcome.stopped);
    if (job.clear_clipboard) {
      tab.clipboard.clear();
      tab.clipboard_cut = false;
    } else {
      drop_moved_from_clipboard(tab.clipboard, tab.clipboard_cut, job.moved);
    }
  }
  // Refreshed after a failure too, because items handled before it may already have changed the
  // folder.
  spawn_cloud_listing(tab, ex, url);
  spawn_status_refresh(tab, ex, url);
}

}  // namespace kavri::gui
