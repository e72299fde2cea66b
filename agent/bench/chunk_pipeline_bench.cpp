// The sender's chunk pipeline alone (read, BLAKE3, compress) over the files in
// KAVRI_BENCH_CORPUS (default /tmp/kavri-corpus: compressible.bin and random.bin), on
// 1 thread and on every core. bytes_per_second is the total over all threads.
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>

#include <kavri/agent/chunk_encode.hpp>
#include <kavri/runtime/env.hpp>

using namespace kavri;
using namespace kavri::agent;

namespace {

constexpr std::uint64_t kChunk = 4u << 20;

std::shared_ptr<const core::ChunkSource> open_corpus(const char* name) {
  std::filesystem::path dir = runtime::env_string("KAVRI_BENCH_CORPUS").value_or("/tmp/kavri-corpus");
  auto path = dir / name;
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return nullptr;
  core::FileManifest m;
  m.name = name;
  m.size = static_cast<std::int64_t>(size);
  m.chunk_size = kChunk;
  m.chunk_count = static_cast<std::int64_t>((size + kChunk - 1) / kChunk);
  auto src = core::open_file_for_chunks(path, m);
  if (!src) return nullptr;
  return std::make_shared<const core::ChunkSource>(std::move(*src));
}

void BM_Pipeline(benchmark::State& state, const char* file, Codec codec, int level) {
  static std::mutex m;
  static std::map<std::string, std::shared_ptr<const core::ChunkSource>> sources;
  std::shared_ptr<const core::ChunkSource> src;
  {
    std::lock_guard lk(m);
    auto& s = sources[file];
    if (!s) s = open_corpus(file);
    src = s;
  }
  if (!src) {
    state.SkipWithError("corpus missing");
    return;
  }
  EncodeContext ctx;
  ctx.source = src;
  ctx.codec = codec;
  ctx.zstd_level = std::make_shared<std::atomic<std::uint8_t>>(level);
  ctx.gate = std::make_shared<core::CompressGate>(false, false);  // gate on, as a sender runs it
  const auto chunks = static_cast<std::uint64_t>(src->manifest.chunk_count);
  std::uint64_t next = static_cast<std::uint64_t>(state.thread_index());
  std::uint64_t bytes = 0, out = 0;
  for (auto _ : state) {
    auto e = encode_chunk(ctx, next % chunks);
    if (!e) {
      state.SkipWithError(e.error().message.c_str());
      return;
    }
    bytes += e->plain.size();
    out += e->body_size();
    next += static_cast<std::uint64_t>(state.threads());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["ratio"] = benchmark::Counter(bytes ? static_cast<double>(out) / static_cast<double>(bytes) : 0,
                                               benchmark::Counter::kAvgThreads);
}

void register_all() {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  struct Row {
    const char* name;
    const char* file;
    Codec codec;
    int level;
  } rows[] = {{"compressible/none", "compressible.bin", Codec::kNone, 1},
              {"compressible/zstd1", "compressible.bin", Codec::kZstd, 1},
              {"compressible/zstd3", "compressible.bin", Codec::kZstd, 3},
              {"compressible/lz4", "compressible.bin", Codec::kLz4, 1},
              {"random/none", "random.bin", Codec::kNone, 1},
              {"random/zstd3", "random.bin", Codec::kZstd, 3},
              {"random/lz4", "random.bin", Codec::kLz4, 1}};
  for (auto r : rows) {
    benchmark::RegisterBenchmark((std::string("pipeline/") + r.name).c_str(), BM_Pipeline, r.file, r.codec, r.level)
        ->Threads(1)
        ->Threads(cores)
        ->UseRealTime()
        ->MinTime(2.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
