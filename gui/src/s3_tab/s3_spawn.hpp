// Starting the storage page's work: each spawner checks its precondition (else it does
// nothing at all), updates the page state, copies what the work needs into a task on the
// runtime and returns at once. Called on the GUI thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <kavri/runtime/runtime.hpp>
#include <kavri/s3/multipart.hpp>

#include "s3_tab/s3_state.hpp"

namespace kavri::gui {

void spawn_connect(S3TabState& st, const runtime::Executor& ex, std::size_t index);
void spawn_browse(S3TabState& st, const runtime::Executor& ex);
void spawn_mkdir(S3TabState& st, const runtime::Executor& ex, std::string_view name);
void spawn_delete(S3TabState& st, const runtime::Executor& ex, std::size_t index);
void spawn_rename(S3TabState& st, const runtime::Executor& ex, std::size_t index, std::string_view new_name);
void spawn_check_destination(S3TabState& st, const runtime::Executor& ex, std::string_view local_path, bool is_folder);
// A download's local target looked at off the GUI thread; the answer starts the download or
// asks the conflict question.
void spawn_check_local_destination(S3TabState& st, const runtime::Executor& ex, std::string dest, DownloadRequest request);
// A "keep both" download: its numbered name is found off the GUI thread, then it starts.
void spawn_keep_both_download(S3TabState& st, const runtime::Executor& ex, DownloadRequest request);
// An upload into `into` (below the prefix), the folder shown when none is given.
void spawn_upload(S3TabState& st, const runtime::Executor& ex, UploadRequest request,
                  std::optional<std::string> into = std::nullopt);
// A failed or cancelled transfer asked again, when can_retry allows it: an upload goes on from
// the parts its store already holds, a download from the ranges (a folder's also from the
// files) it kept, when the object is still the same version.
void retry_transfer(S3TabState& st, const runtime::Executor& ex, std::uint64_t job);
// A download; `kept` is what an earlier one of the same request left (none: it starts afresh).
void spawn_download(S3TabState& st, const runtime::Executor& ex, DownloadRequest request, KeptBytes kept = {});

// The progress callback of the transfer tasks: stores (done, total) into the transfer's cell.
s3::TransferProgress store_progress(ProgressCellPtr cell);

// The key an object gets when renamed in place: its folder, then the new name.
std::string renamed_key(std::string_view key, std::string_view new_name);

// The page-side tasks of delete, rename and the two transfer directions. `listed_version` is
// the row's version (ObjectEntry::version), empty where there is none.
runtime::Task<void> page_delete_task(S3EventSender tx, s3::StorageBackend backend, std::string folder_path,
                                     std::string key, std::string name, bool is_folder, std::string listed_version,
                                     std::string id, std::uint64_t epoch);
runtime::Task<void> rename_task(S3EventSender tx, s3::StorageBackend backend, std::string from, std::string to,
                                std::string name, std::string listed_version, std::string id, std::uint64_t epoch);
runtime::Task<void> upload_task(S3EventSender tx, s3::StorageBackend backend, UploadRequest request, std::string folder,
                                ProgressCellPtr progress, std::uint64_t job, std::string id);
runtime::Task<void> save_task(S3EventSender tx, s3::StorageBackend backend, DownloadRequest request,
                              ProgressCellPtr progress, std::uint64_t job, std::string id, KeptBytes kept = {});

}  // namespace kavri::gui
