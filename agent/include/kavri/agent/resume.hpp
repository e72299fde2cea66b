// Resume journal of one incoming file: which chunks are already verified in its partial file,
// kept in a sidecar beside it (destination + ".kavri-resume") so that an interrupted receive
// continues with the chunks it lacks. Also the have-bitmap rule the sender checks every
// ResumeState against, and the small descriptor helpers the file sink shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kavri/core/proto.hpp"
#include "kavri/runtime/result.hpp"

namespace kavri::agent {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() { int f = fd_; fd_ = -1; return f; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A folder held open, so files in it are reached by name relative to it (openat) and a
// folder swapped for a link after the walk changes nothing.
using DirHandle = std::shared_ptr<const UniqueFd>;

// Opens `path` as a folder (following links: the caller chose it).
Result<DirHandle> open_dir(const std::filesystem::path& path);

// Bit i is byte i/8, mask 0x80 >> i%8: empty, or ceil(n/8) bytes with no bit set at n or above.
bool have_bitmap_is_canonical(std::span<const std::uint8_t> bitmap, std::int64_t n);

// Marks between two sidecar rewrites for a chunk size.
std::int64_t mark_threshold(std::int64_t chunk_size);

// Deletes a file; a missing file is success.
Result<void> remove_if_exists(const std::filesystem::path& path);
Result<void> remove_if_exists(const DirHandle& dir, const std::string& name);

// "refusing to follow a symlink in the destination: {}" when `path` is a symbolic link;
// success otherwise, also when it cannot be looked up.
Result<void> refuse_symlink(const std::filesystem::path& path);

// Opens `name` in `dir` (open(2) `flags`, `mode` for a file it creates) without following a
// link and without waiting on what is there: a FIFO, a device or a folder under that name is
// refused with "refusing a destination entry that is not a regular file: {shown}", a link with
// "refusing to follow a symlink in the destination: {shown}". Other failures carry the
// system's text and the kind of its error number. The descriptor is blocking again once the
// file is known to be a regular file.
Result<UniqueFd> open_regular_at(int dirfd, const std::string& name, int flags, const std::filesystem::path& shown,
                                 unsigned mode = 0666);

// Whether the sidecar `name` in `dir` is a valid journal of this manifest (same size, root hash
// and chunk count, canonical bitmap, correct mac). The file sink adopts an on-disk partial
// file only then.
bool sidecar_belongs_to(const DirHandle& dir, const std::string& name, const core::FileManifest& m);

// Whether that sidecar is a valid journal of this manifest that holds every chunk.
bool sidecar_is_complete(const DirHandle& dir, const std::string& name, const core::FileManifest& m);

class ResumeJournal {
 public:
  using Clock = std::chrono::steady_clock;
  using Hook = std::function<Result<void>()>;

  ResumeJournal(DirHandle dir, std::string sidecar_name, std::filesystem::path display_path,
                core::FileManifest manifest);

  bool is_marked(std::int64_t index) const;
  Result<void> mark(std::int64_t index);
  std::int64_t have_count() const;
  // None when no chunk is held, else a copy of the bitmap.
  std::optional<core::Bytes> snapshot() const;
  bool complete() const;
  Result<void> flush();
  // The same write, synced, once the owner has just synced the whole partial file itself:
  // the pre-write hook (the partial's data sync) would only repeat that sync.
  Result<void> flush_synced();
  Result<void> write_sidecar(const core::Bytes& bitmap);
  // Writes the sidecar as it stands now, before the partial file exists, so that a partial
  // on disk always has the journal that makes it ours. Not synced: it holds nothing a power
  // loss could take away, and a process killed at any point leaves it in place.
  Result<void> create_sidecar();
  // No sidecar write happens after this (the file is being cleaned away).
  void retire();
  // Set once by the owner; runs before every sidecar write.
  void set_pre_write_hook(Hook hook);
  // Replaces the monotonic clock (tests).
  void set_clock(std::function<Clock::time_point()> now);

  const core::FileManifest& manifest() const { return manifest_; }
  const std::filesystem::path& sidecar_path() const { return display_path_; }
  std::int64_t threshold() const { return threshold_; }

 private:
  friend std::shared_ptr<ResumeJournal> load_resume_journal(DirHandle, std::string,
                                                            std::filesystem::path,
                                                            const core::FileManifest&);
  DirHandle dir_;
  std::string name_;
  std::filesystem::path display_path_;
  core::FileManifest manifest_;
  std::array<std::uint8_t, 32> mac_key_{};

  mutable std::mutex state_mu_;
  core::Bytes bitmap_;
  Clock::time_point last_flush_;
  std::int64_t have_ = 0;
  std::int64_t threshold_ = 1;
  std::int64_t marks_since_flush_ = 0;
  std::function<Clock::time_point()> now_;

  // Restarts the count and the time since the last flush; returns a copy of the bitmap.
  core::Bytes start_flush();
  // `durable`: the sidecar is synced, after the pre-write hook when `hook` is set too.
  Result<void> write_sidecar(const core::Bytes& bitmap, bool durable, bool hook = true);

  std::mutex writer_mu_;
  Hook hook_;
  bool retired_ = false;
};

// Never fails: a missing, unreadable, tampered or mismatching sidecar gives a fresh journal.
std::shared_ptr<ResumeJournal> load_resume_journal(const std::filesystem::path& sidecar,
                                                   const core::FileManifest& m);
std::shared_ptr<ResumeJournal> load_resume_journal(DirHandle dir, std::string name,
                                                   std::filesystem::path display_path,
                                                   const core::FileManifest& m);

}  // namespace kavri::agent
