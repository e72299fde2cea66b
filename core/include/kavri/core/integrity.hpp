// Chunk-level access to local files and the BLAKE3 root hash of a file formed from the
// chaining values of its chunks. A file moves in chunks of `chunk_size` bytes; chunk i's
// chaining value is the BLAKE3 chaining value of its bytes hashed as the non-root subtree
// that starts at input offset i * chunk_size, so the values of all chunks merge into the
// ordinary BLAKE3 hash of the whole file whatever order the chunks were hashed in.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kavri/core/proto.hpp"
#include "kavri/runtime/result.hpp"

namespace kavri::core {

using ChainingValue = std::array<std::uint8_t, 32>;

// A file read and written at explicit offsets, with no shared file position, so several
// threads may use one instance at once on different offsets. Failures carry the operating
// system's error text.
class PositionedFile {
 public:
  virtual ~PositionedFile() = default;
  // Reads up to buf.size() bytes at `offset`: the count read, 0 at the end of the file.
  virtual Result<std::size_t> read_at(std::span<std::uint8_t> buf, std::uint64_t offset) const = 0;
  // Writes up to data.size() bytes at `offset`: the count written (possibly fewer).
  virtual Result<std::size_t> write_at(std::span<const std::uint8_t> data, std::uint64_t offset) = 0;
  // Cuts or extends the file to `len` bytes.
  virtual Result<void> set_len(std::uint64_t len) = 0;
  // Flushes data and metadata to the device.
  virtual Result<void> sync_all() = 0;
  // Flushes data only.
  virtual Result<void> sync_data() = 0;
  // Starts writing bytes just written to the device without waiting for it, so that a later
  // sync finds little left to write. A hint: failures show in the sync that follows.
  virtual void start_writeback(std::uint64_t /*offset*/, std::uint64_t /*len*/) {}
  // Waits until the bytes written at `offset` are on the device and lets the page cache drop
  // them: a file written once, chunk by chunk, then holds only its last chunks in memory, and
  // the pages it gives back serve its next writes. A failure is kept: every later sync of the
  // file fails with it too (the system reports a failed write-back only once).
  virtual Result<void> flush_and_drop(std::uint64_t /*offset*/, std::uint64_t /*len*/) { return {}; }
};

// The file-backed form: pread, pwrite, ftruncate, fsync and fdatasync on one descriptor,
// which it owns and closes.
class FdPositionedFile final : public PositionedFile {
 public:
  explicit FdPositionedFile(int fd) : fd_(fd) {}
  ~FdPositionedFile() override;
  FdPositionedFile(const FdPositionedFile&) = delete;
  FdPositionedFile& operator=(const FdPositionedFile&) = delete;

  // Opens with open(2) `flags` (O_CLOEXEC is always added) and `mode` for created files.
  static Result<std::unique_ptr<FdPositionedFile>> open(const std::filesystem::path& path, int flags,
                                                        unsigned mode = 0600);

  Result<std::size_t> read_at(std::span<std::uint8_t> buf, std::uint64_t offset) const override;
  Result<std::size_t> write_at(std::span<const std::uint8_t> data, std::uint64_t offset) override;
  Result<void> set_len(std::uint64_t len) override;
  Result<void> sync_all() override;
  Result<void> sync_data() override;
  void start_writeback(std::uint64_t offset, std::uint64_t len) override;
  Result<void> flush_and_drop(std::uint64_t offset, std::uint64_t len) override;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::atomic<int> writeback_errno_{0};  // the first failed write-back seen by flush_and_drop
};

// An opened file together with its geometry (`size`, `chunk_size`, `chunk_count` of the
// manifest). `file` may be empty for fill_cvs_and_root when every value is already known.
struct ChunkSource {
  FileManifest manifest;
  std::unique_ptr<PositionedFile> file;
  // The chaining value of each chunk as the manifest's root was made from them (one per chunk,
  // in order), when the hashing kept them; empty otherwise. A chunk sent with its value from
  // here is not hashed a second time: bytes that changed since fail the receiver's check.
  std::vector<ChainingValue> chunk_cvs;
};

// Opens the file for reading only, with close-on-exec.
Result<ChunkSource> open_file_for_chunks(const std::filesystem::path& path, FileManifest manifest);

// The bytes of chunk `index`: chunk_size bytes, the last chunk shorter; an empty buffer for an
// index outside 0..chunk_count-1 or a chunk of no bytes. A file shorter than the manifest says
// fails with "short chunk read"; other failures carry the system's error. Safe to call from
// several threads at once.
Result<std::vector<std::uint8_t>> read_chunk(const ChunkSource& source, std::int64_t index);

// Chaining value of `bytes`, chunk `offset / chunk_size` of a file cut into `chunk_size`
// chunks, as the non-root subtree starting at byte `offset`. Only a chunk size that is a power
// of two of at least 1024 bytes cuts a file into whole BLAKE3 subtrees, so any other is
// refused, as are an offset that is not a multiple of it, no bytes, and more bytes than it.
Result<ChainingValue> chunk_chaining_value(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                                           std::int64_t chunk_size);
// Whether the chaining value of `bytes` at `offset` equals `expected`, compared in constant
// time; false for inputs chunk_chaining_value refuses.
bool chunk_cv_matches(std::span<const std::uint8_t> bytes, std::uint64_t offset, std::int64_t chunk_size,
                      const ChainingValue& expected);

// Chaining value of the subtree formed by a non-empty run of consecutive chunk values.
Result<ChainingValue> subtree_cv(std::span<const ChainingValue> cvs);
// Root hash of a file from the values of all its chunks of `chunk_size` bytes, in order; at
// least two values ("root_from_cvs needs >= 2 chunks" otherwise) and a chunk size that
// chunk_chaining_value accepts (the merged values are not the file's hash otherwise).
Result<Hash32> root_from_cvs(std::span<const ChainingValue> cvs, std::int64_t chunk_size);

// The receiver's last step of a file: computes the value of each listed chunk from the file
// (when `source.file` is set) into its slot, then gives the root over all slots. One slot per
// chunk, in chunk order. A failing read gives "cv read {index}: {error}". Files of no chunk or
// of one chunk have no chunk values to merge: their root is the hash of their bytes (read from
// the file for one chunk).
Result<Hash32> fill_cvs_and_root(const ChunkSource& source,
                                 std::vector<std::optional<ChainingValue>> slots,
                                 std::vector<std::int64_t> indices);

// Root hash of the whole file behind `source`, read chunk by chunk: equal to the BLAKE3 hash
// of its bytes.
Result<Hash32> file_root_hash(const ChunkSource& source);

}  // namespace kavri::core
