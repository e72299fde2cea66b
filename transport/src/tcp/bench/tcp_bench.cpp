// Throughput of TLS-over-TCP lanes over loopback: one and four lanes between a dialer and a
// listener in one process, each side on its own runtime. Reports GiB/s and the process's
// CPU seconds per GiB. KAVRI_TCP_BENCH_MIB sets the amount moved per case (default 4096).
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <kavri/runtime/env.hpp>
#include <kavri/transport/tcp_lane.hpp>

namespace kavri::transport {
namespace {

namespace asio = boost::asio;

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

Task<Result<std::uint64_t>> drain(StreamPair p) {
  std::vector<std::uint8_t> buf(1 << 20);
  std::uint64_t total = 0;
  while (true) {
    auto n = co_await p.recv->read(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return total;
    total += *n;
  }
}

Task<Result<void>> pump(StreamPair p, std::uint64_t bytes) {
  std::vector<std::uint8_t> buf(1 << 20, 0x5a);
  while (bytes > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, buf.size()));
    auto n = co_await p.send->write(std::span<const std::uint8_t>(buf.data(), want));
    if (!n) co_return std::unexpected(n.error());
    bytes -= *n;
  }
  co_return co_await p.send->finish();
}

// Opens `lanes` data lanes and writes `total` bytes spread over them.
Task<Result<std::uint64_t>> send_side(std::shared_ptr<TcpLaneConn> c, int lanes, std::uint64_t total) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<runtime::JoinHandle<Result<void>>> pumps;
  for (int i = 0; i < lanes; ++i) {
    auto r = co_await c->open_bi();
    if (!r) co_return std::unexpected(r.error());
    pumps.push_back(runtime::spawn(ex, pump(std::move(*r), total / lanes)));
  }
  for (auto& p : pumps) {
    if (auto r = co_await p.join(); !r) co_return std::unexpected(r.error());
  }
  co_return total;
}

Task<Result<std::uint64_t>> recv_side(std::shared_ptr<TcpLaneConn> c, int lanes) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<runtime::JoinHandle<Result<std::uint64_t>>> drains;
  for (int i = 0; i < lanes; ++i) {
    auto r = co_await c->accept_bi();
    if (!r) co_return std::unexpected(r.error());
    drains.push_back(runtime::spawn(ex, drain(std::move(*r))));
  }
  std::uint64_t got = 0;
  for (auto& d : drains) {
    auto r = co_await d.join();
    if (!r) co_return std::unexpected(r.error());
    got += *r;
  }
  co_return got;
}

Task<Result<std::uint64_t>> take_control(std::shared_ptr<TcpLaneConn> c, bool dialer) {
  // Not a conditional expression of two awaits: g++ 12 destroys its temporaries twice.
  if (dialer) {
    auto r = co_await c->open_bi();
    if (!r) co_return std::unexpected(r.error());
  } else {
    auto r = co_await c->accept_bi();
    if (!r) co_return std::unexpected(r.error());
  }
  co_return std::uint64_t{0};
}

void BM_TcpLanes(benchmark::State& state) {
  const int lanes = static_cast<int>(state.range(0));
  const std::uint64_t total = runtime::env_u64_or("KAVRI_TCP_BENCH_MIB", 4096) << 20;
  runtime::Runtime send_rt(4, 1), recv_rt(4, 1);
  auto a = *generate_self_signed_cert();
  auto b = *generate_self_signed_cert();
  PairingToken token{};
  token[0] = 1;
  auto server = *TlsSettings::make(*peer_tls_server_config(b, a.fingerprint));
  auto ch = pairing_channels();
  tcp::acceptor acc(recv_rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto ep = acc.local_endpoint();
  auto accept = recv_rt.spawn(https_accept_task(std::move(acc), server, ch.senders, token));
  auto d = send_rt.spawn(https_connect({}, ep, a, b.fingerprint, token, false)).wait();
  auto l = recv_rt.spawn(await_control_connection({accept}, a.fingerprint, std::move(ch.receivers), false)).wait();
  if (!d || !l) {
    state.SkipWithError("set-up failed");
    return;
  }
  // Take the control streams out of the way.
  (void)send_rt.spawn(take_control(*d, true)).wait();
  (void)recv_rt.spawn(take_control(*l, false)).wait();
  std::uint64_t moved = 0;
  double cpu = 0;
  for (auto _ : state) {
    double c0 = cpu_seconds();
    auto rx = recv_rt.spawn(recv_side(*l, lanes));
    auto tx = send_rt.spawn(send_side(*d, lanes, total));
    auto sent = tx.wait();
    auto got = rx.wait();
    cpu += cpu_seconds() - c0;
    if (!sent || !got || *got != *sent) {
      state.SkipWithError(sent ? (got ? "short read" : got.error().message.c_str()) : sent.error().message.c_str());
      return;
    }
    moved += *got;
  }
  double gib = static_cast<double>(moved) / (1024.0 * 1024 * 1024);
  state.SetBytesProcessed(static_cast<std::int64_t>(moved));
  state.counters["GiB"] = gib;
  state.counters["cpu_s_per_GiB"] = cpu / gib;
}

BENCHMARK(BM_TcpLanes)->Arg(1)->Arg(4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavri::transport
BENCHMARK_MAIN();
