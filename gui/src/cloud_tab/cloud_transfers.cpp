/*
 * Starts uploads and downloads as background tasks, keeps one row for each in tab.transfers, and
 * cancels and cleans up after them. A download takes two trips: prepare_download sends the disk
 * checks to the blocking pool, and apply_download_prepared then either starts the transfer or
 * opens a question, whose answer goes through prepare_download again. Uploads are split against
 * the listed entries first, so callers should ask cloud_upload_refusal before queueing. Tasks and
 * rows share only the progress cell and, for downloads, the staging cell, both held by shared_ptr.
 */
#include "cloud_tab/cloud_transfers.hpp"

#include <algorithm>
#include <map>
#include <system_error>
#include <utility>

#include "cloud_tab/download_names.hpp"
#include "cloud_tab/partial_cleanup.hpp"
#include "i18n/i18n.hpp"

namespace kavri::gui {

namespace fs = std::filesystem;

std::optional<std::string> cloud_upload_refusal(const CloudTab& tab) {
  // A running listing is tested first, so during a reload the loading text wins even if
  // listing_failed is still set from before.
  if (tab.listing_busy)
    return tr_or_text("cloud.drop_while_listing",
                      "Nothing was uploaded: the folder is still loading. Drop the files again once it shows.");
  if (tab.listing_failed)
    return tr_or_text("cloud.upload_unknown_folder",
                      "Nothing was uploaded: the folder's contents could not be loaded, so a file of the same name "
                      "could be replaced without asking. Load the folder again, then upload.");
  return std::nullopt;
}

std::vector<UploadSource> local_upload_sources(const std::vector<std::string>& paths) {
  std::vector<UploadSource> out;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    std::error_code ec;
    // With the error_code overload a missing or unreadable path does not throw: is_directory
    // returns false and the path stays in the list as a plain file.
    out.push_back(UploadSource{p, fs::is_directory(p, ec)});
  }
  return out;
}

void queue_dropped_uploads(CloudTab& tab, const CloudEnv& env, std::vector<std::string> paths) {
  // While the count is above zero wants_repaint() holds, so the page keeps drawing until the
  // answer arrives.
  ++tab.local_looks;
  // The lambda captures nothing on purpose. A coroutine's captures live in the lambda object,
  // which is gone once this function returns, while by-value parameters are kept in the
  // coroutine's own frame.
  auto task = [](CloudSender tx, std::string folder, std::vector<std::string> dropped) -> runtime::Task<void> {
    // Named, not a temporary in the co_await: g++ 12 destroys such a temporary twice.
    auto look = [dropped = std::move(dropped)] { return local_upload_sources(dropped); };
    std::vector<UploadSource> sources = co_await runtime::spawn_blocking(std::move(look));
    post_cloud(tx, cmsg::UploadsDropped{std::move(folder), std::move(sources)});
  };
  (void)runtime::spawn(env.ex, task(tab.results_tx, tab.current_path, std::move(paths)));
}

void queue_cloud_uploads(CloudTab& tab, const CloudEnv& env, const std::vector<UploadSource>& sources) {
  // tab.entries is taken as the complete list of names here; if it were empty because a listing is
  // still running, no clash could be found. With a.txt listed, a.txt and b.txt give one upload for
  // b.txt now and one question about a.txt.
  UploadSplit split = split_upload_sources(sources, tab.entries);
  if (!split.fresh.empty()) spawn_cloud_uploads(tab, env, split.fresh);
  if (split.existing.empty()) return;
  tab.upload_overwrite = UploadOverwrite{std::move(split.existing), std::move(split.infos)};
  tab.focus_request = focus::kUploadOverwrite;
}

runtime::Task<void> cloud_upload_task(CloudSender tx, cloud::UploadJob job, std::uint64_t transfer_id) {
  auto run = cloud::run_cloud_upload(std::move(job));
  cloud::UploadOutcome out = co_await std::move(run);
  post_cloud(tx, cmsg::TransferDone{out.failed, std::move(out.text), transfer_id});
}

