// The sender's live catalog: the shared, long-lived list of offered files. Files are added
// pending (announced while their BLAKE3 root hash is computed), turned ready in place by
// hashing workers that run on a scan thread's scoped workers, and read by the catalog
// writer and the per-file send through snapshots. Folders are expanded by a walk that
// keeps empty folders and lists what it passes over.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <kavri/core/integrity.hpp>
#include <kavri/core/proto.hpp>
#include <kavri/runtime/channel.hpp>
#include <kavri/runtime/result.hpp>

namespace kavri::agent {

inline constexpr std::uint64_t kHashReadBuffer = 64ull << 20;  // one read buffer per worker
inline constexpr std::size_t kMaxWalkPath = 4096;

// Chunk size for a file of `size` bytes: 4 MiB up to 16 TiB, 8 MiB up to 32 TiB, 16 MiB
// above; beyond 4 PiB the size doubles (to at most 64 MiB) so the chunk count stays within
// the receiver's cap of 2^28.
std::uint64_t chunk_size_for(std::uint64_t size);
// ceil(size / chunk), 0 for an empty file.
std::uint64_t chunk_count_for(std::uint64_t size, std::uint64_t chunk);

struct PendingEntry {
  std::string name;
  std::string rel_path;
  std::shared_ptr<std::atomic<std::int64_t>> progress;  // ms of hashing left, -1 unknown
  std::uint64_t id = 0;
  std::uint64_t size = 0;
};

struct ReadyEntry {
  std::string name;
  std::string rel_path;
  std::uint64_t size = 0;
  std::uint64_t chunk_size = 0;
  std::uint64_t chunk_count = 0;
  core::Hash32 root_hash{};
  std::shared_ptr<core::ChunkSource> source;  // open for chunk reads until the entry goes
  std::uint64_t id = 0;
};

using CatalogEntry = std::variant<PendingEntry, ReadyEntry>;

struct HashJob {
  std::uint64_t id = 0;
  std::string path;
};

// Jobs of one scan, popped from the front by its workers.
struct HashQueue {
  std::mutex m;
  std::deque<HashJob> jobs;
};

// What the GUI shows per entry.
struct CatalogDisplay {
  std::string name;
  std::string rel_path;
  std::uint64_t id = 0;
  std::uint64_t size = 0;
  std::uint64_t hash_eta_ms = 0;
  bool pending = false;
};

class LiveCatalog {
 public:
  LiveCatalog();

  // Bumps the change version and wakes every waiter.
  void bump();
  std::uint64_t version() const;
  // A receiver of the change notifier, positioned at the current version.
  runtime::WatchReceiver<std::uint64_t> subscribe() const;

  std::mutex entries_m;
  std::vector<CatalogEntry> entries;
  std::mutex dirs_m;
  std::vector<std::string> empty_dirs;
  std::atomic<std::uint64_t> next_id{0};
  // Hashing failures ("manifest {path}: {error}"), for the send-list page to show.
  std::mutex failures_m;
  std::vector<std::string> failures;

 private:
  explicit LiveCatalog(
      std::pair<runtime::WatchSender<std::uint64_t>, runtime::WatchReceiver<std::uint64_t>> ch);
  mutable std::mutex version_m_;
  std::uint64_t version_ = 0;
  runtime::WatchSender<std::uint64_t> tx_;
  runtime::WatchReceiver<std::uint64_t> rx_;
};

using LiveCatalogPtr = std::shared_ptr<LiveCatalog>;

LiveCatalogPtr live_catalog_new();

// Appends a pending entry for the file at `path` (size from its metadata), bumps the
// notifier and returns the job that hashes it.
Result<HashJob> live_catalog_add_file(LiveCatalog& cat, const std::string& path, const std::string& rel_path);
// Appends the folders not already listed, then bumps once.
void live_catalog_add_empty_dirs(LiveCatalog& cat, const std::vector<std::string>& dirs);

std::vector<core::FileManifest> live_catalog_manifests(LiveCatalog& cat);
// The number of entries, pending ones included.
std::size_t live_catalog_size(LiveCatalog& cat);
struct CatalogTotals {
  std::uint64_t chunks = 0, bytes = 0;
};
// Chunks and bytes of the entries at `indices` (those in range), as their manifests give them.
CatalogTotals live_catalog_totals(LiveCatalog& cat, std::span<const std::uint64_t> indices);
std::vector<std::string> live_catalog_empty_dirs(LiveCatalog& cat);
std::vector<CatalogDisplay> live_catalog_snapshot(LiveCatalog& cat);
// The ready entry's chunk source and manifest by catalog position, or none (pending/out of range).
std::optional<ReadyEntry> live_catalog_ready_at(LiveCatalog& cat, std::size_t index);
// Removes every entry larger than `limit`; (name, size) of each, in list order.
std::vector<std::pair<std::string, std::uint64_t>> live_catalog_remove_oversized(LiveCatalog& cat,
                                                                                std::uint64_t limit);
std::vector<std::string> live_catalog_failures(LiveCatalog& cat);

struct WalkLists {
  std::vector<std::pair<std::string, std::string>> files;  // (path, relPath)
  std::vector<std::string> empty_dirs;
  std::vector<std::string> skipped;
};

// Expands `folder` (offered as `rel`) depth first, items in bytewise name order.
Result<void> catalog_dir_walk(const std::string& folder, const std::string& rel, WalkLists& lists);

// What the send-list page does with the paths the user picked: each folder is walked (offered
// under its own name), every file becomes a pending entry, empty folders are listed. Returns
// the hashing jobs (for start_catalog_scan) and the skipped lines; the first error stops it.
struct AddedPaths {
  std::vector<HashJob> jobs;
  std::vector<std::string> skipped;
};
Result<AddedPaths> live_catalog_add_paths(LiveCatalog& cat, const std::vector<std::string>& paths);

// One hashing worker: hashes jobs from the queue until it is empty.
void hash_catalog_entries(HashQueue& queue, LiveCatalog& cat);
// The manifest hashing of one job (reading, hashing, opening for chunk reads, turning the
// entry ready). A failure removes the entry and records the text in the catalog's failures.
void hash_catalog_item(const HashJob& job, LiveCatalog& cat);

// Number of scan workers for `items` jobs: min(items, available processors, or 4 when unknown).
std::size_t scan_worker_count(std::size_t items, std::size_t available);
// Runs the scan on the calling thread: scoped workers over the jobs, joined before it returns.
// Returns the number of workers it started.
std::size_t run_catalog_scan(std::vector<HashJob> jobs, LiveCatalogPtr cat);
// Starts the scan on a detached thread of its own.
void start_catalog_scan(std::vector<HashJob> jobs, LiveCatalogPtr cat);

}  // namespace kavri::agent
