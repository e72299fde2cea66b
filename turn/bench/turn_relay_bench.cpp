// Datagram throughput through a real TURN server: two clients on loopback relay 1200-byte
// datagrams over bound channels, in windows of 32, through Debian's coturn.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/udp.hpp>

#include "kavri/runtime/runtime.hpp"
#include "kavri/test/coturn.hpp"
#include "kavri/turn/gather.hpp"

namespace kavri::turn {
namespace {

using namespace std::chrono_literals;

// Larger windows overrun the server's own socket buffers on loopback and datagrams are lost.
constexpr std::size_t kWindow = 32;

struct BatchResult {
  double seconds = 0;
  std::size_t received = 0;
};

Task<Result<BatchResult>> relay_batch(std::shared_ptr<RelayConn> from, std::shared_ptr<RelayConn> to, std::size_t count) {
  std::vector<std::uint8_t> payload(1200, 0x5A);
  std::vector<std::uint8_t> buf(2048);
  BatchResult out;
  auto start = runtime::Clock::now();
  for (std::size_t sent = 0; sent < count;) {
    std::size_t window = std::min<std::size_t>(kWindow, count - sent);
    for (std::size_t i = 0; i < window; ++i) {
      auto r = co_await from->send_to(payload, to->local_addr());
      if (!r) co_return fail(r.error());
    }
    sent += window;
    for (std::size_t i = 0; i < window; ++i) {
      auto one = [](std::shared_ptr<RelayConn> c, std::vector<std::uint8_t>* b) -> Task<Result<Received>> {
        co_return co_await c->recv_from(*b);
      };
      auto recv = one(to, &buf);
      auto got = co_await runtime::with_deadline(200ms, std::move(recv));
      if (!got) break;  // lost on the way; the window moves on
      ++out.received;
    }
  }
  out.seconds = std::chrono::duration<double>(runtime::Clock::now() - start).count();
  co_return out;
}

Task<Result<RelayCandidate>> gather(std::string url, std::string user, std::string pass) {
  auto c = co_await gather_relay(url, user, pass, Endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  if (!c) co_return fail(c.error().to_error());
  co_return std::move(*c);
}

Task<Result<void>> warm_up(std::shared_ptr<RelayConn> a, std::shared_ptr<RelayConn> b) {
  // Permissions both ways, then wait for both channels to be bound.
  std::vector<std::uint8_t> x{1};
  (void)co_await a->send_to(x, b->local_addr());
  (void)co_await b->send_to(x, a->local_addr());
  co_await runtime::sleep(300ms);
  std::vector<std::uint8_t> buf(2048);
  while (true) {
    auto drain = [](std::shared_ptr<RelayConn> c, std::vector<std::uint8_t>* bb) -> Task<Result<Received>> {
      co_return co_await c->recv_from(*bb);
    };
    auto t = drain(b, &buf);
    if (!co_await runtime::with_deadline(50ms, std::move(t))) break;
  }
  co_return Result<void>{};
}

void BM_RelayThroughCoturn(benchmark::State& st) {
  if (!test::coturn_available()) {
    st.SkipWithError("turnserver not installed");
    return;
  }
  test::CoturnOptions o;
  o.users = {{"a", "a-pass"}, {"b", "b-pass"}};
  auto server = test::CoturnServer::start(o);
  if (!server) {
    st.SkipWithError(server.error().message.c_str());
    return;
  }
  runtime::Runtime rt(2, 1);
  std::string url = fmt::format("turn:{}", (*server)->address());
  auto a = rt.spawn(gather(url, "a", "a-pass")).wait();
  auto b = rt.spawn(gather(url, "b", "b-pass")).wait();
  if (!a || !b) {
    st.SkipWithError("allocation failed");
    return;
  }
  (void)rt.spawn(warm_up(a->conn, b->conn)).wait();
  std::size_t received = 0;
  for (auto _ : st) {
    auto r = rt.spawn(relay_batch(a->conn, b->conn, 4096)).wait();
    if (!r) {
      st.SkipWithError(r.error().message.c_str());
      break;
    }
    st.SetIterationTime(r->seconds);
    received += r->received;
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(received) * 1200);
  st.counters["delivered"] = benchmark::Counter(static_cast<double>(received) / (4096.0 * st.iterations()));
}
BENCHMARK(BM_RelayThroughCoturn)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavri::turn

BENCHMARK_MAIN();
