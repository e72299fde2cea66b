// Chunk decoding and commit on the receiving side: one claimed chunk record becomes committed
// file content. The body is decompressed to its exact length, verified against its BLAKE3
// value (plain hash, or chaining value at the chunk's offset) before any byte is written,
// written in place at its offset in the partial file and marked in the resume journal.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kavri/agent/resume.hpp"
#include "kavri/core/integrity.hpp"
#include "kavri/core/proto.hpp"

namespace kavri::agent {

// One chaining value per chunk index, set by the first commit of the chunk; read at the end of
// the file to form its root hash.
struct CommittedValues {
  explicit CommittedValues(std::size_t n) : values(n) {}
  std::mutex mu;
  std::vector<std::optional<core::ChainingValue>> values;
};

// The writes into one received file. They go one at a time, while decompression and
// verification of other chunks go on beside them: side by side, writes into one file only queue
// on the file's lock in the kernel, and on a slow disk the queued writers spin there. With
// `keep` set, the file holds only its last `keep` written chunks in the page cache: writing
// one more first waits for the oldest to reach the device and drops its pages, which then
// serve the next writes (fresh pages cost far more to fill than pages just given back).
struct FileWrites {
  explicit FileWrites(std::size_t keep_chunks = 0) : keep(keep_chunks) {}
  std::mutex mu;
  const std::size_t keep;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> held;  // offset and length, oldest first
};

// Chunks of `chunk_size` bytes a received file keeps in the page cache: 64 MiB, at least two.
std::size_t chunks_kept_in_cache(std::int64_t chunk_size);

// Writes a chunk's bytes at `offset` of the partial file: under the file's write lock when
// `writes` is given, then starts their write-back and, when the file keeps only its last chunks
// in the page cache, waits for the oldest held one to reach the device and drops it. A failure
// names chunk `index` ("write chunk N: ..."); the caller then marks nothing. Blocking.
std::expected<void, core::ProtoError> write_chunk(core::PositionedFile& file, FileWrites* writes,
                                                  std::span<const std::uint8_t> data, std::uint64_t offset,
                                                  std::int64_t index);

struct DecodeInput {
  std::vector<std::uint8_t> body;
  std::int64_t index = 0;
  std::int64_t expected_len = 0;
  core::Hash32 hash{};
  std::optional<bool> compressed;  // absent in the plain record form
  std::uint8_t codec = 0;          // 0 none, 1 zstd, 2 LZ4
  std::int64_t chunk_size = 0;
  std::shared_ptr<core::PositionedFile> file;
  std::shared_ptr<ResumeJournal> journal;
  std::shared_ptr<CommittedValues> table;  // present when verified by chaining values
  std::shared_ptr<FileWrites> writes;  // the file's, shared by all its chunks
  // Called once the chunk is verified and written, just before the journal marks it: whoever
  // sees the journal complete then also sees every chunk counted.
  std::function<void()> before_mark;
};

struct DecodeTimes {
  std::int64_t verify_ns = 0;
  std::int64_t write_ns = 0;
};

using DecodeResult = std::expected<DecodeTimes, core::ProtoError>;

// Runs on the blocking pool; never retries and never talks to the peer.
DecodeResult decode_chunk(DecodeInput in);

// The journal's pre-write hook: flushes the partial file's data so a sidecar never claims
// bytes that are not on disk.
ResumeJournal::Hook journal_sync_hook(std::shared_ptr<core::PositionedFile> file);

}  // namespace kavri::agent
