// Chunk decoding and commit: decompress (zstd frame or LZ4 block) to the exact length,
// verify, write at the offset, record the chaining value, mark the journal.
#include "kavri/agent/chunk_decode.hpp"

#include <lz4.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "kavri/blake3/blake3.hpp"
#include "kavri/core/buffer_pool.hpp"

namespace kavri::agent {

namespace {

std::int64_t ns_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
}

core::ProtoError perr(const char* code, std::string msg, ErrorKind kind = ErrorKind::kOther) {
  return core::ProtoError{code, std::move(msg), kind};
}

// Every byte is compared and the differences are ORed together, with no early exit, so the loop
// does the same work wherever the first difference lies.
bool ct_equal(const core::Hash32& a, const core::Hash32& b) {
  std::uint8_t d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return d == 0;
}

// One decompression context per blocking-pool thread, reused across chunks.
struct ZstdDCtx {
  // Creation can return null, which decompress checks before use. Freeing a null context is
  // allowed.
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  ~ZstdDCtx() { ZSTD_freeDCtx(dctx); }
};

// The buffers of one chunk go back to the pool however the decode ends.
struct GiveBack {
  // These are references, so what goes back is whatever the two vectors hold when the scope ends,
  // including a buffer moved into one of them later.
  std::vector<std::uint8_t>& a;
  std::vector<std::uint8_t>& b;
  ~GiveBack() {
    core::chunk_buffers().give(std::move(a));
    core::chunk_buffers().give(std::move(b));
  }
};

// The decompressed bytes, or the decompressor's text. The output buffer is reused, not
// cleared: only a decompression that yields exactly `expected` bytes is accepted.
Result<std::vector<std::uint8_t>> decompress(const std::vector<std::uint8_t>& body, std::uint8_t codec,
                                             std::int64_t expected) {
  std::vector<std::uint8_t> out = core::chunk_buffers().take(static_cast<std::size_t>(expected));
  if (codec == 1) {
    thread_local ZstdDCtx z;
    if (!z.dctx) return fail("cannot create zstd context");
    // Each frame on its own: nothing of the previous chunk carries over.
    ZSTD_DCtx_reset(z.dctx, ZSTD_reset_session_and_parameters);
    std::size_t r = ZSTD_decompressDCtx(z.dctx, out.data(), out.size(), body.data(), body.size());
    if (ZSTD_isError(r)) return fail("{}", ZSTD_getErrorName(r));
    if (r != out.size()) return fail("decompress: got {} bytes, expected {}", r, expected);
    return out;
  }
  if (codec == 2) {
    // LZ4 takes its lengths as int, so larger sizes must be refused before the casts below.
    if (body.size() > INT_MAX || out.size() > INT_MAX) return fail("lz4 block too large");
    int r = LZ4_decompress_safe(reinterpret_cast<const char*>(body.data()), reinterpret_cast<char*>(out.data()),
                                static_cast<int>(body.size()), static_cast<int>(out.size()));
    if (r < 0) return fail("lz4 block is malformed or exceeds {} bytes", expected);
    // LZ4 reports output that would not fit as a negative result, but a block that ends early
    // still succeeds, so a short result needs its own check.
    if (static_cast<std::size_t>(r) != out.size()) return fail("decompress: got {} bytes, expected {}", r, expected);
    return out;
  }
  return fail("unknown codec {}", codec);
}

}  // namespace

