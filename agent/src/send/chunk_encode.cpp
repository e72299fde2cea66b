// Chunk encoding: read, hash or chaining value, gated zstd/LZ4 compression, stage counters;
// and the automatic zstd level.
#include "kavri/agent/chunk_encode.hpp"

#include <lz4.h>
#include <zstd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include <kavri/blake3/blake3.hpp>
#include <kavri/core/buffer_pool.hpp>
#include <kavri/runtime/env.hpp>
#include <kavri/runtime/knobs.hpp>
#include <kavri/runtime/log.hpp>

namespace kavri::agent {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t ns_between(Clock::time_point a, Clock::time_point b) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count());
}

bool starts_with(std::span<const std::uint8_t> s, std::size_t at, std::string_view magic) {
  if (s.size() < at + magic.size()) return false;
  return std::memcmp(s.data() + at, magic.data(), magic.size()) == 0;
}

// One compression context per blocking-pool thread, reused across chunks.
struct ZstdCtx {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ~ZstdCtx() { ZSTD_freeCCtx(cctx); }
};

enum class Outcome { kSmaller, kMiss, kJobFailed };

Outcome compress(Codec codec, int level, std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out,
                 std::string& why) {
  if (codec == Codec::kZstd) {
    thread_local ZstdCtx z;
    if (!z.cctx) {
      why = "zstd context could not be created";
      return Outcome::kJobFailed;
    }
    ZSTD_CCtx_reset(z.cctx, ZSTD_reset_session_and_parameters);
    if (ZSTD_isError(ZSTD_CCtx_setParameter(z.cctx, ZSTD_c_compressionLevel, level))) return Outcome::kMiss;
    if (ZSTD_isError(ZSTD_CCtx_loadDictionary(z.cctx, nullptr, 0))) return Outcome::kMiss;
    out = core::chunk_buffers().take(ZSTD_compressBound(in.size()));
    std::size_t n = ZSTD_compress2(z.cctx, out.data(), out.size(), in.data(), in.size());
    if (ZSTD_isError(n)) return Outcome::kMiss;
    out.resize(n);
  } else {
    const std::size_t cap = in.size() * 55 / 50 + 20;
    out = core::chunk_buffers().take(cap);
    // LZ4's default table holds 4096 four-byte entries; below 64 KiB it uses two-byte ones.
    int n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                                 static_cast<int>(in.size()), static_cast<int>(cap));
    if (n <= 0) {
      why = "lz4 output does not fit its buffer";
      return Outcome::kJobFailed;
    }
    out.resize(static_cast<std::size_t>(n));
  }
  return out.size() < in.size() ? Outcome::kSmaller : Outcome::kMiss;
}

}  // namespace

EncodedChunk::~EncodedChunk() {
  core::chunk_buffers().give(std::move(plain));
  if (compressed) core::chunk_buffers().give(std::move(*compressed));
}

const char* codec_name(Codec c) {
  switch (c) {
    case Codec::kZstd:
      return "zstd";
    case Codec::kLz4:
      return "lz4";
    default:
      return "";
  }
}

bool sniff_compressed(std::span<const std::uint8_t> s) {
  if (s.size() < 3) return false;
  auto at = [&](std::size_t i) { return s[i]; };
  using namespace std::string_view_literals;
  if (starts_with(s, 0, "\x50\x4B\x03\x04"sv)) return true;                 // ZIP
  if (starts_with(s, 0, "\x1F\x8B\x08"sv)) return true;                     // gzip
  if (starts_with(s, 0, "\x37\x7A\xBC\xAF\x27\x1C"sv)) return true;         // 7-Zip
  if (starts_with(s, 0, "\x52\x61\x72\x21\x1A\x07"sv)) return true;         // RAR
  if (starts_with(s, 0, "\xFD\x37\x7A\x58\x5A\x00"sv)) return true;         // xz
  if (starts_with(s, 0, "\x28\xB5\x2F\xFD"sv)) return true;                 // zstd
  if (starts_with(s, 0, "\x89\x50\x4E\x47\x0D\x0A\x1A\x0A"sv)) return true; // PNG
  if (starts_with(s, 0, "\xFF\xD8\xFF"sv)) return true;                     // JPEG
  if (starts_with(s, 0, "GIF87a"sv) || starts_with(s, 0, "GIF89a"sv)) return true;
  if (starts_with(s, 0, "fLaC"sv) || starts_with(s, 0, "OggS"sv)) return true;
  if (starts_with(s, 0, "\x1A\x45\xDF\xA3"sv)) return true;                 // Matroska, WebM
  if (s.size() >= 10 && starts_with(s, 0, "ID3"sv) && at(3) >= 2 && at(3) <= 4 && at(6) < 0x80 && at(7) < 0x80 &&
      at(8) < 0x80 && at(9) < 0x80) {
    return true;
  }
  if (s.size() >= 10 && starts_with(s, 0, "BZh"sv) && at(3) >= '1' && at(3) <= '9' && starts_with(s, 4, "1AY&SY"sv)) {
    return true;
  }
  if (starts_with(s, 4, "ftyp"sv)) return true;  // ISO media
  if (starts_with(s, 0, "RIFF"sv) && (starts_with(s, 8, "AVI "sv) || starts_with(s, 8, "WEBP"sv))) return true;
  return false;
}