namespace {

cloud::ProgressFn progress_into(const std::shared_ptr<CloudProgress>& cell) {
  // The callback holds its own reference to the cell, so a progress report that comes after the
  // row was cancelled and destroyed still writes to live memory.
  return cloud::make_progress([cell](std::uint64_t done, std::uint64_t total) { cell->set(done, total); });
}

}  // namespace

void spawn_cloud_uploads(CloudTab& tab, const CloudEnv& env, const std::vector<UploadSource>& sources) {
  for (const auto& src : sources) {
    cloud::UploadJob job;
    // Client, folder and texts are copied into the job on the GUI thread, so a later folder change
    // does not redirect an upload already started.
    job.client = cloud_tab_client(tab, env.url);
    job.local = src.path;
    job.current_folder = tab.current_path;
    job.display_name = upload_display_name(src.path);
    job.remote = join_cloud_path(tab.current_path, job.display_name);
    job.is_folder = src.folder;
    job.uploaded_text = tr("s3.uploaded");
    job.uploaded_folder_text = tr("s3.uploaded_folder");
    CloudTransfer row;
    row.kind = TransferKind::Upload;
    row.label = upload_row_label(job.display_name, src.folder);
    row.started = env.now;
    row.id = tab.next_transfer_id++;
    // The progress callback has to be set before the job is moved into the task below.
    job.progress = progress_into(row.progress);
    tab.notice.reset();
    // The row is added only after its task is spawned. That order is harmless: even if the task
    // ends at once, its TransferDone waits in the channel until the GUI thread drains it.
    row.task = runtime::spawn(env.ex, cloud_upload_task(tab.results_tx, std::move(job), row.id));
    tab.transfers.push_back(std::move(row));
  }
}

namespace {

// Looks at the local side of a download off the GUI thread, for a transfer id kept for it.
void prepare_download(CloudTab& tab, const CloudEnv& env, cmsg::DownloadPrepared request, bool ask, bool keep_both) {
  // The id is drawn before the disk is looked at because the staging name is built from it. A look
  // that ends in a question uses its id up: if 7 was drawn and the target exists, the answer draws
  // a new one, such as 8.
  request.transfer_id = tab.next_transfer_id++;
  ++tab.local_looks;
  (void)runtime::spawn(env.ex, prepare_download_task(tab.results_tx, std::move(request), ask, keep_both));
}

}  // namespace

void download_cloud_item(CloudTab& tab, const CloudEnv& env, std::size_t index, bool zip) {
  // An index past the end is ignored.
  if (index >= tab.entries.size()) return;
  cmsg::DownloadPrepared request;
  // A copy, since the entries may be replaced by a new listing while the look runs.
  request.entry = tab.entries[index];
  request.folder = tab.current_path;
  request.remote_path = join_cloud_path(tab.current_path, request.entry.name);
  request.target =
      (fs::path(tab.download_dir) / download_local_name(request.entry.name, request.entry.is_dir, zip)).string();
  request.zip = zip;
  prepare_download(tab, env, std::move(request), true, false);
}

runtime::Task<void> prepare_download_task(CloudSender tx, cmsg::DownloadPrepared request, bool ask, bool keep_both) {
  // Named, not a temporary in the co_await: g++ 12 destroys such a temporary twice.
  auto look = [request = std::move(request), ask, keep_both]() mutable {
    fs::path target = request.target;
    // A dangling link at the target is an existing item, never a free name.
    if (ask && local_path_taken(target)) {
      // The early return leaves staging empty and the target as it was; both are settled by a
      // second look once the question is answered.
      request.taken = true;
      // The request is a capture and not a local variable, so without std::move it would be
      // copied.
      return std::move(request);
    }
    // This must come before the staging name, which is derived from the final target. The flag is
    // true only for a folder fetched file by file; a zipped folder counts as a file.
    if (keep_both) target = keep_both_download_path(target, request.entry.is_dir && !request.zip);
    request.target = target.string();
    request.staging = download_staging_path(target, request.transfer_id).string();
    return std::move(request);
  };
  cmsg::DownloadPrepared prepared = co_await runtime::spawn_blocking(std::move(look));
  post_cloud(tx, std::move(prepared));
}

