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
    out.push_back(UploadSource{p, fs::is_directory(p, ec)});
  }
  return out;
}

void queue_cloud_uploads(CloudTab& tab, const CloudEnv& env, const std::vector<UploadSource>& sources) {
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
  return cloud::make_progress([cell](std::uint64_t done, std::uint64_t total) { cell->set(done, total); });
}

}  // namespace

void spawn_cloud_uploads(CloudTab& tab, const CloudEnv& env, const std::vector<UploadSource>& sources) {
  for (const auto& src : sources) {
    cloud::UploadJob job;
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
    job.progress = progress_into(row.progress);
    tab.notice.reset();
    row.task = runtime::spawn(env.ex, cloud_upload_task(tab.results_tx, std::move(job), row.id));
    tab.transfers.push_back(std::move(row));
  }
}

void download_cloud_item(CloudTab& tab, const CloudEnv& env, std::size_t index, bool zip) {
  if (index >= tab.entries.size()) return;
  const Entry entry = tab.entries[index];
  fs::path target = fs::path(tab.download_dir) / download_local_name(entry.name, entry.is_dir, zip);
  // A dangling link at the target is an existing item, never a free name.
  if (!local_path_taken(target)) {
    spawn_cloud_download(tab, env, entry, std::move(target), false, zip);
    return;
  }
  tab.download_conflict = DownloadConflict{entry, join_cloud_path(tab.current_path, entry.name), target.string(), zip};
  tab.focus_request = focus::kDownloadConflict;
}

runtime::Task<void> cloud_download_task(CloudSender tx, cloud::DownloadJob job, std::uint64_t transfer_id) {
  auto run = cloud::cloud_download_task(std::move(job));
  cloud::DownloadOutcome out = co_await std::move(run);
  post_cloud(tx, cmsg::TransferDone{out.failed, std::move(out.text), transfer_id});
}

void spawn_cloud_download(CloudTab& tab, const CloudEnv& env, const Entry& entry, fs::path target, bool replace,
                          bool zip) {
  const bool by_files = entry.is_dir && !zip;
  cloud::DownloadJob job;
  job.client = cloud_tab_client(tab, env.url);
  job.file_by_file = by_files;
  job.as_archive = entry.is_dir && zip;
  job.remote_path = join_cloud_path(tab.current_path, entry.name);
  job.final_path = target;
  job.replace = replace;
  job.display_name = download_display_name(entry.name, zip);
  job.saved_text = tr("s3.saved");
  job.saved_folder_text = tr("s3.saved_folder");
  job.race_text = tr_or_text("cloud.download_destination_race",
                             "The destination {path} appeared while downloading. Nothing was replaced.");
  CloudTransfer row;
  row.kind = TransferKind::Download;
  row.label = download_row_label(entry.name, entry.is_dir, zip);
  row.started = env.now;
  row.id = tab.next_transfer_id++;
  // A ZIP's size arrives with the answer; a folder's once it is listed.
  row.progress->set(0, entry.is_dir ? 0 : entry.size);
  job.transfer_id = row.id;
  job.progress = progress_into(row.progress);
  row.cleanup_path = download_staging_path(target, row.id).string();
  row.staging = job.staging;
  tab.notice.reset();
  row.task = runtime::spawn(env.ex, cloud_download_task(tab.results_tx, std::move(job), row.id));
  tab.transfers.push_back(std::move(row));
}

void confirm_upload_overwrite(CloudTab& tab, const CloudEnv& env) {
  auto q = std::exchange(tab.upload_overwrite, std::nullopt);
  if (q) spawn_cloud_uploads(tab, env, q->sources);
}

void answer_download_conflict(CloudTab& tab, const CloudEnv& env, bool replace) {
  auto c = std::exchange(tab.download_conflict, std::nullopt);
  if (!c) return;
  fs::path target = c->target;
  if (!replace) target = keep_both_download_path(target, c->entry.is_dir && !c->zip);
  spawn_cloud_download(tab, env, c->entry, std::move(target), replace, c->zip);
}

void spawn_download_cleanup(const runtime::Executor& ex, fs::path staging, std::shared_ptr<cloud::StagingCell> cell) {
  auto attempt = [staging = std::move(staging), cell = std::move(cell)] {
    std::vector<fs::path> names{staging};
    if (cell) {
      std::lock_guard lk(cell->m);
      if (!cell->path.empty() && cell->path != staging) names.push_back(cell->path);
      if (!cell->archive_tmp.empty()) names.push_back(cell->archive_tmp);
    }
    bool gone = true;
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
  for (auto& staging : stop_cloud_rows(tab)) spawn_download_cleanup(ex, staging, made[staging]);
}

bool cancel_cloud_transfer(CloudTab& tab, const runtime::Executor& ex, std::uint64_t id) {
  auto it = std::find_if(tab.transfers.begin(), tab.transfers.end(), [&](const CloudTransfer& t) { return t.id == id; });
  if (it == tab.transfers.end()) return false;
  if (it->kind == TransferKind::Paste) {
    it->stop->store(true);
    return false;
  }
  CloudTransfer row = std::move(*it);
  tab.transfers.erase(it);
  row.task.abort();
  if (row.cleanup_path) spawn_download_cleanup(ex, *row.cleanup_path, row.staging);
  tab.notice = tr("s3.canceled");
  return true;
}

}  // namespace kavri::gui
