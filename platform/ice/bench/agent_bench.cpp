// Costs of the ICE agent: answering one connectivity check in the state machine (decode,
// integrity, fingerprint, response), and datagrams through the selected pair of two agents
// on loopback (what the QUIC layer above pays per datagram).
#include <benchmark/benchmark.h>

#include <mutex>

#include <boost/asio/ip/address.hpp>

#include "kavri/ice/agent.hpp"

namespace kavri::ice {
namespace {

using namespace std::chrono_literals;

void BM_AnswerCheck(benchmark::State& st) {
  AgentCore a(Role::Controlled, generate_credentials());
  Candidate c;
  c.address = "10.0.0.1";
  c.port = 1000;
  c.priority = candidate_priority(CandidateType::Host);
  c.foundation = compute_foundation(CandidateType::Host, *c.ip(), std::nullopt);
  a.add_local(c, 0);
  Credentials peer = generate_credentials();
  CheckRequest req{candidate_priority(CandidateType::PeerReflexive), false, Role::Controlling, 7};
  auto m = encode_check_request(stun::random_transaction_id(), req, peer, a.local_credentials());
  Endpoint from(boost::asio::ip::make_address("10.0.0.2"), 2000);
  for (auto _ : st) {
    a.handle_datagram(0, from, m.bytes(), TimePoint{});
    while (auto t = a.poll_transmit()) benchmark::DoNotOptimize(t->bytes.data());
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
}
BENCHMARK(BM_AnswerCheck);

struct Link {
  runtime::Runtime rt{2, 1};
  std::shared_ptr<IceConnection> a, b;

  Link() {
    std::shared_ptr<Agent> x, y;
    for (auto* s : {&x, &y}) {
      AgentConfig cfg;
      cfg.controlling = s == &x;
      cfg.host_addresses = {boost::asio::ip::make_address("127.0.0.1")};
      *s = *Agent::create(rt.executor(), cfg);
    }
    x->on_candidate([w = std::weak_ptr<Agent>(y)](std::optional<Candidate> c) {
      if (auto p = w.lock(); p && c) p->add_remote_candidate(*c);
    });
    y->on_candidate([w = std::weak_ptr<Agent>(x)](std::optional<Candidate> c) {
      if (auto p = w.lock(); p && c) p->add_remote_candidate(*c);
    });
    (void)x->gather();
    (void)y->gather();
    auto yc = y->local_credentials();
    auto xc = x->local_credentials();
    auto hy = rt.spawn(y->accept(xc.ufrag, xc.pwd));
    auto hx = rt.spawn(x->dial(yc.ufrag, yc.pwd));
    a = *hx.wait();
    b = *hy.wait();
  }
};

Task<Result<std::size_t>> read_n(std::shared_ptr<IceConnection> rx, int n) {
  std::vector<std::uint8_t> buf(2048);
  std::size_t got = 0;
  for (int i = 0; i < n; ++i) {
    auto r = co_await rx->recv(buf);
    if (!r) co_return fail(r.error());
    got += *r;
  }
  co_return got;
}

// Windows of `n` datagrams, each sent and then read (UDP may drop: a window that stalls ends
// the run). One task for many windows, so the benchmark thread's wait for it is amortised.
Task<Result<std::size_t>> windows(std::shared_ptr<IceConnection> tx, std::shared_ptr<IceConnection> rx, int count,
                                  int n, std::size_t size) {
  std::vector<std::uint8_t> d(size, 0x5a);
  std::size_t total = 0;
  for (int w = 0; w < count; ++w) {
    for (int i = 0; i < n; ++i) (void)co_await tx->send(d);
    auto got = co_await runtime::with_deadline(200ms, read_n(rx, n));
    if (!got) break;
    total += *got;
  }
  co_return total;
}

void BM_SelectedPairDatagrams(benchmark::State& st) {
  Link link;
  const auto size = static_cast<std::size_t>(st.range(0));
  std::int64_t bytes = 0;
  for (auto _ : st) {
    auto r = link.rt.spawn(windows(link.a, link.b, 64, 64, size)).wait();
    if (r) bytes += static_cast<std::int64_t>(*r);
  }
  st.SetBytesProcessed(bytes);
}
BENCHMARK(BM_SelectedPairDatagrams)->Arg(1200)->UseRealTime();

}  // namespace
}  // namespace kavri::ice

BENCHMARK_MAIN();