Result<EncodedChunk> encode_chunk(const EncodeContext& ctx, std::uint64_t index) {
  EncodedChunk out;
  out.index = index;
  const auto t0 = Clock::now();
  auto bytes = core::read_chunk(*ctx.source, static_cast<std::int64_t>(index));
  if (!bytes) return fail(bytes.error());
  out.plain = std::move(*bytes);
  const auto t1 = Clock::now();
  if (ctx.cv_mode && index < ctx.source->chunk_cvs.size()) {
    out.hash = ctx.source->chunk_cvs[static_cast<std::size_t>(index)];  // hashed with the manifest
  } else if (ctx.cv_mode) {
    out.hash = blake3::subtree_cv(out.plain, index * static_cast<std::uint64_t>(ctx.source->manifest.chunk_size));
  } else {
    out.hash = blake3::hash(out.plain);
  }
  const auto t2 = Clock::now();
  bool attempted = false;
  if (ctx.codec != Codec::kNone && ctx.gate) {
    auto& gate = *ctx.gate;
    bool try_it = true;
    if (!gate.force.load(std::memory_order_relaxed)) {
      if (index == 0 && gate.claim_sniff() && !gate.helped.load(std::memory_order_relaxed) &&
          sniff_compressed(out.plain)) {
        gate.skip.store(true, std::memory_order_relaxed);
      }
      try_it = gate.should_try();
    }
    if (try_it) {
      attempted = true;
      int level = ctx.zstd_level ? std::max<int>(1, ctx.zstd_level->load(std::memory_order_relaxed)) : 1;
      std::vector<std::uint8_t> packed;
      std::string why;
      switch (compress(ctx.codec, level, out.plain, packed, why)) {
        case Outcome::kSmaller:
          gate.record(true);
          out.compressed = std::move(packed);
          break;
        case Outcome::kMiss:
          gate.record(false);
          core::chunk_buffers().give(std::move(packed));
          break;
        case Outcome::kJobFailed:
          return fail("encode chunk {}: {}", index, why);
      }
    }
  }
  const auto t3 = Clock::now();
  if (ctx.progress) {
    auto& p = *ctx.progress;
    p.read_ns.fetch_add(ns_between(t0, t1), std::memory_order_relaxed);
    p.read_bytes.fetch_add(out.plain.size(), std::memory_order_relaxed);
    p.encode_ns.fetch_add(ns_between(t1, t3), std::memory_order_relaxed);
    p.hash_ns.fetch_add(ns_between(t1, t2), std::memory_order_relaxed);
    p.compress_ns.fetch_add(ns_between(t2, t3), std::memory_order_relaxed);
    if (attempted) p.compress_in_bytes.fetch_add(out.plain.size(), std::memory_order_relaxed);
  }
  return out;
}

namespace {
runtime::Task<Result<EncodedChunk>> encode_on_pool(EncodeContext ctx, std::uint64_t index) {
  // Named first: g++ 12 destroys a closure temporary inside co_await twice.
  auto job = [ctx = std::move(ctx), index] { return encode_chunk(ctx, index); };
  co_return co_await runtime::spawn_blocking(std::move(job));
}
}  // namespace

EncodeJob spawn_encode(const runtime::Executor& ex, EncodeContext ctx, std::uint64_t index) {
  return runtime::spawn(ex, encode_on_pool(std::move(ctx), index));
}

bool enabled_unless_zero(std::optional<std::string_view> value) { return !value || runtime::trim(*value) != "0"; }

bool env_enabled_unless_zero(runtime::Knob k) {
  const auto v = runtime::knob(k);
  return enabled_unless_zero(v ? std::optional<std::string_view>(*v) : std::nullopt);
}

std::shared_ptr<core::CompressGate> new_compress_gate(std::string_view file_name, Codec codec) {
  bool gate_on = codec != Codec::kNone && env_enabled_unless_zero(runtime::Knob::compress_gate);
  auto g = core::pick_codec_for_name(file_name, gate_on);
  return std::make_shared<core::CompressGate>(g.skip.load(), g.force.load());
}

