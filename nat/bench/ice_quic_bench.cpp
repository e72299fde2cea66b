// QUIC with pinned certificates over the selected pair of two ICE agents on loopback: the
// throughput of one stream through `IceLink` and `PacketSocket`, the path a transfer over a
// direct ICE pair takes.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/address.hpp>

#include <kavri/ice/agent.hpp>
#include <kavri/nat/ice.hpp>
#include <kavri/nat/link.hpp>
#include <kavri/transport/cert.hpp>
#include <kavri/transport/quic_config.hpp>

namespace kavri::nat {
namespace {

using namespace std::chrono_literals;

struct Pair {
  runtime::Runtime rt{4, 1};
  std::optional<quic::Connection> client, server;

  static Task<Result<quic::Connection>> accept(quic::Endpoint ep) { co_return co_await ep.accept(); }
  static Task<Result<quic::Connection>> dial(quic::Endpoint ep, quic::Config cfg) {
    co_return co_await ep.connect(virtual_peer_addr(), std::move(cfg));
  }

  Pair() {
    std::shared_ptr<ice::Agent> x, y;
    for (auto* s : {&x, &y}) {
      ice::AgentConfig cfg;
      cfg.controlling = s == &x;
      cfg.host_addresses = {boost::asio::ip::make_address("127.0.0.1")};
      *s = *ice::Agent::create(rt.executor(), cfg);
    }
    x->on_candidate([w = std::weak_ptr<ice::Agent>(y)](std::optional<ice::Candidate> c) {
      if (auto p = w.lock(); p && c) p->add_remote_candidate(*c);
    });
    y->on_candidate([w = std::weak_ptr<ice::Agent>(x)](std::optional<ice::Candidate> c) {
      if (auto p = w.lock(); p && c) p->add_remote_candidate(*c);
    });
    (void)x->gather();
    (void)y->gather();
    auto xc = x->local_credentials(), yc = y->local_credentials();
    auto hy = rt.spawn(y->accept(xc.ufrag, xc.pwd));
    auto cx = rt.spawn(x->dial(yc.ufrag, yc.pwd)).wait();
    auto cy = hy.wait();
    auto ex = rt.executor();
    auto sx = PacketSocket::create(ex, std::make_shared<IceLink>(*cx));
    auto sy = PacketSocket::create(ex, std::make_shared<IceLink>(*cy));
    auto ca = transport::generate_self_signed_cert();
    auto cb = transport::generate_self_signed_cert();
    auto ey = nat_quic_endpoint(ex, *transport::peer_quic_server_config(*cb, ca->fingerprint), sy);
    auto ex_ = nat_quic_endpoint(ex, sx, std::nullopt);
    auto ha = rt.spawn(accept(*ey));
    auto d = rt.spawn(dial(*ex_, *transport::peer_quic_client_config(*ca, cb->fingerprint))).wait();
    auto a = ha.wait();
    if (d && a) {
      client = *d;
      server = *a;
    }
  }
};

Task<Result<std::size_t>> send_and_count(quic::Connection c, quic::Connection s, std::size_t bytes) {
  auto out = co_await c.open_bi();
  if (!out) co_return fail(out.error());
  struct Reader {
    static Task<Result<std::size_t>> run(quic::Connection s) {
      auto in = co_await s.accept_bi();
      if (!in) co_return fail(in.error());
      std::vector<std::uint8_t> buf(64 * 1024);
      std::size_t total = 0;
      while (true) {
        auto n = co_await in->recv.read(buf);
        if (!n) co_return fail(n.error());
        if (*n == 0) co_return total;
        total += *n;
      }
    }
  };
  auto reader = runtime::spawn(co_await boost::asio::this_coro::executor, Reader::run(s));
  std::vector<std::uint8_t> chunk(256 * 1024, 0x33);
  for (std::size_t sent = 0; sent < bytes; sent += chunk.size())
    if (auto w = co_await out->send.write_all(chunk); !w) co_return fail(w.error());
  (void)out->send.finish();
  co_return co_await reader.join();
}

void BM_QuicOverIcePair(benchmark::State& st) {
  Pair p;
  if (!p.client) {
    st.SkipWithError("no connection");
    return;
  }
  const std::size_t bytes = 32u << 20;
  std::int64_t moved = 0;
  for (auto _ : st) {
    auto r = p.rt.spawn(send_and_count(*p.client, *p.server, bytes)).wait();
    if (!r) {
      st.SkipWithError(r.error().message.c_str());
      return;
    }
    moved += static_cast<std::int64_t>(*r);
  }
  st.SetBytesProcessed(moved);
}
BENCHMARK(BM_QuicOverIcePair)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace kavri::nat

BENCHMARK_MAIN();
