// Chunk reads of local files and the root hash over chunk chaining values.
#include <fcntl.h>

#include <bit>

#include "kavri/core/buffer_pool.hpp"
#include "kavri/blake3/blake3.hpp"
#include "kavri/core/integrity.hpp"

namespace kavri::core {
namespace {

namespace b3 = kavri::blake3;

// Chunk values merge into the file's BLAKE3 hash only when every chunk is a whole BLAKE3
// subtree: a power of two of 1024-byte BLAKE3 chunks.
Result<void> check_chunk_size(std::int64_t chunk_size) {
  if (chunk_size < static_cast<std::int64_t>(b3::kChunkLen) ||
      !std::has_single_bit(static_cast<std::uint64_t>(chunk_size)))
    return fail("chunk size {} is not a power of two of at least 1024 bytes", chunk_size);
  return {};
}

}  // namespace

Result<ChunkSource> open_file_for_chunks(const std::filesystem::path& path, FileManifest manifest) {
  auto file = KAVRI_TRY(FdPositionedFile::open(path, O_RDONLY));
  return ChunkSource{std::move(manifest), std::move(file), {}};
}

Result<std::vector<std::uint8_t>> read_chunk(const ChunkSource& source, std::int64_t index) {
  const FileManifest& m = source.manifest;
  if (index < 0 || index >= m.chunk_count) return std::vector<std::uint8_t>{};
  std::int64_t offset = 0;
  if (__builtin_mul_overflow(index, m.chunk_size, &offset))
    return fail("chunk {} lies beyond any file", index);
  const std::int64_t len = index == m.chunk_count - 1 ? m.size - offset : m.chunk_size;
  if (len <= 0) return std::vector<std::uint8_t>{};
  // A manifest whose size exceeds its chunks must not make us allocate the difference.
  if (len > m.chunk_size) return fail("chunk {} is longer than the chunk size {}", index, m.chunk_size);
  if (!source.file) return fail("chunk source has no open file");

  // A reused buffer: every byte of it is read into below (a short file fails).
  std::vector<std::uint8_t> buf = chunk_buffers().take(static_cast<std::size_t>(len));
  std::size_t done = 0;
  while (done < buf.size()) {
    const std::size_t n = KAVRI_TRY(source.file->read_at(std::span(buf).subspan(done),
                                                         static_cast<std::uint64_t>(offset) + done));
    if (n == 0) return fail("short chunk read");
    done += n;
  }
  return buf;
}

Result<ChainingValue> chunk_chaining_value(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                                           std::int64_t chunk_size) {
  KAVRI_TRY(check_chunk_size(chunk_size));
  if (bytes.empty()) return fail("chunk chaining value of no bytes");
  const auto size = static_cast<std::uint64_t>(chunk_size);
  if (offset % size != 0) return fail("chunk offset {} is not a multiple of the chunk size {}", offset, chunk_size);
  if (bytes.size() > size) return fail("chunk of {} bytes is longer than the chunk size {}", bytes.size(), chunk_size);
  return b3::subtree_cv(bytes, offset);
}

bool chunk_cv_matches(std::span<const std::uint8_t> bytes, std::uint64_t offset, std::int64_t chunk_size,
                      const ChainingValue& expected) {
  const auto cv = chunk_chaining_value(bytes, offset, chunk_size);
  if (!cv) return false;
  // Constant time: no early exit on the first differing byte.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) diff |= (*cv)[i] ^ expected[i];
  return diff == 0;
}

Result<ChainingValue> subtree_cv(std::span<const ChainingValue> cvs) {
  if (cvs.empty()) return fail("subtree_cv needs >= 1 chunk");
  return b3::merge_cvs(cvs);
}

Result<Hash32> root_from_cvs(std::span<const ChainingValue> cvs, std::int64_t chunk_size) {
  if (cvs.size() < 2) return fail("root_from_cvs needs >= 2 chunks");
  KAVRI_TRY(check_chunk_size(chunk_size));
  return b3::root_from_cvs(cvs);
}

Result<Hash32> fill_cvs_and_root(const ChunkSource& source,
                                 std::vector<std::optional<ChainingValue>> slots,
                                 std::vector<std::int64_t> indices) {
  const FileManifest& m = source.manifest;
  // No chunk values to merge: an empty file, or one whose single chunk is the root itself.
  if (m.chunk_count <= 0 || m.size <= 0) return b3::hash(std::span<const std::uint8_t>{});
  if (m.chunk_count == 1) {
    if (!source.file) return fail("root of a one-chunk file needs the file");
    auto bytes = read_chunk(source, 0);
    if (!bytes) return fail(std::move(bytes.error()).context("cv read 0"));
    return b3::hash(*bytes);
  }
  KAVRI_TRY(check_chunk_size(m.chunk_size));
  if (slots.size() != static_cast<std::uint64_t>(m.chunk_count))
    return fail("{} chaining value slots for {} chunks", slots.size(), m.chunk_count);

  if (source.file) {
    for (const std::int64_t i : indices) {
      if (i < 0 || i >= m.chunk_count)
        return fail("cv read {}: chunk index out of range", i);
      auto bytes = read_chunk(source, i);
      if (!bytes) return fail("cv read {}: {}", i, bytes.error().message);
      auto cv = chunk_chaining_value(*bytes, static_cast<std::uint64_t>(i * m.chunk_size), m.chunk_size);
      if (!cv) return fail("cv read {}: {}", i, cv.error().message);
      slots[static_cast<std::size_t>(i)] = *cv;
      chunk_buffers().give(std::move(*bytes));
    }
  }

  std::vector<ChainingValue> cvs;
  cvs.reserve(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) return fail("no chaining value for chunk {}", i);
    cvs.push_back(*slots[i]);
  }
  return root_from_cvs(cvs, m.chunk_size);
}

Result<Hash32> file_root_hash(const ChunkSource& source) {
  const FileManifest& m = source.manifest;
  if (m.chunk_count <= 0 || m.size <= 0) return b3::hash(std::span<const std::uint8_t>{});
  if (m.chunk_count == 1) {
    auto bytes = read_chunk(source, 0);
    if (!bytes) return fail(std::move(bytes.error()).context("read chunk 0"));
    return b3::hash(*bytes);
  }
  KAVRI_TRY(check_chunk_size(m.chunk_size));
  std::vector<ChainingValue> cvs;
  cvs.reserve(static_cast<std::size_t>(m.chunk_count));
  for (std::int64_t i = 0; i < m.chunk_count; ++i) {
    auto bytes = read_chunk(source, i);
    if (!bytes) return fail("read chunk {}: {}", i, bytes.error().message);
    auto cv = chunk_chaining_value(*bytes, static_cast<std::uint64_t>(i * m.chunk_size), m.chunk_size);
    if (!cv) return fail("read chunk {}: {}", i, cv.error().message);
    cvs.push_back(*cv);
    chunk_buffers().give(std::move(*bytes));
  }
  return root_from_cvs(cvs, m.chunk_size);
}

}  // namespace kavri::core