int zstd_level_for_index(int level_index) {
  switch (level_index) {
    case 2:
      return 19;
    case 1:
      return 3;
    default:
      return 1;
  }
}

std::optional<int> autolevel_tick(LevelState& st, const LevelDeltas& d, std::size_t lanes) {
  const std::uint32_t t0 = st.ticks;
  if (st.ticks != UINT32_MAX) ++st.ticks;
  if (d.read_bytes < 0 || d.read_s < 0 || d.compress_in < 0 || d.compress_s < 0 || d.wire < 0 || d.send_s < 0) {
    return std::nullopt;
  }
  if (!(d.read_bytes > 0 && d.send_s >= 0.020 && d.wire >= 524288 && d.wall_s >= 1.0 && d.compress_in >= 2097152 &&
        d.compress_s >= 0.020)) {
    return std::nullopt;
  }
  const double L = static_cast<double>(std::max<std::size_t>(1, lanes));
  const double ratio = std::min(1.0, std::max(0.02, d.wire / d.read_bytes));
  const double P = d.compress_in / d.compress_s * L;
  const double N = d.wire / d.send_s * L / ratio;
  const double A = d.wire / d.wall_s / ratio;
  if (t0 == 0) return std::nullopt;
  std::optional<int> next;
  bool down = P < 1.3 * A && N > 2 * A;
  if (down && d.read_s >= 0.020) down = d.read_bytes / d.read_s * L > 2 * A;
  if (down) {
    if (st.current > 19) {
      next = 19;
    } else {
      for (auto it = kZstdLadder.rbegin(); it != kZstdLadder.rend(); ++it) {
        if (*it < st.current) {
          next = *it;
          break;
        }
      }
    }
  } else if (ratio < 0.9 && P > 3 * std::max(N, A)) {
    std::optional<int> up;
    if (st.current <= 0) {
      up = 1;
    } else if (st.current <= 18) {
      for (int v : kZstdLadder) {
        if (v > st.current) {
          up = v;
          break;
        }
      }
    }
    if (up && *up <= st.ceiling) next = up;
  }
  if (!next) return std::nullopt;
  st.current = *next;
  st.ticks = 0;
  return next;
}

runtime::Task<void> autolevel_task(SharedProgress progress, std::shared_ptr<std::atomic<std::uint8_t>> level,
                                   std::shared_ptr<std::atomic<std::size_t>> lanes, int ceiling) {
  const bool debug =
      runtime::knob_set(runtime::Knob::debug_compress) || runtime::log_enabled(runtime::LogLevel::debug);
  LevelState st;
  st.ceiling = ceiling;
  st.current = std::min<int>(ceiling, level->load());
  auto& p = *progress;
  auto snap = [&p] {
    return std::array<std::uint64_t, 8>{p.read_bytes.load(), p.read_ns.load(),     p.compress_in_bytes.load(),
                                        p.compress_ns.load(), p.wire_bytes.load(), p.send_ns.load()};
  };
  auto prev = snap();
  auto last = Clock::now();
  // The level follows the rates measured over each period, not any one event.
  runtime::Interval period(co_await boost::asio::this_coro::executor, kAutolevelPeriod);
  while (true) {
    co_await period.tick();
    auto now = Clock::now();
    auto cur = snap();
    LevelDeltas d;
    auto diff = [&](int i) { return static_cast<double>(static_cast<std::int64_t>(cur[i] - prev[i])); };
    d.read_bytes = diff(0);
    d.read_s = diff(1) / 1e9;
    d.compress_in = diff(2);
    d.compress_s = diff(3) / 1e9;
    d.wire = diff(4);
    d.send_s = diff(5) / 1e9;
    d.wall_s = now > last ? std::chrono::duration<double>(now - last).count() : 0.0;
    prev = cur;
    last = now;
    if (auto next = autolevel_tick(st, d, lanes->load())) {
      level->store(static_cast<std::uint8_t>(std::max(1, *next)));
      if (debug) runtime::log("compress", "zstd level -> {} (ceiling {})", *next, ceiling);
    }
  }
}

std::optional<runtime::JoinHandle<void>> spawn_autolevel_task(const runtime::Executor& ex, bool enabled,
                                                              SharedProgress progress,
                                                              std::shared_ptr<std::atomic<std::uint8_t>> level,
                                                              std::shared_ptr<std::atomic<std::size_t>> lanes,
                                                              int level_index) {
  if (!enabled) return std::nullopt;
  return runtime::spawn(ex, autolevel_task(std::move(progress), std::move(level), std::move(lanes),
                                           zstd_level_for_index(level_index)));
}

}  // namespace kavri::agent
