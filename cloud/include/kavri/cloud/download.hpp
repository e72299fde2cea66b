// One download job of the cloud page: a file, a folder file by file, or a folder as the ZIP
// archive the service builds. The bytes go to a hidden staging name beside the destination
// (created exclusively, never through a link); only a complete download, flushed to the disk,
// is moved onto the destination (with the mode the umask leaves of 0666, a folder's of 0777),
// and never over an item that exists unless the user chose to
// replace it: then the old item is moved to a backup name first and moved back when the new
// one cannot take its place. That replacement runs as one job that a cancel cannot split.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <kavri/cloud/client.hpp>
#include <kavri/cloud/transfer.hpp>
#include <kavri/runtime/task_clock.hpp>

namespace kavri::cloud {

// Where a job keeps its staging name once it has made it, so that a cancel can remove it.
struct StagingCell {
  std::mutex m;
  std::filesystem::path path;
  std::filesystem::path archive_tmp;
};

// The bounds of one folder walk: a service whose listings never end (a folder listed inside
// itself, ever deeper folders) ends the walk with an error instead of growing it for ever.
struct WalkLimits {
  std::size_t depth = 64;          // folder levels below the walked folder
  std::size_t entries = 200'000;   // entries of all listings together
  std::size_t listings = 20'000;   // listing requests
};

struct DownloadJob {
  ProgressFn progress;
  bool file_by_file = false;  // a folder, one request per file (wins over as_archive)
  bool as_archive = false;    // a folder as a ZIP archive
  CloudClient client;
  std::string remote_path;
  std::filesystem::path final_path;  // for an archive with ".zip" already appended
  bool replace = false;
  std::uint64_t transfer_id = 0;
  std::string display_name;
  // A single file: the size its listing gave; a body of another length fails the download.
  std::optional<std::uint64_t> expected_size{};
  WalkLimits walk_limits{};
  // The page's texts (translated): {name} and {dir}, and {n} for a folder; the race text's {path}.
  std::string saved_text = "Saved {name} \u2192 {dir}";
  std::string saved_folder_text = "Saved {n} object(s) from {name}/ \u2192 {dir}";
  std::string race_text = "The destination {path} appeared while downloading. Nothing was replaced.";
  // Added to a folder's text: {n} and {list} ("“remote” → “local”" items, comma separated).
  std::string renamed_text = "{n} item(s) renamed to names of their own on this disk: {list}.";
  std::string skipped_text = "{n} item(s) skipped: {list}.";
  // Why an item was skipped, after its name in the skipped list.
  std::string skip_no_name = "no name";
  std::string skip_slash = "its name holds “/” or “\\”";
  std::string skip_dot = "“.” and “..” name a folder, not an item of its own";
  std::string skip_twice = "listed twice";
  std::string more_text = "and {n} more";
  runtime::TaskClockPtr clock{};  // for the archive's busy waits; the machine's when unset
  std::shared_ptr<StagingCell> staging = std::make_shared<StagingCell>();
};

struct DownloadOutcome {
  bool failed = false;
  std::string text;
  // The staging name the job used (empty when none was made): the page removes what is left
  // there after a failure.
  std::filesystem::path staging_path;
};

runtime::Task<DownloadOutcome> cloud_download_to_disk(DownloadJob job);
// The page's download task: the job, then on failure the removal of what it left at its
// staging names.
runtime::Task<DownloadOutcome> cloud_download_task(DownloadJob job);

// Removes a file, a link (not what it points to) or a whole folder tree, on the blocking pool;
// nothing when there is nothing; errors are ignored.
runtime::Task<void> remove_local_path(std::filesystem::path path);

// ".{name}.kavri-{id}{suffix}" beside `final_path`, then "-1" … "-9999", then "-new": the
// name for attempt k (0 the plain one, 10000 the last).
std::filesystem::path staging_name(const std::filesystem::path& final_path, std::uint64_t id, unsigned k,
                                   std::string_view suffix);
// The first backup name beside `final_path` that nothing occupies (read without following a
// final link).
std::filesystem::path choose_backup_path(const std::filesystem::path& final_path, std::uint64_t id);

// Moves the complete item at `staging` to `final_path` (see above): "" on success, else the
// failure text. Runs blocking; flushes the item and its folder first.
std::string place_download(const std::filesystem::path& staging, const std::filesystem::path& final_path, bool replace,
                           std::uint64_t id, bool is_folder, const std::string& race_text);

}  // namespace kavri::cloud