// The order of steps matters: the bytes are checked before they are written, and the journal is
// marked last, so a chunk that failed its hash or its write is never marked as done.
DecodeResult decode_chunk(DecodeInput in) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  std::vector<std::uint8_t> inflated;
  // Declared after inflated, so it is destroyed first and can still hand that vector back. The
  // body returns to the pool on the error paths too.
  GiveBack give_back{in.body, inflated};
  const std::vector<std::uint8_t>* data = &in.body;
  if (in.compressed.value_or(false)) {
    auto d = decompress(in.body, in.codec, in.expected_len);
    if (!d) return std::unexpected(perr("bad_frame", fmt::format("decompress chunk {}: {}", in.index, d.error().message)));
    inflated = std::move(*d);
    data = &inflated;
  }
  // This is the length check for bodies sent uncompressed; decompressed ones already have the
  // exact length.
  if (static_cast<std::int64_t>(data->size()) != in.expected_len)
    return std::unexpected(perr("bad_frame", fmt::format("invalid frame index={} (bad length)", in.index)));

  // Chunks lie back to back at a fixed size: index 3 with chunks of 1048576 bytes starts at
  // 3145728.
  const std::uint64_t offset = static_cast<std::uint64_t>(in.index) * static_cast<std::uint64_t>(in.chunk_size);
  bool ok;
  // With a table, in.hash is a chaining value, which depends on the chunk's place in the file, so
  // the offset goes into the check. Without one it is the plain BLAKE3 hash of the chunk alone.
  if (in.table) ok = core::chunk_cv_matches(*data, offset, in.chunk_size, in.hash);
  else ok = ct_equal(blake3::hash(blake3::Bytes(*data)), in.hash);
  if (!ok) return std::unexpected(perr("hash_mismatch", fmt::format("chunk {} hash mismatch", in.index)));
  const auto t1 = Clock::now();

  if (auto w = write_chunk(*in.file, in.writes.get(), *data, offset, in.index); !w) return std::unexpected(w.error());
  if (in.table) {
    std::lock_guard lk(in.table->mu);
    // The first commit fills the slot. A repeat with the same value passes, a different value is
    // an error, and at() throws if the index lies beyond the table.
    auto& slot = in.table->values.at(static_cast<std::size_t>(in.index));
    if (slot && !ct_equal(*slot, in.hash))
      return std::unexpected(perr("hash_mismatch", fmt::format("chunk {} committed twice with different content", in.index)));
    if (!slot) slot = in.hash;
  }
  if (in.before_mark) in.before_mark();
  if (auto m = in.journal->mark(in.index); !m)
    return std::unexpected(perr("io_error", fmt::format("journal mark {}: {}", in.index, m.error().message), m.error().kind));
  const auto t2 = Clock::now();
  // The first time covers decompression and the hash check, the second the write, the table and
  // the journal mark.
  return DecodeTimes{ns_between(t0, t1), ns_between(t1, t2)};
}

std::expected<void, core::ProtoError> write_chunk(core::PositionedFile& file, FileWrites* writes,
                                                  std::span<const std::uint8_t> data, std::uint64_t offset,
                                                  std::int64_t index) {
  std::unique_lock<std::mutex> writing;
  // With a FileWrites the mutex is held through the whole write, so chunks sharing it are written
  // one at a time. Without one, writing stays empty and nothing is locked.
  if (writes) writing = std::unique_lock(writes->mu);
  std::size_t done = 0;
  while (done < data.size()) {
    // A write may take only part of the data, so the loop goes on with the rest. A result of zero
    // becomes an error because it would otherwise repeat forever.
    auto w = file.write_at(data.subspan(done), offset + done);
    if (!w) return std::unexpected(perr("io_error", fmt::format("write chunk {}: {}", index, w.error().message), w.error().kind));
    if (*w == 0) return std::unexpected(perr("io_error", fmt::format("write chunk {}: failed to write whole buffer", index)));
    done += *w;
  }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> settle;
  if (writes && writes->keep > 0) {
    // The latest keep ranges stay in held, oldest first. With keep = 2, the third chunk pushes the
    // first out, and that range is flushed and dropped below.
    writes->held.emplace_back(offset, data.size());
    if (writes->held.size() > writes->keep) {
      settle = writes->held.front();
      writes->held.pop_front();
    }
  }
  // Released before the disk work so that other writers need not wait for a flush. The test is
  // needed because unlocking an empty unique_lock throws.
  if (writing) writing.unlock();
  // The chunk heads for the disk now, while later chunks arrive: the journal's syncs and the
  // final one then wait for little instead of the whole file at once.
  file.start_writeback(offset, data.size());
  if (settle) {
    if (auto s = file.flush_and_drop(settle->first, settle->second); !s)
      return std::unexpected(perr("io_error", fmt::format("write chunk {}: {}", index, s.error().message), s.error().kind));
  }
  return {};
}

// Keeps about 64 MiB of chunks, but at least two: 4 MiB chunks give 16, and 64 MiB chunks give 2
// instead of 1. The inner max avoids dividing by zero.
std::size_t chunks_kept_in_cache(std::int64_t chunk_size) {
  constexpr std::int64_t kBytes = 64ll << 20;
  return static_cast<std::size_t>(std::max<std::int64_t>(2, kBytes / std::max<std::int64_t>(chunk_size, 1)));
}

ResumeJournal::Hook journal_sync_hook(std::shared_ptr<core::PositionedFile> file) {
  // The hook shares ownership of the file, so the object stays alive for as long as the hook does.
  return [file = std::move(file)]() -> Result<void> { return file->sync_data(); };
}

}  // namespace kavri::agent
