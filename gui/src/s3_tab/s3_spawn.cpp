// The storage page's spawners and the page-side tasks of deleting, renaming and transfers.
#include "s3_tab/s3_spawn.hpp"

#include <algorithm>

#include <kavri/core/userdirs.hpp>
#include <kavri/runtime/text.hpp>
#include <kavri/s3/deletion.hpp>
#include <kavri/s3/download.hpp>
#include <kavri/s3/storage_ops.hpp>
#include <kavri/s3/upload.hpp>

#include "i18n/i18n.hpp"
#include "s3_tab/s3_tasks.hpp"

namespace kavri::gui {

namespace {

// The connection copy a transfer or a destination check runs on: the page's parallelism and
// bonded addresses, and a lane set of its own so its row shows its own lanes.
s3::StorageBackend with_choices(const S3TabState& st, s3::StorageBackend b) {
  // A parallel setting of 0 is raised to 1, so the copy never asks for no lanes at all; any other
  // value goes through as it is.
  b.parallelism = st.parallel == 0 ? 1 : st.parallel;
  b.lane_addrs = multiconnect_addrs(st);
  // Fresh counters for each copy. spawn_upload and spawn_download take this same pointer for the
  // transfer's row, so the row and the task look at one object while two transfers never share
  // one.
  b.lane_stats = std::make_shared<s3::LaneStats>();
  return b;
}

// Gives back an owned string, so the result outlives the view passed in. A name of nothing but
// spaces comes out empty, which spawn_mkdir and spawn_rename turn away.
std::string trimmed(std::string_view s) { return std::string(runtime::trim_unicode_space(s)); }

// A row's version as a change takes it: none when the listing carried none.
std::optional<std::string> listed(std::string version) {
  if (version.empty()) return std::nullopt;
  return version;
}

// Adds one row to st.transfers and starts its task. `make` is called once, before this returns,
// and must not be stored: the callers' lambdas capture their locals by reference and move the
// backend and the request out of them. That is also why `request` has to be a separate copy.
void start_transfer(S3TabState& st, const runtime::Executor& ex, std::string label, ProgressCellPtr cell,
                    std::shared_ptr<s3::LaneStats> lanes, TransferRequest request, std::string folder,
                    const std::function<runtime::Task<void>(std::uint64_t job)>& make, KeptBytes kept = {}) {
  const bool upload = std::holds_alternative<UploadRequest>(request);
  const std::string integration = integration_label(st);
  // Taken before the task is made, because the row and the task must carry the same number: the
  // task's TransferDone names the transfer by it. With next_job at 7, this transfer is 7 and the
  // next one 8.
  const std::uint64_t job = st.next_job++;
  st.status_line.reset();
  S3Transfer t;
  t.label = std::move(label);
  t.integration = integration;
  t.started = std::chrono::steady_clock::now();
  t.lanes = std::move(lanes);
  // Read before the task is spawned, as the task's progress callback overwrites the cell. For a
  // resumed download this is the byte count spawn_download put there.
  t.resumed_from = cell->get().first;
  t.progress = std::move(cell);
  // The handle stays in the row, unlike the one-off tasks below, whose handles are dropped. The
  // task may end before the row is pushed; its result is an event applied in a later frame, when
  // the row is there.
  t.task = runtime::spawn(ex, make(job));
  t.job = job;
  t.upload = upload;
  t.integration_id = st.connected_id.value_or(std::string());
  // The request, the folder and the kept bytes are what retry_transfer needs to start the same
  // transfer again.
  t.request = std::move(request);
  t.folder = std::move(folder);
  t.kept = std::move(kept);
  st.transfers.push_back(std::move(t));
}

}  // namespace

s3::TransferProgress store_progress(ProgressCellPtr cell) {
  // The callback holds its own share of the cell, so it stays valid however long the transfer
  // keeps it.
  return [cell = std::move(cell)](std::uint64_t done, std::uint64_t total) { cell->set(done, total); };
}

// Only the part after the last slash changes: "photos/2024/a.jpg" with "b.jpg" has its last slash
// at 11, keeps the first 12 characters and gives "photos/2024/b.jpg". A key without a slash is
// replaced whole.
std::string renamed_key(std::string_view key, std::string_view new_name) {
  const auto slash = key.rfind('/');
  if (slash == std::string_view::npos) return std::string(new_name);
  return std::string(key.substr(0, slash + 1)) + std::string(new_name);
}

void spawn_connect(S3TabState& st, const runtime::Executor& ex, std::size_t index) {
  if (index >= st.profiles.size()) return;
  // A copy, since the task runs on after this returns and the profile list may change meanwhile.
  const Profile profile = st.profiles[index];
  // Raised before the task is made, so that the task carries the new number. Answers still under
  // way for the previous connection carry a lower one and can be told apart.
  st.epoch += 1;
  st.selected_id = profile.id;
  st.connecting_id = profile.id;
  st.connecting = true;
  st.backend.reset();
  st.connected_id.reset();
  // Tasks of the previous connection may still be running, so their busy flags are cleared here
  // and not left to their answers. st.transfers is left alone: running transfers work on backend
  // copies of their own.
  st.listing_busy = st.op_busy = st.checking_destination = st.speedtest_busy = st.autotune_busy = false;
  st.pending_upload.reset();
  st.pending_download.reset();
  st.missing_bucket.reset();
  st.error_line.reset();
  st.status_line.reset();
  st.listing.clear();
  st.prefix.clear();
  (void)runtime::spawn(ex, connect_task(st.tx, profile, profile.id, st.epoch));
}

void spawn_browse(S3TabState& st, const runtime::Executor& ex) {
  auto active = active_backend(st);
  if (!active) return;
  // Set only once a backend is known to be there; set earlier, the flag would stay up with no task
  // to answer for it. The folder listed is st.prefix, so a caller changes that first.
  st.listing_busy = true;
  (void)runtime::spawn(ex, browse_task(st.tx, std::move(active->backend), st.prefix, active->id, active->epoch));
}

void spawn_mkdir(S3TabState& st, const runtime::Executor& ex, std::string_view name) {
  auto active = active_backend(st);
  const std::string t = trimmed(name);
  // The trimmed name is what counts: " docs " creates "docs", and a name of spaces alone starts
  // nothing.
  if (!active || t.empty()) return;
  st.op_busy = true;
  st.error_line.reset();
  (void)runtime::spawn(ex, mkdir_task(st.tx, std::move(active->backend), join_under(st.prefix, t), t, active->id,
                                      active->epoch));
}

void spawn_delete(S3TabState& st, const runtime::Executor& ex, std::size_t index) {
  auto active = active_backend(st);
  if (!active || index >= st.listing.size()) return;
  // The row is copied because the listing can be replaced while the task runs, after which the
  // index would mean another object. Key and version thus stay those of the row that was chosen.
  const ObjectEntry e = st.listing[index];
  st.op_busy = true;
  st.error_line.reset();
  st.status_line.reset();
  (void)runtime::spawn(ex, page_delete_task(st.tx, std::move(active->backend), join_under(st.prefix, e.name), e.key,
                                            e.name, e.is_dir, e.version, active->id, active->epoch));
}

void spawn_rename(S3TabState& st, const runtime::Executor& ex, std::size_t index, std::string_view new_name) {
  auto active = active_backend(st);
  const std::string t = trimmed(new_name);
  // Folder rows are refused, as rename_task moves a single key. The bounds check has to come
  // before the row is read.
  if (!active || index >= st.listing.size() || st.listing[index].is_dir || t.empty()) return;
  const ObjectEntry e = st.listing[index];
  st.op_busy = true;
  st.error_line.reset();
  (void)runtime::spawn(ex, rename_task(st.tx, std::move(active->backend), e.key, renamed_key(e.key, t), t, e.version,
                                       active->id, active->epoch));
}

void spawn_check_destination(S3TabState& st, const runtime::Executor& ex, std::string_view local_path, bool is_folder) {
  auto active = active_backend(st);
  if (!active) return;
  // A trailing separator leaves the file name empty, so "/data/photos/" is cut back to
  // "/data/photos" and gives "photos". The loop stops at a bare root, whose parent is itself and
  // which would otherwise keep it going for ever.
  std::filesystem::path p{std::string(local_path)};
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  // Only the name used in the store is turned into UTF-8; the request keeps the local path as it
  // was given, so the file can still be opened by its real name.
  std::string name = p.has_relative_path() ? core::utf8_lossy(p.filename().string()) : std::string();
  // A root, "." or ".." has no usable name: choosing "/" as a folder uploads it as "folder".
  if (name.empty() || name == "." || name == "..") name = is_folder ? "folder" : "upload.bin";
  UploadRequest req{std::string(local_path), std::move(name), is_folder};
  st.checking_destination = true;
  st.error_line.reset();
  st.status_line = tr_or("s3.checking_destination", "Checking the destination…");
  (void)runtime::spawn(ex, check_destination_task(st.tx, with_choices(st, std::move(active->backend)), st.prefix,
                                                  std::move(req), active->id, active->epoch));
}

// The local checks need no connection, only the same one when they answer (their answer
// carries the connection's id, empty for none, and epoch).
void spawn_check_local_destination(S3TabState& st, const runtime::Executor& ex, std::string dest, DownloadRequest request) {
  st.checking_destination = true;
  st.error_line.reset();
  st.status_line = tr_or("s3.checking_destination", "Checking the destination…");
  (void)runtime::spawn(ex, check_local_destination_task(st.tx, std::move(dest), std::move(request),
                                                        st.connected_id.value_or(std::string()), st.epoch));
}

void spawn_keep_both_download(S3TabState& st, const runtime::Executor& ex, DownloadRequest request) {
  // Shares the flag and the status text of the destination checks, since the download itself
  // starts only after the name has been found.
  st.checking_destination = true;
  st.error_line.reset();
  st.status_line = tr_or("s3.checking_destination", "Checking the destination…");
  (void)runtime::spawn(ex, choose_local_name_task(st.tx, std::move(request), st.connected_id.value_or(std::string()), st.epoch));
}

void spawn_upload(S3TabState& st, const runtime::Executor& ex, UploadRequest request, std::optional<std::string> into) {
  auto active = active_backend(st);
  if (!active) return;
  // A folder that is given counts even when it is empty; only a missing one means the folder
  // shown. A retry passes the first attempt's folder, so it lands there even if the user has since
  // moved elsewhere.
  std::string folder = into.value_or(st.prefix);
  s3::StorageBackend b = with_choices(st, std::move(active->backend));
  // Taken before `b` is moved into the task, after which the pointer could no longer be read from
  // it.
  auto lanes = b.lane_stats;
  auto cell = std::make_shared<ProgressCell>();
  std::string label = request.is_folder ? tr_fill("s3.uploading_folder", "Uploading {name}/", {{"name", request.name}})
                                        : tr_fill("s3.uploading", "Uploading {name}", {{"name", request.name}});
  // The row's copy; the lambda below moves `request` itself into the task.
  const UploadRequest kept = request;
  start_transfer(st, ex, std::move(label), cell, std::move(lanes), kept, folder, [&](std::uint64_t job) {
    return upload_task(st.tx, std::move(b), std::move(request), folder, cell, job, active->id);
  });
}

void retry_transfer(S3TabState& st, const runtime::Executor& ex, std::uint64_t job) {
  auto it = std::find_if(st.ended.begin(), st.ended.end(), [&](const EndedTransfer& e) { return e.job == job; });
  if (it == st.ended.end() || !can_retry(st, *it)) return;
  // Moved out before the erase, which ends the entry's life. The retry then runs as a new transfer
  // under a new job number.
  EndedTransfer e = std::move(*it);
  st.ended.erase(it);
  if (auto* up = std::get_if<UploadRequest>(&e.request)) {
    spawn_upload(st, ex, std::move(*up), e.folder);
  } else {
    spawn_download(st, ex, std::get<DownloadRequest>(std::move(e.request)), std::move(e.kept));
  }
}

void spawn_download(S3TabState& st, const runtime::Executor& ex, DownloadRequest request, KeptBytes kept) {
  auto active = active_backend(st);
  if (!active) return;
  s3::StorageBackend b = with_choices(st, std::move(active->backend));
  auto lanes = b.lane_stats;
  // Every download keeps what it has on disk should it fail or be cancelled; a retry goes on
  // from what the failed one kept.
  if (request.remote_folder) {
    // Created here and not in the task, because the row and the task must share one object: what
    // the task records in it is still reachable from the row once the task has ended. Just one of
    // the two is needed, by the kind of request.
    if (!kept.folder) kept.folder = std::make_shared<s3::KeptFolder>();
  } else if (!kept.file) {
    kept.file = std::make_shared<objstore::KeptDownload>();
  }
  auto cell = std::make_shared<ProgressCell>();
  // Lets the bar start where the earlier attempt stopped: 300 bytes kept of 1000 show as 300 of
  // 1000. Kept bytes beyond the listed size are capped, so 1200 of 1000 shows as 1000.
  cell->set(std::min(kept.bytes(), request.entry.size), request.entry.size);
  // Refers into `request`, so it may be used only until the lambda below moves that away.
  const std::string& name = request.entry.name;
  std::string label = request.entry.is_dir ? tr_fill("s3.downloading_folder", "Downloading {name}/", {{"name", name}})
                                           : tr_fill("s3.downloading", "Downloading {name}", {{"name", name}});
  const DownloadRequest asked = request;
  start_transfer(
      st, ex, std::move(label), cell, std::move(lanes), asked, std::string(),
      [&](std::uint64_t job) { return save_task(st.tx, std::move(b), std::move(request), cell, job, active->id, kept); }, kept);
}

runtime::Task<void> page_delete_task(S3EventSender tx, s3::StorageBackend backend, std::string folder_path,
                                     std::string key, std::string name, bool is_folder, std::string listed_version,
                                     std::string id, std::uint64_t epoch) {
  // The listed version goes along when the row had one; an empty one is passed as none.
  auto out = co_await s3::delete_task(std::move(key), name, std::move(backend), is_folder, std::move(folder_path),
                                      listed(std::move(listed_version)));
  if (!out) {
    post_event(tx, s3ev::OperationDone{true, out.error().message, std::move(id), epoch});
    co_return;
  }
  // A result with a name is reported by it; without one the count is given, such as "Deleted 12
  // object(s)".
  std::string text = out->name ? tr_fill("s3.deleted", "Deleted {name}", {{"name", *out->name}})
                               : tr_fill("s3.deleted_n", "Deleted {n} object(s)", {{"n", std::to_string(out->count)}});
  post_event(tx, s3ev::OperationDone{false, std::move(text), std::move(id), epoch});
}

runtime::Task<void> rename_task(S3EventSender tx, s3::StorageBackend backend, std::string from, std::string to,
                                std::string name, std::string listed_version, std::string id, std::uint64_t epoch) {
  // `backend` is a parameter of the coroutine, so it lives in its frame until the rename has
  // finished.
  auto done = co_await s3::rename_object(backend, std::move(from), std::move(to), listed(std::move(listed_version)));
  if (!done) {
    post_event(tx, s3ev::OperationDone{true, done.error().message, std::move(id), epoch});
    co_return;
  }
  post_event(tx, s3ev::OperationDone{false, tr_fill("s3.renamed", "Renamed to {name}", {{"name", name}}), std::move(id),
                                     epoch});
}

runtime::Task<void> upload_task(S3EventSender tx, s3::StorageBackend backend, UploadRequest request, std::string folder,
                                ProgressCellPtr progress, std::uint64_t job, std::string id) {
  std::string text;
  bool failed = false;
  // Stays kOther on success; it has a meaning only when `failed` is set.
  ErrorKind kind = ErrorKind::kOther;
  if (request.is_folder) {
    std::filesystem::path local{request.local_path};
    s3::TransferProgress report = store_progress(progress);
    auto n = co_await s3::upload_folder(std::move(backend), std::move(local), folder, request.name, std::move(report));
    failed = !n;
    if (!n) kind = n.error().kind;
    text = n ? tr_fill("s3.uploaded_folder", "Uploaded {n} file(s) from {name}/",
                       {{"n", std::to_string(*n)}, {"name", request.name}})
             : n.error().message;
  } else {
    std::filesystem::path local{request.local_path};
    s3::TransferProgress report = store_progress(progress);
    // Only a single file reports this finishing step; the folder branch has just the progress
    // callback.
    auto finishing = [progress] { progress->set_finishing(); };
    auto r = co_await s3::upload_one(std::move(backend), std::move(local), folder, request.name, std::move(report),
                                     std::move(finishing));
    failed = !r;
    if (!r) kind = r.error().kind;
    text = r ? tr_fill("s3.uploaded", "Uploaded {name}", {{"name", request.name}}) : r.error().message;
  }
  // Carries the job number and no epoch, unlike OperationDone: a transfer can outlast the
  // connection it was started on, and its row is found by the job.
  post_event(tx, s3ev::TransferDone{failed, std::move(text), std::move(id), job, kind});
}

runtime::Task<void> save_task(S3EventSender tx, s3::StorageBackend backend, DownloadRequest request,
                              ProgressCellPtr progress, std::uint64_t job, std::string id, KeptBytes kept) {
  const std::filesystem::path target{request.local_target};
  const std::string dir = core::utf8_lossy(target.parent_path().string());
  // Stays valid across the waits below, because `request` lives in the coroutine's frame and is
  // not moved from.
  const std::string& name = request.entry.name;
  std::string text;
  bool failed = false;
  ErrorKind kind = ErrorKind::kOther;
  if (request.remote_folder) {
    s3::TransferProgress report = store_progress(progress);
    // `kept.folder` is the object the row holds too, so what is saved before a failure can be used
    // by a retry.
    auto n = co_await s3::save_folder(std::move(backend), *request.remote_folder, target, std::move(report), kept.folder);
    failed = !n;
    if (!n) kind = n.error().kind;
    text = n ? tr_fill("s3.saved_folder", "Saved {n} object(s) from {name}/ → {dir}",
                       {{"n", std::to_string(*n)}, {"name", name}, {"dir", dir}})
             : n.error().message;
  } else {
    s3::TransferProgress report = store_progress(progress);
    auto r = co_await s3::download_object(std::move(backend), request.entry.key, target, std::move(report), kept.file);
    failed = !r;
    if (!r) kind = r.error().kind;
    text = r ? tr_fill("s3.saved", "Saved {name} → {dir}", {{"name", name}, {"dir", dir}}) : r.error().message;
  }
  post_event(tx, s3ev::TransferDone{failed, std::move(text), std::move(id), job, kind});
}

}  // namespace kavri::gui
