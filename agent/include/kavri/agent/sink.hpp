// The file sink: the receiver's only way into the destination folder. It reserves a
// destination for each incoming file (collision names "name (n).ext"), creates the folders on
// the way without following symbolic links (every step opened relative to the folder before
// it), hands out the partial file (destination + ".kavri"), opens the resume journal, hashes
// the finished partial file and renames it into place without replacing anything.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/agent/resume.hpp"
#include "kavri/core/integrity.hpp"
#include "kavri/core/proto.hpp"
#include "kavri/runtime/result.hpp"

namespace kavri::agent {

// A relative path below the destination folder, as its components.
using RelPath = std::vector<std::string>;

inline constexpr const char* kPartialSuffix = ".kavri";
inline constexpr const char* kJournalSuffix = ".kavri-resume";

// The name of a destination's partial file or journal (`suffix` one of the above, or the
// journal's ".kavri-resume.tmp"): the file name and the suffix, or, for a name too long to
// take the suffixes within 255 bytes, a prefix of it, "~" and 16 hex digits of its BLAKE3
// hash before the suffix, so that every name the checks accept can be received and resumed.
std::string sibling_name(const std::string& leaf, std::string_view suffix);
// "stem (n)ext", the stem shortened at a character boundary when it would exceed 255 bytes.
std::string collision_name(const std::string& stem, int n, const std::string& ext);

// The manifest's relPath split at '/', or the file name alone when there is none.
RelPath rel_path_of(const core::FileManifest& m);

// 64 hex characters identifying one file at one relative path.
std::string file_identity(const RelPath& rel, const core::Hash32& root);

class FileSink {
 public:
  virtual ~FileSink() = default;
  virtual void reset_reservations() = 0;
  // Success, or a message (those blaming the manifest start with "bad_manifest: ").
  virtual Result<void> reserve_destination(const RelPath& rel, const core::FileManifest& m) = 0;
  virtual Result<std::shared_ptr<core::PositionedFile>> create_partial(const RelPath& rel,
                                                                      std::uint64_t size) = 0;
  virtual Result<std::shared_ptr<core::PositionedFile>> open_partial(const RelPath& rel) = 0;
  // Renames the partial file into place without replacing anything; the final path.
  virtual Result<std::filesystem::path> finalize(const RelPath& rel) = 0;
  virtual Result<void> discard_partial(const RelPath& rel) = 0;
  virtual Result<void> no_op() { return {}; }
  virtual Result<std::shared_ptr<ResumeJournal>> open_journal(const RelPath& rel,
                                                              const core::FileManifest& m) = 0;
  virtual std::filesystem::path natural_path(const RelPath& rel) const = 0;
  virtual std::vector<std::string> create_empty_dirs(const std::vector<std::string>& dirs) = 0;
  virtual Result<core::Hash32> hash_partial(const RelPath& rel) = 0;
  // The final path of a file of this identity that this sink already moved into place and
  // that is still there unchanged (same file, same size), also after reset_reservations: a
  // retry after a lost Done, in this session or a later one, recognises it instead of saving
  // it again as "name (1)".
  virtual std::optional<std::filesystem::path> finished_destination(const RelPath& rel,
                                                                   const core::FileManifest& m) = 0;
  // The reserved destination, or "destination was not reserved".
  virtual Result<std::filesystem::path> destination(const RelPath& rel) = 0;
  // A file that an earlier run verified and moved into place but was stopped before it
  // dropped the journal: the natural destination holds a file of the manifest's size and
  // root hash (hashed again here: blocking), no partial file is beside it and the journal
  // beside it holds every chunk. Drops that journal, remembers the file as finished and
  // gives its path; none in every other case.
  virtual std::optional<std::filesystem::path> recover_finished(const RelPath& rel, const core::FileManifest& m) = 0;
};

class FolderSink final : public FileSink {
 public:
  explicit FolderSink(std::filesystem::path base);

  void reset_reservations() override;
  Result<void> reserve_destination(const RelPath& rel, const core::FileManifest& m) override;
  Result<std::shared_ptr<core::PositionedFile>> create_partial(const RelPath& rel,
                                                              std::uint64_t size) override;
  Result<std::shared_ptr<core::PositionedFile>> open_partial(const RelPath& rel) override;
  Result<std::filesystem::path> finalize(const RelPath& rel) override;
  Result<void> discard_partial(const RelPath& rel) override;
  Result<std::shared_ptr<ResumeJournal>> open_journal(const RelPath& rel,
                                                      const core::FileManifest& m) override;
  std::filesystem::path natural_path(const RelPath& rel) const override;
  std::vector<std::string> create_empty_dirs(const std::vector<std::string>& dirs) override;
  Result<core::Hash32> hash_partial(const RelPath& rel) override;
  std::optional<std::filesystem::path> finished_destination(const RelPath& rel,
                                                           const core::FileManifest& m) override;
  Result<std::filesystem::path> destination(const RelPath& rel) override;
  std::optional<std::filesystem::path> recover_finished(const RelPath& rel, const core::FileManifest& m) override;

  // Overrides the folder saving is refused into (tests); none disables the check.
  void set_program_folder_for_tests(std::optional<std::filesystem::path> p);

 private:
  struct Reservation {
    std::vector<std::string> parents;  // validated folder components below the base
    std::string leaf;                  // chosen file name
    std::string identity;
    bool finalized = false;
  };
  Result<Reservation> lookup(const RelPath& rel);
  Result<DirHandle> open_parent(const Reservation& r);
  std::filesystem::path dest_of(const Reservation& r) const;
  bool claimed(const std::string& text) const;
  void claim(const std::filesystem::path& parent, const std::string& leaf);
  bool name_is_taken(const DirHandle& dir, const std::filesystem::path& parent,
                     const std::string& leaf, const core::FileManifest* adopt_for);
  Result<std::shared_ptr<core::PositionedFile>> open_partial_file(const RelPath& rel);

  std::filesystem::path base_;
  mutable std::mutex claimed_mu_;
  std::set<std::string> claimed_;
  std::mutex res_mu_;
  std::map<std::string, Reservation> reservations_;
  // Files moved into place, by relative path and identity; kept across sessions.
  struct Finished {
    std::string identity;
    std::filesystem::path path;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
  };
  std::map<std::string, Finished> finished_;
  std::optional<std::optional<std::filesystem::path>> program_folder_override_;
};

// Creates the base and the folders of `components` below it without following links; the
// opened folder that holds the last component (or the last component itself when it is a
// folder) and the joined path, or the sink's message.
Result<std::pair<DirHandle, std::filesystem::path>> ensure_dest_dirs(
    const std::filesystem::path& base, const std::vector<std::string>& components, bool last_is_folder);

// The folder of the running executable, canonicalised; computed once.
const std::optional<std::filesystem::path>& program_folder();

}  // namespace kavri::agent
