// Costs of the per-connection identity work and of the LAN beacon: the beacon key (once per
// discovery run), one beacon built and parsed, the commitment, the security code and the
// identity binding on both sides.
#include <kavri/core/beacon.hpp>
#include <kavri/core/identity.hpp>

#include <benchmark/benchmark.h>

namespace kavri::core {
namespace {

const std::string kFp(64, 'a');
const Bytes32 kKey = [] {
  Bytes32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}();

void BM_LanBeaconKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(lan_beacon_key("ABCDEFGHIJKLMNOPQRSTUVWXYZ2345"));
}
BENCHMARK(BM_LanBeaconKey)->Unit(benchmark::kMillisecond);

void BM_LanBeaconBuildParse(benchmark::State& state) {
  const LanBeaconKey key = *lan_beacon_key("ABCDEFGHIJKLMNOPQRSTUVWXYZ2345");
  LanBeacon b;
  b.kind = 1;
  b.window = 1000;
  b.fingerprint = kFp;
  b.addresses = "192.168.1.7:40001,[fe80::1]:40001";
  for (auto _ : state) {
    auto d = build_lan_beacon(key, b);
    benchmark::DoNotOptimize(parse_lan_beacon(key, *d, 1000));
  }
}
BENCHMARK(BM_LanBeaconBuildParse);

void BM_SasCommitVerify(benchmark::State& state) {
  const Commitment c = sas_commitment(kFp, kKey);
  for (auto _ : state) benchmark::DoNotOptimize(verify_sas_commitment(c, kFp, kKey));
}
BENCHMARK(BM_SasCommitVerify);

void BM_SasCode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sas_code("ABCDEFGHIJKLMNOPQRSTUVWXYZ2345", kFp, kFp, kKey, kKey, kKey));
}
BENCHMARK(BM_SasCode);

void BM_TagBindingSignVerify(benchmark::State& state) {
  set_identity_seed(kKey);
  for (auto _ : state) {
    std::string idk, idsig;
    sign_tag_binding(idk, idsig, "t#alice:bob", kFp, kKey);
    benchmark::DoNotOptimize(verify_tag_binding(idk, idsig, "t#alice:bob", kFp, kKey));
  }
  set_identity_seed(std::nullopt);
}
BENCHMARK(BM_TagBindingSignVerify)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kavri::core

BENCHMARK_MAIN();
