// One download and one upload phase against the speed-test server double on loopback, per
// plane and stream count, for comparison with iperf3 on the same loopback. bytes_per_second
// is the phase's reported rate (the windowed peak, as the page shows it).
#include <benchmark/benchmark.h>

#include <boost/asio/ip/address.hpp>

#include <kavri/agent/speedtest.hpp>
#include <kavri/test/speedtest_server.hpp>
#include <kavri/transport/quic_config.hpp>
#include <kavri/transport/tls.hpp>

using namespace kavri;
using namespace kavri::agent;

namespace {

// The last colon parts host from port. The host must be a numeric address, since nothing is
// resolved here and make_address throws on a name.
boost::asio::ip::tcp::endpoint ep_of(const std::string& host_port) {
  auto colon = host_port.rfind(':');
  return {boost::asio::ip::make_address(host_port.substr(0, colon)),
          static_cast<std::uint16_t>(std::stoi(host_port.substr(colon + 1)))};
}

void phase(benchmark::State& state, bool quic, bool upload) {
  runtime::Runtime rt;
  testing::SpeedtestServer srv(rt);
  SpeedPlane p;
  p.quic = quic;
  // One entry without an interface gives run_speed_phase one unbound link, so every stream counts
  // into index 0.
  p.links = {std::nullopt};
  // The TLS plane starts this many workers. The QUIC plane starts one per connection and ignores
  // the value, so its benchmarks are registered with Arg(1) alone.
  p.streams = static_cast<std::uint64_t>(state.range(0));
  p.pin = srv.pin();
  p.server_name = "kavri-cloud";
  if (quic) {
    p.server = ep_of(srv.quic_endpoint());
    auto tls = transport::tls_client_config(srv.pin(), kSpeedQuicAlpn);
    p.quic_config = transport::quic_config_from_tls(*tls, transport::quic_transport_config_mtu());
  } else {
    p.server = ep_of(srv.tcp_endpoint());
  }
  auto live = std::make_shared<SpeedLive>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  double rate = 0;
  for (auto _ : state) {
    auto r = rt.spawn(run_speed_phase(p, 5, upload, live, cancel)).wait();
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    rate = r->rate;
  }
  // The rate is in bytes per second: 125,000,000 shows as 1000 Mbit/s.
  state.counters["Mbit/s"] = rate * 8 / 1e6;
  // Rate times the 5 s of the phase, because the library divides this by the measured time to
  // print bytes_per_second.
  state.SetBytesProcessed(static_cast<std::int64_t>(rate * 5));
}

void BM_TlsDownload(benchmark::State& s) { phase(s, false, false); }
void BM_TlsUpload(benchmark::State& s) { phase(s, false, true); }
void BM_QuicDownload(benchmark::State& s) { phase(s, true, false); }
void BM_QuicUpload(benchmark::State& s) { phase(s, true, true); }

}  // namespace

// One iteration already runs for seconds. Real time is needed because this thread mostly sits in
// wait(), so its CPU time says nothing about the transfer.
BENCHMARK(BM_TlsDownload)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_TlsUpload)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_QuicDownload)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_QuicUpload)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
