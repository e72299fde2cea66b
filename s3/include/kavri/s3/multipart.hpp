// The system's own S3 transfers over the signed lanes: multipart uploads of 16 MiB parts that
// resume after an interruption through a per-user journal, and ranged parallel downloads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kavri/objstore/download.hpp"
#include "kavri/s3/backend.hpp"
#include "kavri/s3/lanes.hpp"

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
bool journal_matches(const MpJournal& j, std::uint64_t size, unsigned __int128 mtime_ns);

// How many 16 MiB parts may be in flight: the parallelism (at least 1) under the in-flight
// budget, at least one.
std::size_t part_concurrency(std::uint32_t parallelism, std::optional<std::uint64_t> budget_bytes);

runtime::Task<Result<void>> abort_multipart(const LaneClient& lane, const Profile& profile, std::string secret, std::string key,
                                            std::string upload_id);

runtime::Task<Result<void>> multipart_upload(Profile profile, std::string secret, std::vector<std::string> lane_addrs,
                                             std::vector<Counter> counters, std::filesystem::path path, std::string key,
                                             TransferProgress progress, std::uint32_t parallelism);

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
