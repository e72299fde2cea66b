// The pieces every cloud transfer shares: the progress callback, the streamed download of one
// file, and the local file opened once for an upload and read by positioned ranges.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <kavri/cloud/client.hpp>
#include <kavri/cloud/error.hpp>
#include <kavri/cloud/stream.hpp>
#include <kavri/http/http.hpp>
#include <kavri/runtime/runtime.hpp>

namespace kavri::cloud {

// (done, total) in bytes; total 0 when unknown. Shared, called from runtime threads; it must
// return quickly.
using ProgressFn = std::shared_ptr<const std::function<void(std::uint64_t, std::uint64_t)>>;
ProgressFn make_progress(std::function<void(std::uint64_t, std::uint64_t)> f);
inline void report(const ProgressFn& p, std::uint64_t done, std::uint64_t total) {
  if (p && *p) (*p)(done, total);
}
// Calls `inner` with (done + offset, grand_total); the single file's total is ignored.
ProgressFn progress_with_offset(ProgressFn inner, std::uint64_t offset, std::uint64_t grand_total);

// GET {base}/file?path= streamed into `local` (parent folders made as needed), each piece
// written at its offset on the blocking pool, one write in flight. The file is created without
// following a final link (a link planted there fails the download); an existing file is
// truncated; a file made is given the mode the umask leaves of 0666. Errors: "download: …",
// "create {}: {}", "write {}: {}" or the refusal's CloudError.
// With `expected` (the size a listing gave), a body of another length fails, also one that
// ends cleanly without a declared length: "download: {remote} ended after {} of {} bytes", or
// "download: {remote} is longer than the {} bytes listed" (what goes beyond is not written).
runtime::Task<CloudResult<void>> download_file(const CloudClient& client, std::string remote,
                                               std::filesystem::path local, ProgressFn progress,
                                               std::optional<std::uint64_t> expected = std::nullopt);

// The local file of one upload: opened once, read by positioned ranges.
using UploadSource = SharedFile;

// What identifies the local file an upload reads: a resumed upload goes on only while all of it
// still matches.
struct FileIdentity {
  std::string path;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct OpenedUpload {
  UploadSource source;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // whole seconds; 0 when none
  FileIdentity identity;
};
// Opens `local` read-only on the blocking pool; "open {}: {}" on failure.
runtime::Task<CloudResult<OpenedUpload>> open_for_upload(std::filesystem::path local);

// Exactly `length` bytes at `offset`, read on the blocking pool; "short read" when the file
// ends first. Length 0 reads nothing.
runtime::Task<Result<std::string>> read_range(UploadSource source, std::uint64_t offset, std::size_t length);

// Fills all of `out` from `offset` with positioned reads on the calling thread; "short read"
// when the file ends first.
Result<void> read_exact(const UploadSource& source, std::uint64_t offset, std::span<std::uint8_t> out);

// Memory of whole pages mapped for this buffer alone, not taken from the allocator's heaps:
// a buffer reused for part after part is touched once, and its pages go back to the system
// the moment it ends (a heap would keep them, one copy per thread that freed one).
class PageBuffer {
 public:
  explicit PageBuffer(std::size_t capacity);
  ~PageBuffer();
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  // False when the system had no memory for it (data() is then null and capacity() 0).
  bool ok() const { return data_ != nullptr; }
  std::uint8_t* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
};

inline constexpr std::size_t kBodyPiece = 262'144;
// The streamed body of a one-request upload: pieces of at most 256 KiB from offset 0 up to
// `size`, progress(offset, size) after each; a failed read aborts the request with its error.
PieceSource file_body_stream(UploadSource source, std::uint64_t size, ProgressFn progress);

}  // namespace kavri::cloud
