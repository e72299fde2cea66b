// One road from an object to a local file, whatever holds the object (a store, a store per
// lane, Google Drive): the object's size and version first, then byte ranges of that version
// only, each checked against its length and written at its offset into a temporary file of
// this download's own beside the target; the file is flushed to disk and renamed over the
// target last. A download that fails or is dropped leaves the target as it was and removes
// its temporary file, unless it was given a KeptDownload: then the file and the ranges on
// disk in it stay there for a later download of the same object version to go on from.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/objstore/store.hpp"

namespace kavri::objstore {

// Ranges of a download: 16 MiB each but the last. A range is never held whole: its bytes go to
// their offsets in the file as they arrive.
inline constexpr std::uint64_t kDownloadRange = 16 * 1024 * 1024;
// The end of every temporary download file's name.
inline constexpr std::string_view kPartSuffix = ".kavri-part";

// A temporary file of one download: "<target>.<random>.kavri-part" beside the target, created
// exclusively (never an existing file, never through a link), so two downloads to one target
// never share or remove each other's file. Removed when dropped unless committed.
class PartFile {
 public:
  // Fails with "create {target}: {error}".
  static Result<PartFile> create(const std::filesystem::path& target, unsigned mode = 0666);
  PartFile(PartFile&& o) noexcept;
  PartFile& operator=(PartFile&& o) noexcept;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile();

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& target() const { return target_; }
  int fd() const { return fd_; }
  // "allocate {target}: {error}".
  Result<void> set_size(std::uint64_t size);
  // All of `data` at `offset`; "write {target}: {error}".
  Result<void> write_at(std::string_view data, std::uint64_t offset) const;
  // All of `data` after what was appended before; "write {target}: {error}".
  Result<void> append(std::string_view data);
  // Empty again, the next append at its start (an answer that starts over).
  Result<void> rewind();
  // Flushes the file to disk, closes it and renames it over the target: "flush {target}: {error}"
  // or "rename {target}: {error}" when a step fails, and the target stays as it was.
  Result<void> commit();
  // Removes the file now (a download that failed or was dropped), whoever still writes to it.
  void discard();
  // Whether the file is still there as this object wrote it: open, its name a regular file
  // (not a link) that is the file open here, `size` bytes long.
  bool intact(std::uint64_t size) const;
  // Whether its name is still a regular file (not a link) that is the file open here.
  bool names_this_file() const;
  // Lets go of the name without removing what lies under it now (it is no longer this file).
  void abandon() { removed_ = true; }

