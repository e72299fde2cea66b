// Cost of the pins file on the security-code path, by the number of pinned tags: the lookup
// every confirmation of a tag peer makes (read and decode the whole file) and the pin a
// confirmation writes (read, change, write through a temporary file and a rename). Plain
// files in a temporary profile.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>

#include <fmt/format.h>

#include <kavri/core/userdirs.hpp>
#include <kavri/tag/pins.hpp>
#include <kavri/test/temp_dir.hpp>

#include "sas/sas_prompt.hpp"

namespace {

namespace fs = std::filesystem;

struct Profile {
  explicit Profile(int pins) {
    ::setenv("KAVRI_CONFIG_ROOT", root.c_str(), 1);
    ::unsetenv("KAVRI_TAG_PINS_PATH");
    kavri::core::set_current_user("bench");
    kavri::tag::PinFile f;
    for (int i = 0; i < pins; ++i)
      f.pins[fmt::format("user_{:06}", i)] = kavri::tag::Pin{std::string(44, 'k'), true, 1700000000, 1700000000};
    (void)kavri::tag::save_tag_pins(f);
  }
  ~Profile() { kavri::core::set_current_user(std::nullopt); }
  const kavri::test::TempDir dir{"pins-bench"};  // removed with the pins after the run
  const fs::path root = dir.path;
};

void BM_LookupPin(benchmark::State& state) {
  Profile p(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kavri::gui::lookup_pin("user_000001"));
}
BENCHMARK(BM_LookupPin)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_MarkVerified(benchmark::State& state) {
  Profile p(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kavri::tag::mark_tag_key_verified("user_000001", std::string(44, 'k')));
}
BENCHMARK(BM_MarkVerified)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
