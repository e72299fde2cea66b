// Cost of the runtime's hand-offs: a value through a channel between two tasks, and a
// round trip through the blocking pool.
#include <benchmark/benchmark.h>

#include "kavri/runtime/channel.hpp"
#include "kavri/runtime/runtime.hpp"

namespace rt = kavri::runtime;

static void BM_ChannelPingPong(benchmark::State& state) {
  rt::Runtime r(2, 1);
  const auto n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto [tx, rx] = rt::bounded_channel<int>(64);
    auto consumer = r.spawn([](rt::Receiver<int> rx) -> rt::Task<int> {
      int sum = 0;
      while (auto v = co_await rx.recv()) sum += *v;
      co_return sum;
    }(std::move(rx)));
    auto producer = r.spawn([](rt::Sender<int> tx, int n) -> rt::Task<void> {
      for (int i = 0; i < n; ++i) (void)co_await tx.send(i);
    }(std::move(tx), n));
    producer.wait();
    benchmark::DoNotOptimize(consumer.wait());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ChannelPingPong)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_SpawnBlockingRoundTrip(benchmark::State& state) {
  rt::Runtime r(2, 2);
  const auto n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto h = r.spawn([](int n) -> rt::Task<int> {
      int sum = 0;
      for (int i = 0; i < n; ++i) sum += co_await rt::spawn_blocking([i] { return i & 1; });
      co_return sum;
    }(n));
    benchmark::DoNotOptimize(h.wait());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SpawnBlockingRoundTrip)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
