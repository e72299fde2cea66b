/*
 * Connects the page state to paste jobs. set_cloud_clipboard fills the clipboard, new_paste_job
 * wraps items into a job, and spawn_paste starts a task and adds its row to tab.transfers. A
 * conflict parks the job in tab.paste_conflict; each answer takes it out first, then either runs
 * it again or hands a PasteOutcome to apply_paste_result. The picker follows the same take-out
 * pattern, and its new folder reports back through tab.results_tx.
 */
#include "cloud_tab/paste_actions.hpp"

#include <utility>

#include <kavri/cloud/ops.hpp>
#include <kavri/runtime/text.hpp>

#include "cloud_tab/paste_rules.hpp"
#include "cloud_tab/paste_task.hpp"

namespace kavri::gui {

void set_cloud_clipboard(CloudTab& tab, const std::vector<std::size_t>& indices, bool cut) {
  auto items = selected_items(tab.entries, tab.current_path, indices);
  if (items.empty()) return;
  // The text and the count in the notice are read from items before the vector is moved into the
  // tab further down.
  if (tab.set_clipboard_text) tab.set_clipboard_text(clipboard_text(items));
  tab.notice = clipboard_notice(items.size(), cut);
  tab.error.reset();
  tab.clipboard = std::move(items);
  tab.clipboard_cut = cut;
}

PasteJob new_paste_job(std::vector<CloudItem> items, std::string dest, bool is_move, bool clear_clipboard) {
  PasteJob job;
  // Taken before the items are moved away. It stays the size of the whole job while items shrinks,
  // so progress keeps its scale.
  job.total = items.size();
  job.items = std::move(items);
  job.dest = std::move(dest);
  job.is_move = is_move;
  job.clear_clipboard = clear_clipboard;
  return job;
}

void spawn_paste(CloudTab& tab, const CloudEnv& env, PasteJob job) {
  if (job.items.empty()) return;
  CloudClient client = cloud_tab_client(tab, env.url);
  CloudTransfer row;
  row.kind = TransferKind::Paste;
  row.id = tab.next_transfer_id++;
  row.label = paste_row_label(job);
  row.started = env.now;
  // A job resumed after a conflict carries its counters: with 2 of 5 done, the new row starts at 2
  // of 5. Label and progress must be read before the job is moved into the task.
  row.progress->set(job.done, job.total);
  tab.notice.reset();
  tab.error.reset();
  row.task = runtime::spawn(env.ex, paste_task(tab.results_tx, std::move(client), std::move(job), row.progress,
                                               row.stop, row.id));
  tab.transfers.push_back(std::move(row));
}

void conflict_replace(CloudTab& tab, const CloudEnv& env) {
  // Emptying the page state first means a second answer to the same question finds no job and does
  // nothing.
  auto job = std::exchange(tab.paste_conflict, std::nullopt);
  if (!job) return;
  paste_conflict_replace(*job);
  spawn_paste(tab, env, std::move(*job));
}

void conflict_skip(CloudTab& tab, const CloudEnv& env) {
  auto job = std::exchange(tab.paste_conflict, std::nullopt);
  if (!job) return;
  paste_conflict_skip(*job);
  // spawn_paste ignores a job without items, so when the skipped item was the last one the outcome
  // is applied directly; otherwise the job would vanish without a result.
  if (!job->items.empty()) return spawn_paste(tab, env, std::move(*job));
  PasteOutcome o;
  o.job = std::move(*job);
  apply_paste_result(tab, std::move(o), env.ex, env.url);
}

void conflict_cancel(CloudTab& tab, const CloudEnv& env) {
  auto job = std::exchange(tab.paste_conflict, std::nullopt);
  if (!job) return;
  PasteOutcome o;
  o.job = std::move(*job);
  o.stopped = true;
  apply_paste_result(tab, std::move(o), env.ex, env.url);
}

void picker_confirm(CloudTab& tab, const CloudEnv& env) {
  // The picker is taken out before the checks, so it closes even when no job starts.
  auto p = std::exchange(tab.picker, std::nullopt);
  if (!p || p->creating || !can_drop_into(p->items, p->target, p->is_move)) return;
  spawn_paste(tab, env, new_paste_job(std::move(p->items), std::move(p->target), p->is_move, false));
}

runtime::Task<void> picker_new_folder_task(CloudSender tx, CloudClient client, std::string path, std::string parent,
                                           std::string name) {
  // The parameters are held by value because the coroutine outlives the call that spawned it;
  // parent and name are still needed after this await.
  auto r = co_await cloud::make_folder(client, path);
  cmsg::PickerFolderCreated m{std::move(parent), std::move(name), std::nullopt};
  if (!r) m.error = r.error().text();
  post_cloud(tx, std::move(m));
}

void spawn_picker_new_folder(CloudTab& tab, const CloudEnv& env) {
  if (!tab.picker) return;
  auto& p = *tab.picker;
  const std::string name(runtime::trim_unicode_space(p.new_folder_name.value_or("")));
  if (name.empty() || name.find('/') != std::string::npos || p.creating) return;
  // Set before the task starts, so a second request is turned away above and picker_confirm starts
  // no job while the folder is being made.
  p.creating = true;
  p.error.reset();
  CloudClient client = cloud_tab_client(tab, env.url);
  std::string path = join_cloud_path(p.target, name);
  runtime::spawn(env.ex, picker_new_folder_task(tab.results_tx, std::move(client), std::move(path), p.target, name));
}

}  // namespace kavri::gui
