// The storage page's background work: each task runs on the runtime, owns copies of what it
// needs and ends by posting exactly one event (the Drive sign-in may post the consent page's
// address before it); it never touches the page state.
#pragma once

#include <chrono>

#include <kavri/runtime/task_clock.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include <kavri/runtime/runtime.hpp>
#include <kavri/s3/backend.hpp>

#include "s3_tab/profiles.hpp"
#include "s3_tab/s3_events.hpp"

namespace kavri::gui {

// The test size autotune measures with (32 MiB).
inline constexpr std::uint64_t kAutotuneBytes = 33'554'432;

// Reads the secret, opens the connection and checks it can reach the storage.
runtime::Task<void> connect_task(S3EventSender tx, Profile profile, std::string id, std::uint64_t epoch);
// One level of `folder` (relative to the integration's prefix), in listing order.
runtime::Task<void> browse_task(S3EventSender tx, s3::StorageBackend backend, std::string folder, std::string id,
                                std::uint64_t epoch);
runtime::Task<void> autotune_task(S3EventSender tx, s3::StorageBackend backend, std::string id, std::uint64_t epoch);
// Whether a local folder integration's folder can be used: it is a writable folder, or the
// nearest existing folder above it is (it is then created when the integration is used).
// Looks only; blocks on the disk.
Result<void> local_folder_usable(const std::string& folder);
// How long "Test connection" waits for the storage to answer before it says it did not.
inline constexpr std::chrono::seconds kProbeDeadline{15};
// The editor's "Test connection": the typed secret, else the saved one (else none). A local
// folder is only looked at, never created. Ends within kProbeDeadline on `clock` (the
// machine's when null): a storage that does not answer by then fails with kNoAnswer.
runtime::Task<void> probe_task(S3EventSender tx, Profile profile, std::optional<std::string> secret,
                               std::uint64_t editor_epoch, runtime::TaskClockPtr clock = nullptr);
// A new folder at `folder_path` (relative to the prefix): on object stores one empty ".keep".
runtime::Task<void> mkdir_task(S3EventSender tx, s3::StorageBackend backend, std::string folder_path, std::string name,
                               std::string id, std::uint64_t epoch);
// Whether uploading `name` into `folder` would overwrite or merge into something.
runtime::Task<void> check_destination_task(S3EventSender tx, s3::StorageBackend backend, std::string folder,
                                           UploadRequest request, std::string id, std::uint64_t epoch);
// What is at a download's local target (`dest` is the download folder): a file where the
// folder should be, something already at the target, or nothing. The disk is asked on the
// blocking pool: a slow mount never holds up the window.
runtime::Task<void> check_local_destination_task(S3EventSender tx, std::string dest, DownloadRequest request,
                                                 std::string id, std::uint64_t epoch);
// A "keep both" download's numbered free name beside the taken one, looked for on the
// blocking pool (it may try thousands of names).
runtime::Task<void> choose_local_name_task(S3EventSender tx, DownloadRequest request, std::string id, std::uint64_t epoch);
// The Google sign-in with `options` (the defaults when null). When the browser cannot be
// opened, the consent page's address is posted as DriveConsentAddress before the result.
runtime::Task<void> drive_signin_task(S3EventSender tx, std::uint64_t editor_epoch,
                                      s3::gdrive::DriveOptionsPtr options);

// The integration's saved secret, read on the blocking pool (the keychain call waits at most
// its deadline there, never on a runtime or GUI thread).
runtime::Task<Result<std::string>> read_secret_off_thread(std::string id);

// The listing steps themselves, for the tasks above and their tests.
runtime::Task<Result<std::vector<ObjectEntry>>> list_folder(const s3::StorageBackend& backend, std::string folder);
runtime::Task<Result<bool>> destination_taken(const s3::StorageBackend& backend, std::string folder, std::string name,
                                              bool is_folder);

// An RFC 3339 date-time in Unix seconds, or nothing when it does not parse.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

}  // namespace kavri::gui
