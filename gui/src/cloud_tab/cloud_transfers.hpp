// Uploads and downloads of the Skyvel page: the overwrite question for names the folder
// already holds, one upload task and row per source, the download of a listed item with its
// question when the local target exists (Replace, Keep both), one download task and row per
// download with its hidden staging name, and the cancel of a row (a paste job is only asked to
// stop; an upload or download is aborted, a download's staging files removed in the
// background).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <kavri/cloud/download.hpp>
#include <kavri/cloud/upload.hpp>

#include "cloud_tab/cloud_actions.hpp"

namespace kavri::gui {

// Local paths as upload sources; a folder (links followed) uploads with everything below it.
// Asks the disk.
std::vector<UploadSource> local_upload_sources(const std::vector<std::string>& paths);
// Paths dropped on the window: looked at on the blocking pool, then queued as uploads into
// the folder shown now (UploadsDropped), unless the folder changed or its names are unknown
// by then.
void queue_dropped_uploads(CloudTab& tab, const CloudEnv& env, std::vector<std::string> paths);

// Why nothing may be uploaded into the folder shown now, if so: while its listing runs or
// after it failed the page does not know its names, and could not ask before replacing one.
std::optional<std::string> cloud_upload_refusal(const CloudTab& tab);

// Uploads the sources whose names the folder shown does not hold at once, and asks about the
// others (replacing a question still open).
void queue_cloud_uploads(CloudTab& tab, const CloudEnv& env, const std::vector<UploadSource>& sources);
// One upload task and one row per source, into the folder shown.
void spawn_cloud_uploads(CloudTab& tab, const CloudEnv& env, const std::vector<UploadSource>& sources);
// The upload, then one TransferDone.
runtime::Task<void> cloud_upload_task(CloudSender tx, cloud::UploadJob job, std::uint64_t transfer_id);

// The download of entries[index] into the download folder, or the question when something
// (a dangling link included) is at the target already. The target is looked at on the
// blocking pool: the download starts, or the question opens, when DownloadPrepared comes back.
void download_cloud_item(CloudTab& tab, const CloudEnv& env, std::size_t index, bool zip);
// The local side of a download looked at on the blocking pool (`ask`: whether something is
// at the target; `keep_both`: a free numbered name beside it), and its staging name chosen;
// posts DownloadPrepared.
runtime::Task<void> prepare_download_task(CloudSender tx, cmsg::DownloadPrepared request, bool ask, bool keep_both);
// What came back: the question, or the download's task and row (the folder shown may have
// changed meanwhile: a question is then dropped with the notice, a download goes on).
void apply_download_prepared(CloudTab& tab, const CloudEnv& env, cmsg::DownloadPrepared prepared);
// One download task and row for a prepared download: its target, staging name and transfer
// id chosen, `replace` whether an existing item there may be replaced. Asks nothing of the disk.
void spawn_cloud_download(CloudTab& tab, const CloudEnv& env, const cmsg::DownloadPrepared& prepared);
// The download (the library removes what a failed one left), then one TransferDone.
runtime::Task<void> cloud_download_task(CloudSender tx, cloud::DownloadJob job, std::uint64_t transfer_id);

// The answers to the two questions; each takes its question out of the page state first.
void confirm_upload_overwrite(CloudTab& tab, const CloudEnv& env);
void answer_download_conflict(CloudTab& tab, const CloudEnv& env, bool replace);

// Cancels the row with that id: a paste job gets its stop flag (false: the row stays until
// the job reports); an upload or download row goes, its task is aborted, a download's staging
// files are removed in the background, and the notice says so (true).
bool cancel_cloud_transfer(CloudTab& tab, const runtime::Executor& ex, std::uint64_t id);

// The clean-up of a cancelled download: the staging name the page foresaw and the names the
// download made (`cell`, filled while it runs), each with its ".partial" sibling, never
// following a link; up to ten attempts.
void spawn_download_cleanup(const runtime::Executor& ex, std::filesystem::path staging,
                            std::shared_ptr<cloud::StagingCell> cell);

// Before the page state of one account is replaced by another's: every running row stopped
// (stop_cloud_rows), and what each stopped download left on disk removed in the background,
// as for a cancelled one.
void stop_cloud_rows_and_clean_up(CloudTab& tab, const runtime::Executor& ex);

}  // namespace kavri::gui