 private:
  PartFile(std::filesystem::path path, std::filesystem::path target, int fd)
      : path_(std::move(path)), target_(std::move(target)), fd_(fd) {}
  std::filesystem::path path_;
  std::filesystem::path target_;
  int fd_ = -1;
  std::uint64_t appended_ = 0;
  bool committed_ = false;
  bool removed_ = false;
};

// Whether a file name is one of a download's temporary files.
bool is_part_file_name(std::string_view name);
// The temporary files of downloads to `target` that lie beside it now.
std::vector<std::filesystem::path> part_files_of(const std::filesystem::path& target);

using ByteCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// Where one object's bytes come from.
struct RangeSource {
  std::uint64_t size = 0;
  // The version every range must be of (an ETag, a generation); empty when there is none.
  std::string version;
  // Exactly the bytes of range `r` (number `index`, from 0) of that version, handed to `write`
  // as they arrive (as Store::read_range does), and how many there were; another version
  // fails. `arrived` (never null) grows by the body's bytes as they arrive, on any thread; an
  // attempt that is thrown away takes its bytes back from it.
  std::function<Task<Result<std::uint64_t>>(std::size_t index, GetRange r, std::string version, ByteCounter arrived,
                                            RangeWriter write)>
      fetch;
};

class KeptDownload;
using KeptDownloadPtr = std::shared_ptr<KeptDownload>;

struct DownloadOptions {
  std::uint32_t parallelism = 1;  // ranges in flight at most; 0 counts as 1
  std::uint64_t range_size = kDownloadRange;
  // (bytes arrived and not taken back, object size), on the download's task: on every tick
  // while ranges arrive, and (size, size) at the end.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
  // Once range `index` is on disk, with its length.
  std::function<void(std::size_t index, std::uint64_t length)> range_done;
  // Bytes of range `index` as they arrive (the lanes' byte counters): +n on every tick while
  // the range moves and when it is on disk, -n when an attempt's bytes are thrown away or the
  // range fails. On the download's task.
  std::function<void(std::size_t index, std::int64_t bytes)> on_bytes;
  // A download that receives fewer than `min_bytes` within `window` fails as stalled, so a
  // trickle cannot hold it for ever. Ticks measure it, read from `now` (steady clock unset).
  std::chrono::milliseconds window{60'000};
  std::uint64_t min_bytes = 16 * 1024;
  std::chrono::milliseconds tick{200};
  std::function<std::chrono::steady_clock::time_point()> now;
  unsigned mode = 0666;
  // When set, a download that fails or is dropped leaves its temporary file and the ranges on
  // disk in it here, and a download given one that holds the same object (size and version)
  // fetches only the ranges missing from it; any other starts from byte 0 in a new file.
  KeptDownloadPtr keep;
};

// What downloads of one object leave to each other: the temporary file, the object's size and
// version, and which ranges are on disk in it (each checked against its length, written whole
// at its offset, of that version). Shared by the download running on it and whoever keeps it
// for a retry; the last one to let go removes the file. Thread-safe.
class KeptDownload {
 public:
  KeptDownload() = default;
  KeptDownload(const KeptDownload&) = delete;
  KeptDownload& operator=(const KeptDownload&) = delete;
  ~KeptDownload() { discard(); }

  // Bytes of the ranges on disk.
  std::uint64_t bytes() const;
  // The temporary file kept, empty when there is none.
  std::filesystem::path path() const;
  // Removes the temporary file now (a download still writing to it is not taken into account).
  void discard();

  // The download road's side: claims the handle for a new download of `size` bytes of `version`
  // in ranges of `range` (a download still winding down on it records nothing from then on).
  struct Claim {
    std::shared_ptr<PartFile> file;
    std::uint64_t range = 0;
    std::vector<bool> have;  // by range index
    std::uint64_t bytes = 0;
    std::uint64_t lease = 0;
  };
  Result<Claim> claim(const std::filesystem::path& target, unsigned mode, std::uint64_t size, const std::string& version,
                      std::uint64_t range);
  void mark(std::uint64_t lease, std::size_t index, std::uint64_t length);
  // Nothing is kept any more: the file was renamed over the target, or closed by a failed flush
  // or rename (then removed once the download lets go of it).
  void release(std::uint64_t lease);

 private:
  mutable std::mutex m_;
  std::uint64_t lease_ = 0;
  std::shared_ptr<PartFile> file_;
  std::uint64_t size_ = 0;
  std::string version_;
  std::uint64_t range_ = 0;
  std::vector<bool> have_;
  std::uint64_t bytes_ = 0;
};

// Downloads the source to `target`: parent folders created, a PartFile of its own, ranges in
// flight at most `parallelism`, each written at its offset, fsync and rename checked. Errors:
// "create {}: {}", "allocate {}: {}", "write {}: {}", "flush {}: {}", "rename {}: {}",
// "download stalled: less than {} bytes in {} s", a range's length ("get {} bytes {}-{}: the
// store sent {} bytes") or the source's own text unchanged. With `opt.keep` holding ranges of
// this object, progress starts at their bytes and only the other ranges are fetched.
Task<Result<void>> download_to_file(RangeSource source, std::filesystem::path target, DownloadOptions opt);

// An object of a store as a source: its HEAD gives size and ETag, and range i goes through
// stores[i % stores.size()] (one store, or the same store bound to each lane) with If-Match,
// by Store::read_range.
Task<Result<RangeSource>> store_source(std::vector<StorePtr> stores, Path path);

}  // namespace kavri::objstore
