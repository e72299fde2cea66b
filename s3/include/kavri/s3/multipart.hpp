// The system's own S3 transfers over the multiconnect lanes: uploads through the object-store
// writer (parts of 16 MiB or more, one S3 store per lane address, resumed after an
// interruption through a per-user journal), and ranged parallel downloads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kavri/objstore/download.hpp"
#include "kavri/s3/backend.hpp"
#include "kavri/objstore/store.hpp"

namespace kavri::s3 {

inline constexpr std::uint64_t kLanePartSize = 16 * 1024 * 1024;

using TransferProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

struct MpJournal {
  std::uint32_t v = 1;
  std::string endpoint;
  std::string bucket;
  std::string key;
  std::string upload_id;
  std::uint64_t size = 0;
  std::uint64_t part_size = kLanePartSize;
  unsigned __int128 mtime_ns = 0;
};

std::string journal_to_json(const MpJournal& j);
Result<MpJournal> journal_from_json(std::string_view text);
// s3_multipart/{sha256 of "id|key"}.json in the user state folder; none when it cannot be made.
std::optional<std::filesystem::path> journal_path(std::string_view profile_id, std::string_view key);
std::optional<MpJournal> read_journal(const std::filesystem::path& path);
Result<void> write_journal(const std::filesystem::path& path, const MpJournal& j);
void remove_journal(const std::filesystem::path& path);
// Whether a journal was made from the local file as it is now (same size and modification
// time). The part size it records is the writer's to judge.
bool journal_matches(const MpJournal& j, std::uint64_t size, unsigned __int128 mtime_ns);
// The object-store writer's journal of one key of an integration, kept in the file above; the
// record counts as the same source while the local file keeps `size` and `mtime_ns`. None when
// the user state folder cannot be had.
std::shared_ptr<objstore::UploadJournal> file_journal(const Profile& profile, std::string key, std::uint64_t size,
                                                      unsigned __int128 mtime_ns);

// How many parts of `part_size` bytes may be in flight: the parallelism (at least 1) under the
// in-flight budget, at least one.
std::size_t part_concurrency(std::uint32_t parallelism, std::optional<std::uint64_t> budget_bytes,
                             std::uint64_t part_size = kLanePartSize);

// One local file to one object key through the object-store writer: one put up to
// `single_max` bytes, else parts of at least `min_part` bytes (more where the store's part
// limit needs it) that resume through the journal of `profile` and `key`.
struct FileUpload {
  objstore::StorePtr store;                  // control requests; the parts too without lanes
  std::vector<objstore::StorePtr> lanes;     // part i goes through lanes[i % size]
  std::vector<Counter> lane_counters;        // bytes each lane carried; a lane without one counts nothing
  Profile profile;                           // its id names the journal; none kept when empty
  std::filesystem::path local;
  std::string key;
  std::uint64_t single_max = objstore::kPartSize;
  std::uint64_t min_part = objstore::kPartSize;
  std::uint32_t parallelism = 4;
  TransferProgress progress;                 // (bytes moved, total), never from two threads at once
  std::function<void()> on_finishing;        // every part is in; the store assembles the object
};
runtime::Task<Result<void>> upload_file_parts(FileUpload up);

runtime::Task<Result<void>> multipart_upload(Profile profile, std::string secret, std::vector<std::string> lane_addrs,
                                             std::vector<Counter> counters, std::filesystem::path path, std::string key,
                                             TransferProgress progress, std::uint32_t parallelism,
                                             std::function<void()> on_finishing = {});

// The ranged download over the lanes: the same S3 store bound to each lane's address, range i
// through lanes[i % n] (so each range is checked, pinned to the object's ETag and retried as
// every store read is), its length added to counters[i % n] (when there is one) once on disk.
// `tuning` supplies the download road's other options (stall limit, clock); its parallelism,
// progress and range_done are set here.
runtime::Task<Result<void>> lanes_download(std::vector<objstore::StorePtr> lanes, std::vector<Counter> counters,
                                           objstore::Path path, std::filesystem::path local, TransferProgress progress,
                                           std::uint32_t parallelism, objstore::DownloadOptions tuning = {});

// lanes_download over an S3 store bound to each of `lane_addrs` (the default route when empty).
runtime::Task<Result<void>> ranged_download(Profile profile, std::string secret, std::vector<std::string> lane_addrs,
                                            std::vector<Counter> counters, std::string key, std::filesystem::path local,
                                            TransferProgress progress, std::uint32_t parallelism);

}  // namespace kavri::s3
