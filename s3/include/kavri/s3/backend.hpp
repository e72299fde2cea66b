// An opened storage integration and the helpers all storage code shares: key joining, object
// paths, local file names, lane statistics and progress counting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kavri/objstore/store.hpp"
#include "kavri/runtime/result.hpp"
#include "kavri/runtime/runtime.hpp"
#include "kavri/s3/gdrive_client.hpp"
#include "kavri/s3/providers.hpp"

namespace kavri::s3 {

// One stored storage integration (its secret is kept apart).
struct Profile {
  std::string id{};
  std::string name{};
  std::string provider_id{};
  std::string endpoint{};
  std::string region{};
  std::string bucket{};  // the folder path for a local-folder integration
  std::string access_key{};
  std::string prefix{};
  bool path_style = false;
  bool allow_http = false;
  bool checksum = false;
};

inline Profile clone_profile(const Profile& p) { return p; }

using gdrive::DriveSession;

// A store of the object-store client, or a Google Drive session; copies share either.
using StorageClient = std::variant<objstore::StorePtr, DriveSession>;

using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

struct LaneRecord {
  std::vector<std::string> addrs;
  std::vector<Counter> counters;
  std::chrono::steady_clock::time_point started;
};

struct LaneStats {
  std::mutex m;
  std::optional<LaneRecord> record;
};

struct StorageBackend {
  std::string prefix;
  Profile profile;
  std::string secret;
  std::vector<std::string> lane_addrs;
  StorageClient client;
  std::shared_ptr<LaneStats> lane_stats;
  std::uint32_t parallelism = 8;
  BackendKind kind = BackendKind::S3;

  const objstore::StorePtr* store() const { return std::get_if<objstore::StorePtr>(&client); }
  const DriveSession* drive() const { return std::get_if<DriveSession>(&client); }
  bool is_drive() const { return drive() != nullptr; }
  // The store every kind is reached through: the object store, or Drive's store over the
  // session; null when not connected.
  objstore::StorePtr object_store() const;
};

// Opens a profile and its secret into a backend; contacts no one.
runtime::Task<Result<StorageBackend>> open_backend(Profile profile, std::string secret);

// The object-store configuration of an S3-compatible profile, its requests leaving from
// `local_address` when one is given.
objstore::S3Config s3_config(const Profile& profile, const std::string& secret, std::optional<std::string> local_address);
// The backend's S3 store bound to one lane's local address (none: the default route): every
// lane speaks through the same store code as the browser does.
Result<objstore::StorePtr> lane_store(const StorageBackend& backend, std::optional<std::string> local_address);

std::vector<Counter> reset_lane_counters(LaneStats& stats, const std::vector<std::string>& addrs);

// Progress of one file of a folder transfer into the folder's shared counter.
struct ProgressState {
  Counter total;
  std::uint64_t last = 0;
};
void add_progress_bytes(ProgressState& st, std::uint64_t running_total);

// A request body handed out chunk by chunk, each counted as it goes.
class CountingChunkStream {
 public:
  CountingChunkStream(std::vector<std::string> chunks, Counter counter) : chunks_(std::move(chunks)), counter_(std::move(counter)) {}
  // The next chunk, or none at the end.
  std::optional<std::string> next();

 private:
  std::vector<std::string> chunks_;
  std::size_t at_ = 0;
  Counter counter_;
};

std::string region_or_default(std::string_view region);
std::string join_key(std::string_view base, std::string_view name);
std::string join_key3(std::string_view a, std::string_view b, std::string_view c);
std::string join_path_parts(const std::vector<std::string_view>& parts);
std::string key_basename(std::string_view key);
// The local name of a remote name: the shared rule of every page that saves to disk
// (runtime::local_file_name).
std::string sanitize_local_name(std::string_view remote);
objstore::Path store_path(std::string_view key);
bool is_missing_bucket_error(std::string_view text);
std::optional<std::uint64_t> parse_size_field(std::optional<std::string_view> text);
Result<std::string> random_token(std::size_t n);

}  // namespace kavri::s3
