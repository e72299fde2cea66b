// Bonded transfer between two network namespaces joined by two veth pairs: data subflows over
// two pairs against data subflows over one pair, in the same run, with every pair shaped to
// 200 Mbit/s (the link is the limit) and unshaped (the processor is the limit).
// Needs the right to create network namespaces (root); skipped otherwise.
#include "../../../tests/bond_netns.hpp"

#include <benchmark/benchmark.h>

namespace kavri::transport::bondtest {
namespace {

constexpr std::uint64_t kChunks = 48;
constexpr std::size_t kChunkSize = 1 << 20;
constexpr int kLanes = 8;

struct World {
  runtime::Runtime rt{4, 4};
  SessionCert dcert = *generate_self_signed_cert();
  SessionCert lcert = *generate_self_signed_cert();
  Netns shaped{2, "200mbit", "s"};
  Netns unshaped{2, {}, "u"};
};

World& world() {
  static World w;
  return w;
}

// Slot 0 (control) on pair 0; the data subflows on `pairs`.
void BM_BondedTransfer(benchmark::State& state) {
  auto& w = world();
  Netns& ns = state.range(1) ? w.shaped : w.unshaped;
  if (!ns.ready()) {
    state.SkipWithError("network namespaces are not permitted here");
    return;
  }
  std::vector<int> data_pairs = state.range(0) == 2 ? std::vector<int>{0, 1} : std::vector<int>{0, 0};
  std::uint64_t link_total[2] = {0, 0};
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Subflow> sfs;
    for (int p : std::vector<int>{0, data_pairs[0], data_pairs[1]}) {
      auto sf = connect_pair(w.rt, ns, p, w.dcert, w.lcert);
      if (!sf) {
        state.SkipWithError(sf.error().message.c_str());
        return;
      }
      sfs.push_back(*sf);
    }
    auto dialer = *bonded_quic_conn_new({sfs[0].dconn}, {sfs[0].dep}, {"kvd0"});
    auto listener = *bonded_quic_conn_new_listener(w.rt.executor(), {sfs[0].lconn}, {sfs[0].lep});
    for (std::size_t i = 1; i < sfs.size(); ++i) {
      bonded_add_subflow(*dialer, sfs[i].dconn, sfs[i].dep, "kvd" + std::to_string(data_pairs[i - 1]));
      bonded_add_subflow(*listener, sfs[i].lconn, sfs[i].lep, {});
    }
    auto t = std::make_shared<Transfer>(kChunks, kChunkSize);
    auto ctl = std::make_shared<StreamPair>();
    (void)w.rt.spawn(open_control(dialer, ctl)).wait();
    auto rx = w.rt.spawn(receive_all(listener, t));
    state.ResumeTiming();

    std::vector<runtime::JoinHandle<Result<void>>> lanes;
    for (int i = 0; i < kLanes; ++i) lanes.push_back(w.rt.spawn(send_lane(dialer, t)));
    for (auto& l : lanes) {
      auto r = l.wait();
      if (!r) {
        state.SkipWithError(r.error().message.c_str());
        return;
      }
    }

    state.PauseTiming();
    auto links = dialer->link_bytes();
    link_total[0] += links[1].bytes;
    link_total[1] += links[2].bytes;
    rx.abort();
    dialer->close(0, std::span<const std::uint8_t>());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunks * kChunkSize));
  state.counters["slot1_MiB"] = static_cast<double>(link_total[0]) / state.iterations() / (1 << 20);
  state.counters["slot2_MiB"] = static_cast<double>(link_total[1]) / state.iterations() / (1 << 20);
}

BENCHMARK(BM_BondedTransfer)
    ->ArgNames({"pairs", "shaped"})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavri::transport::bondtest

BENCHMARK_MAIN();
