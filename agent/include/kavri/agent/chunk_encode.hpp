// Chunk encoding for the send lanes: reads one chunk of a file, computes the value its chunk
// record carries (the plain BLAKE3 hash, or the chunk's BLAKE3 chaining value at its file
// offset) and, when the file is sent with a codec, compresses it with zstd (one frame) or
// LZ4 (one block), keeping the result only when smaller. A per-file compression gate skips
// data that does not compress while still probing one chunk in 64. Also the automatic zstd
// level task that moves the level along a fixed ladder from the pipeline's stage counters.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <kavri/agent/progress.hpp>
#include <kavri/core/integrity.hpp>
#include <kavri/core/plan.hpp>
#include <kavri/runtime/knobs.hpp>
#include <kavri/runtime/runtime.hpp>

namespace kavri::agent {

enum class Codec : std::uint8_t { kNone = 0, kZstd = 1, kLz4 = 2 };

// "zstd", "lz4" or "" for none.
const char* codec_name(Codec c);

struct EncodeContext {
  std::shared_ptr<const core::ChunkSource> source;
  bool cv_mode = false;       // chaining values at offset index * chunkSize
  Codec codec = Codec::kNone;
  std::shared_ptr<std::atomic<std::uint8_t>> zstd_level;  // read at every zstd chunk
  std::shared_ptr<core::CompressGate> gate;
  SharedProgress progress;  // may be null (benchmarks)
};

// Move-only: a chunk's buffers are megabytes, and a join hands a copyable result out by copy.
struct EncodedChunk {
  EncodedChunk() = default;
  EncodedChunk(EncodedChunk&&) = default;
  EncodedChunk& operator=(EncodedChunk&&) = default;
  EncodedChunk(const EncodedChunk&) = delete;
  EncodedChunk& operator=(const EncodedChunk&) = delete;
  // Its buffers go back to the chunk buffer pool for the next chunk.
  ~EncodedChunk();

  std::uint64_t index = 0;
  std::vector<std::uint8_t> plain;
  core::Hash32 hash{};
  std::optional<std::vector<std::uint8_t>> compressed;
  std::size_t body_size() const { return compressed ? compressed->size() : plain.size(); }
  std::span<const std::uint8_t> body() const { return compressed ? *compressed : plain; }
};

// Whether the first chunk's leading bytes name a compressed or media format.
bool sniff_compressed(std::span<const std::uint8_t> head);

// The whole encode of chunk `index`, on the calling thread. Fails on a read error, when the
// zstd context cannot be made or when the LZ4 output does not fit its buffer.
Result<EncodedChunk> encode_chunk(const EncodeContext& ctx, std::uint64_t index);

using EncodeJob = runtime::JoinHandle<Result<EncodedChunk>>;
// Starts encode_chunk on the blocking pool of `ex`'s runtime.
EncodeJob spawn_encode(const runtime::Executor& ex, EncodeContext ctx, std::uint64_t index);

// True unless the value is "0" (surrounding white space ignored); an absent value is on.
bool enabled_unless_zero(std::optional<std::string_view> value);
// enabled_unless_zero of the knob's value.
bool env_enabled_unless_zero(runtime::Knob k);
// The gate of a file: on when a codec is used and KAVRI_COMPRESS_GATE is not "0".
std::shared_ptr<core::CompressGate> new_compress_gate(std::string_view file_name, Codec codec);

// ---- automatic zstd level ----

inline constexpr std::array<int, 7> kZstdLadder{1, 3, 6, 9, 12, 15, 19};
// Starting level (and ceiling) of the level setting 0, 1, 2: 1, 3, 19.
int zstd_level_for_index(int level_index);

// Differences of the pipeline counters over one tick.
struct LevelDeltas {
  double read_bytes = 0, read_s = 0, compress_in = 0, compress_s = 0, wire = 0, send_s = 0, wall_s = 0;
};

struct LevelState {
  int ceiling = 1;
  int current = 1;
  std::uint32_t ticks = 2;  // since the last change, saturating
};

// One tick of the level control: the new level when it changes, else nothing.
std::optional<int> autolevel_tick(LevelState& st, const LevelDeltas& d, std::size_t lanes);

// How often the zstd level is looked at again.
inline constexpr std::chrono::seconds kAutolevelPeriod{2};
// Every kAutolevelPeriod adjusts `level` from the progress counters; runs until aborted.
runtime::Task<void> autolevel_task(SharedProgress progress, std::shared_ptr<std::atomic<std::uint8_t>> level,
                                   std::shared_ptr<std::atomic<std::size_t>> lanes, int ceiling);
// Spawns autolevel_task when `enabled` (zstd with KAVRI_COMPRESS_AUTOLEVEL on), else none.
std::optional<runtime::JoinHandle<void>> spawn_autolevel_task(const runtime::Executor& ex, bool enabled,
                                                              SharedProgress progress,
                                                              std::shared_ptr<std::atomic<std::uint8_t>> level,
                                                              std::shared_ptr<std::atomic<std::size_t>> lanes,
                                                              int level_index);

}  // namespace kavri::agent
