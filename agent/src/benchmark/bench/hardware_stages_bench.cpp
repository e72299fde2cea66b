// The hardware benchmark's own stages at the run size (1024 MiB), one run each, with their figures
// as counters, to put beside fio, b3sum and openssl speed. The disk stage measures the folder
// named by KAVRI_BENCH_DIR (default: the working directory).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include <kavri/agent/hardware_bench.hpp>

using namespace kavri::agent;

namespace {

constexpr double kMB = 1e6;

void BM_DiskStage(benchmark::State& state) {
  const char* dir = std::getenv("KAVRI_BENCH_DIR");
  const std::filesystem::path folder = dir ? dir : std::filesystem::current_path();
  std::atomic<bool> cancel{false};
  for (auto _ : state) {
    auto d = bench_disk(folder, kBenchRunMib, cancel);
    if (!d) {
      state.SkipWithError(d.error().c_str());
      return;
    }
    state.counters["seq_write_MBps"] = d->write_bps / kMB;
    state.counters["seq_read_MBps"] = d->read_bps / kMB;
    state.counters["rand_read_MBps"] = d->rand_read_bps / kMB;
    state.counters["rand_read_iops"] = d->rand_read_iops;
    state.counters["rand_write_MBps"] = d->rand_write_bps / kMB;
    state.counters["rand_write_iops"] = d->rand_write_iops;
    state.counters["write_head_MBps"] = d->write_head_bps / kMB;
    state.counters["write_tail_MBps"] = d->write_tail_bps / kMB;
  }
}
BENCHMARK(BM_DiskStage)->Iterations(1)->Unit(benchmark::kSecond);

void BM_HashStage(benchmark::State& state) {
  for (auto _ : state) state.counters["blake3_MBps"] = bench_hash(kBenchRunMib) / kMB;
}
BENCHMARK(BM_HashStage)->Iterations(1)->Unit(benchmark::kSecond);

void BM_CipherStage(benchmark::State& state) {
  const auto alg = state.range(0) == 0 ? BenchCipher::Aes256Gcm : BenchCipher::ChaCha20Poly1305;
  for (auto _ : state) {
    auto r = bench_cipher(alg, kBenchRunMib);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    state.counters[state.range(0) == 0 ? "aes256gcm_MBps" : "chacha20poly1305_MBps"] = *r / kMB;
  }
}
BENCHMARK(BM_CipherStage)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
