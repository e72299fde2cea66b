// The strict reader on a pins-file-sized document: an array of many small objects.
#include <benchmark/benchmark.h>

#include <string>

#include "kavri/core/strict_json.hpp"

namespace kavri::core {
namespace {

std::string pins_text(int n) {
  std::string s = R"({"version":1,"pins":{)";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += fmt::format(R"("tag{}":{{"pubkey":"{:064x}","verified":true,"first_seen":{},"last_verified":{}}})", i, i,
                     1700000000 + i, 1700000000 + i);
  }
  s += "}}";
  return s;
}

std::string array_text(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += fmt::format(R"({}{{"id":"{}","seq":{}}})", i ? "," : "", i, i);
  return s + "]";
}

void BM_StrictPins(benchmark::State& st) {
  auto text = pins_text(static_cast<int>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(parse_strict_json(text, 2));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_StrictPins)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_StrictArray(benchmark::State& st) {
  auto text = array_text(static_cast<int>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(parse_strict_json(text));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_StrictArray)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavri::core

BENCHMARK_MAIN();
