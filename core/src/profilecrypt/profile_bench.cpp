// Sealing and opening profile files, and a whole sealed write (temporary file, fsync, rename).
#include <kavri/core/profile_files.hpp>
#include <kavri/core/profile_key.hpp>
#include <kavri/core/userdirs.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

namespace {

namespace fs = std::filesystem;

struct Profile {
  Profile() {
    char tmpl[] = "/tmp/kavri-profile-bench-XXXXXX";
    root = mkdtemp(tmpl);
    setenv("KAVRI_CONFIG_ROOT", root.c_str(), 1);
    kavri::core::set_current_user("bench");
    std::array<std::uint8_t, 32> k{};
    k.fill(7);
    kavri::core::unlock_profile("bench", k, 1);
    dir = root / "users" / "bench";
  }
  ~Profile() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root, dir;
};

void BM_OpenSealedBlob(benchmark::State& state) {
  Profile p;
  const fs::path file = p.dir / "gui_settings.json";
  const std::string content(static_cast<std::size_t>(state.range(0)), 'x');
  (void)kavri::core::write_profile_file(file, content);
  std::string sealed;
  {
    FILE* f = fopen(file.c_str(), "rb");
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) sealed.append(buf, n);
    fclose(f);
  }
  for (auto _ : state) {
    auto r = kavri::core::open_sealed_blob(file, sealed);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenSealedBlob)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);

void BM_WriteProfileFileSealed(benchmark::State& state) {
  Profile p;
  const fs::path file = p.dir / "gui_settings.json";
  const std::string content(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto r = kavri::core::write_profile_file(file, content);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteProfileFileSealed)->Arg(1024)->Arg(64 * 1024);

}  // namespace

BENCHMARK_MAIN();
