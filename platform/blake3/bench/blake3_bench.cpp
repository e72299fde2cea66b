// BLAKE3 throughput: in-memory buffers per back end on one thread and on all threads.
// With --file=PATH it first hashes that file (read fully into memory), prints its root hash
// and throughput next to `b3sum` on the same file, then runs the benchmarks.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kavri/blake3/blake3.hpp"
#include "kavri/test/hex.hpp"

namespace b3 = kavri::blake3;

namespace {

using kavri::test::to_hex;

std::vector<std::uint8_t> buffer(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  return v;
}

void run_hash(benchmark::State& state, b3::Backend backend, unsigned threads) {
  if (!b3::set_backend(backend)) {
    state.SkipWithError("processor lacks this back end");
    return;
  }
  const auto data = buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto d = threads == 1 ? b3::hash(data) : b3::hash_parallel(data, threads);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  b3::set_backend(b3::best_backend());
}

void register_all() {
  const unsigned all = std::max(1u, std::thread::hardware_concurrency());
  for (auto backend : {b3::Backend::kPortable, b3::Backend::kSse41, b3::Backend::kAvx2,
                       b3::Backend::kAvx512}) {
    const std::string name(b3::backend_name(backend));
    benchmark::RegisterBenchmark(("hash/" + name + "/1thread").c_str(), run_hash, backend, 1u)
        ->Arg(1 << 20)
        ->Arg(64 << 20)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark(("hash/best/" + std::to_string(all) + "threads").c_str(), run_hash,
                               b3::best_backend(), all)
      ->Arg(1 << 20)
      ->Arg(16 << 20)
      ->Arg(64 << 20)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
}

// Best of a few runs, in GB/s (10^9 bytes per second).
template <class F>
double best_gbps(std::size_t bytes, int runs, F&& f) {
  double best = 0;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, bytes / s / 1e9);
  }
  return best;
}

std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

int hash_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    return 1;
  }
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const unsigned all = std::max(1u, std::thread::hardware_concurrency());
  b3::Digest d1{}, dn{};
  const double one = best_gbps(data.size(), 5, [&] { d1 = b3::hash(data); });
  const double many = best_gbps(data.size(), 5, [&] { dn = b3::hash_parallel(data, all); });
  std::printf("%s  %s\n", to_hex(d1).c_str(), path.c_str());
  std::printf("kavri %-8s 1 thread : %6.2f GB/s\n", std::string(b3::backend_name(b3::active_backend())).c_str(), one);
  std::printf("kavri %-8s %u threads: %6.2f GB/s%s\n", std::string(b3::backend_name(b3::active_backend())).c_str(), all, many,
              dn == d1 ? "" : "  (MISMATCH)");

  // b3sum on the same file (it maps the file; the page cache already holds it).
  for (const char* opt : {"--num-threads 1", ""}) {
    const std::string cmd = std::string("b3sum --no-names ") + opt + " " + shell_quote(path) + " 2>/dev/null";
    std::string out;
    const double gbps = best_gbps(data.size(), 5, [&] {
      out.clear();
      if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
      }
    });
    if (out.empty()) {
      std::printf("b3sum not available\n");
      break;
    }
    std::printf("b3sum %-20s: %6.2f GB/s (process included)%s\n", *opt ? opt : "all threads", gbps,
                out.substr(0, 64) == to_hex(d1) ? "" : "  (MISMATCH)");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--file=", 7) == 0) {
      if (int rc = hash_file(argv[i] + 7); rc != 0) return rc;
      continue;
    }
    rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  register_all();
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
