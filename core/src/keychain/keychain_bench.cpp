// Cost of one keychain call around a trivial operation: gate, worker thread, channel.
#include <kavri/core/keychain.hpp>

#include <benchmark/benchmark.h>

namespace {

void BM_KeychainCallTrivialOp(benchmark::State& state) {
  for (auto _ : state) {
    auto r = kavri::core::keychain_call<kavri::core::KeychainDone>("bench", [] { return kavri::core::KeychainDone{}; });
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_KeychainCallTrivialOp);

void BM_KeychainCallInteractive(benchmark::State& state) {
  kavri::core::with_interactive_keychain([&] {
    for (auto _ : state) {
      auto r = kavri::core::keychain_call<kavri::core::KeychainDone>("bench", [] { return kavri::core::KeychainDone{}; });
      benchmark::DoNotOptimize(r);
    }
    return 0;
  });
}
BENCHMARK(BM_KeychainCallInteractive);

}  // namespace

BENCHMARK_MAIN();