void apply_download_prepared(CloudTab& tab, const CloudEnv& env, cmsg::DownloadPrepared prepared) {
  // The count is unsigned, so lowering it from zero would wrap to a huge number and keep the page
  // repainting.
  if (tab.local_looks > 0) --tab.local_looks;
  if (!prepared.taken) {
    spawn_cloud_download(tab, env, prepared);
    return;
  }
  // The question belongs to the folder it was asked in.
  if (prepared.folder != tab.current_path) {
    tab.notice = tr_or_text("cloud.pending_cancelled", "Pending action cancelled — the folder changed.");
    return;
  }
  // Replaces a question still open. The prepared id is not kept, as the answer draws its own.
  tab.download_conflict =
      DownloadConflict{std::move(prepared.entry), std::move(prepared.remote_path), std::move(prepared.target), prepared.zip};
  tab.focus_request = focus::kDownloadConflict;
}

runtime::Task<void> cloud_download_task(CloudSender tx, cloud::DownloadJob job, std::uint64_t transfer_id) {
  auto run = cloud::cloud_download_task(std::move(job));
  cloud::DownloadOutcome out = co_await std::move(run);
  post_cloud(tx, cmsg::TransferDone{out.failed, std::move(out.text), transfer_id});
}

void spawn_cloud_download(CloudTab& tab, const CloudEnv& env, const cmsg::DownloadPrepared& prepared) {
  const Entry& entry = prepared.entry;
  const bool zip = prepared.zip;
  // A folder is fetched either file by file or as an archive, never both. For a plain file both
  // flags are false, even when zip is set.
  const bool by_files = entry.is_dir && !zip;
  cloud::DownloadJob job;
  job.client = cloud_tab_client(tab, env.url);
  job.file_by_file = by_files;
  job.as_archive = entry.is_dir && zip;
  job.remote_path = prepared.remote_path;
  job.final_path = prepared.target;
  job.replace = prepared.replace;
  job.display_name = download_display_name(entry.name, zip);
  job.saved_text = tr("s3.saved");
  job.saved_folder_text = tr("s3.saved_folder");
  job.race_text = tr_or_text("cloud.download_destination_race",
                             "The destination {path} appeared while downloading. Nothing was replaced.");
  // The expected size is left unset for folders and for files whose listing gave no size, so that
  // no made-up figure is passed on.
  if (!entry.is_dir && entry.size_listed) job.expected_size = entry.size;
  job.renamed_text =
      tr_or_text("cloud.download_renamed", "{n} item(s) renamed to names of their own on this disk: {list}.");
  job.skipped_text = tr_or_text("cloud.download_skipped", "{n} item(s) skipped: {list}.");
  job.skip_no_name = tr_or_text("cloud.download_skip_no_name", "no name");
  job.skip_slash = tr_or_text("cloud.download_skip_slash", "its name holds \u201c/\u201d or \u201c\\\u201d");
  job.skip_dot = tr_or_text("cloud.download_skip_dot", "\u201c.\u201d and \u201c..\u201d name a folder, not an item of its own");
  job.skip_twice = tr_or_text("cloud.download_skip_twice", "listed twice");
  job.more_text = tr_or_text("cloud.download_more", "and {n} more");
  CloudTransfer row;
  row.kind = TransferKind::Download;
  row.label = download_row_label(entry.name, entry.is_dir, zip);
  row.started = env.now;
  // The id kept during the look is used again, not a new one, because the staging name already
  // contains it.
  row.id = prepared.transfer_id;
  // A ZIP's size arrives with the answer; a folder's once it is listed.
  row.progress->set(0, entry.is_dir ? 0 : entry.size);
  job.transfer_id = row.id;
  job.progress = progress_into(row.progress);
  // This is the name foreseen by the page; the cell below adds the names the running download
  // really made. The cell must be taken before the job is moved away.
  row.cleanup_path = prepared.staging;
  row.staging = job.staging;
  tab.notice.reset();
  row.task = runtime::spawn(env.ex, cloud_download_task(tab.results_tx, std::move(job), row.id));
  tab.transfers.push_back(std::move(row));
}

