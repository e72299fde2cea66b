// Throughput of the record codecs on the largest records a transfer sends.
#include <benchmark/benchmark.h>

#include "kavri/core/proto.hpp"

namespace kavri::core {
namespace {

Catalog big_catalog() {
  Catalog c;
  c.transfer_id = std::string(32, 'f');
  for (int i = 0; i < 4096; ++i) {
    Hash32 h{};
    h[0] = static_cast<std::uint8_t>(i);
    c.files.push_back(FileManifest{"file-" + std::to_string(i) + ".bin", 123456789, 4194304, 30, h, false, 0,
                                   "photos/2024/file-" + std::to_string(i) + ".bin"});
  }
  c.features = {"redial", "st-invite"};
  return c;
}

void BM_CatalogWrite(benchmark::State& st) {
  auto c = big_catalog();
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto b = serialize_catalog(c);
    bytes += b.size();
    benchmark::DoNotOptimize(b);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_CatalogWrite);

void BM_CatalogRead(benchmark::State& st) {
  auto body = serialize_catalog(big_catalog());
  for (auto _ : st) {
    auto c = deserialize_catalog(body);
    benchmark::DoNotOptimize(c);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(body.size() * st.iterations()));
}
BENCHMARK(BM_CatalogRead);

void BM_SkipUnknown(benchmark::State& st) {
  // A ProtoError carrying 1 MiB of unknown nested data that the reader must skip.
  std::string body = R"({"code":"x","message":"y","junk":[)";
  while (body.size() < (1 << 20)) body += R"({"a":[1,2,3,"text \u00e9",null,true]},)";
  body += "0]}";
  for (auto _ : st) {
    auto e = deserialize_proto_error(body);
    benchmark::DoNotOptimize(e);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(body.size() * st.iterations()));
}
BENCHMARK(BM_SkipUnknown);

}  // namespace
}  // namespace kavri::core

BENCHMARK_MAIN();