void confirm_upload_overwrite(CloudTab& tab, const CloudEnv& env) {
  // Taking the question out first means a second confirmation finds nothing and starts no
  // duplicate uploads.
  auto q = std::exchange(tab.upload_overwrite, std::nullopt);
  // The sources go to the folder shown now, which relies on an open question being dropped when
  // the folder changes.
  if (q) spawn_cloud_uploads(tab, env, q->sources);
}

void answer_download_conflict(CloudTab& tab, const CloudEnv& env, bool replace) {
  auto c = std::exchange(tab.download_conflict, std::nullopt);
  if (!c) return;
  cmsg::DownloadPrepared request;
  request.entry = std::move(c->entry);
  request.folder = tab.current_path;
  request.remote_path = std::move(c->remote_path);
  request.target = std::move(c->target);
  request.zip = c->zip;
  request.replace = replace;
  // With ask off, taken stays false and the result leads straight to a download. Replace keeps the
  // target path as it is; otherwise keep_both picks a free name beside it.
  prepare_download(tab, env, std::move(request), false, !replace);
}

void spawn_download_cleanup(const runtime::Executor& ex, fs::path staging, std::shared_ptr<cloud::StagingCell> cell) {
  // The names are collected anew on each attempt, so one that the download recorded after the
  // first attempt is still picked up by a later one. The cell's lock is released before the disk
  // is touched.
  auto attempt = [staging = std::move(staging), cell = std::move(cell)] {
    std::vector<fs::path> names{staging};
    if (cell) {
      std::lock_guard lk(cell->m);
      if (!cell->path.empty() && cell->path != staging) names.push_back(cell->path);
      if (!cell->archive_tmp.empty()) names.push_back(cell->archive_tmp);
    }
    bool gone = true;
    // The removal stands left of the && so that it runs for every name, even after an earlier one
    // failed.
    for (const auto& p : names) gone = remove_staging_leftovers(p) && gone;
    return gone;
  };
  (void)runtime::spawn(ex, [](std::function<bool()> a) -> runtime::Task<void> {
    auto run = retry_cleanup(std::move(a), runtime::machine_clock());
    (void)co_await std::move(run);
  }(std::move(attempt)));
}

void stop_cloud_rows_and_clean_up(CloudTab& tab, const runtime::Executor& ex) {
  // The names each download made, read before its row goes.
  std::map<std::string, std::shared_ptr<cloud::StagingCell>> made;
  for (const auto& t : tab.transfers)
    if (t.cleanup_path) made.emplace(*t.cleanup_path, t.staging);
  // A path without an entry in the map yields a null cell, which the clean-up accepts and then
  // removes only the foreseen name.
  for (auto& staging : stop_cloud_rows(tab)) spawn_download_cleanup(ex, staging, made[staging]);
}

bool cancel_cloud_transfer(CloudTab& tab, const runtime::Executor& ex, std::uint64_t id) {
  auto it = std::find_if(tab.transfers.begin(), tab.transfers.end(), [&](const CloudTransfer& t) { return t.id == id; });
  if (it == tab.transfers.end()) return false;
  if (it->kind == TransferKind::Paste) {
    // The row stays in the list, because the paste job still has to report what it finished.
    it->stop->store(true);
    return false;
  }
  // The row is moved out before the erase, which invalidates the iterator; its task handle and
  // staging names are still needed below.
  CloudTransfer row = std::move(*it);
  tab.transfers.erase(it);
  row.task.abort();
  // Uploads have no cleanup_path, so nothing local is removed for them.
  if (row.cleanup_path) spawn_download_cleanup(ex, *row.cleanup_path, row.staging);
  tab.notice = tr("s3.canceled");
  return true;
}

}  // namespace kavri::gui
