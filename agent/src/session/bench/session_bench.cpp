// Session opening time and bulk throughput of an opened session, on loopback through the
// signalling test server: TLS over direct TCP lanes, and QUIC over the signalling relay.
#include <benchmark/benchmark.h>

#include <kavri/support/signal_server.hpp>
#include <kavri/transport/cert.hpp>

#include "kavri/agent/https_session.hpp"
#include "kavri/agent/quic_session.hpp"

#include "../../../tests/session_side.hpp"

using namespace kavri;
using namespace kavri::agent;
using namespace std::chrono_literals;

namespace {

// Benchmark arguments are cast straight to these values, 0 for kHttpsDirect and 1 for kQuicRelay,
// so reordering them changes what the registrations below measure.
enum class Kind { kHttpsDirect, kQuicRelay };

runtime::Task<Result<PeerSession>> side(std::string url, std::string code, std::uint8_t role, Kind kind,
                                        std::shared_ptr<const transport::SessionCert> cert) {
  if (kind == Kind::kQuicRelay) return test::quic_side(std::move(url), std::move(code), role, std::move(cert), true);
  return test::https_side(std::move(url), std::move(code), role, std::move(cert));
}

// Holds the runtime, the server and one certificate per side for both benchmarks. It is built on
// the first env() call and reused after that, while each open() still performs a full session
// setup of its own.
struct Env {
  runtime::Runtime rt{4, 1};
  std::unique_ptr<support::SignalServer> server;
  std::shared_ptr<const transport::SessionCert> ca, cb;
  int rooms = 0;
  Env() {
    server = test::start_peer_joined_server();
    ca = std::make_shared<const transport::SessionCert>(*transport::generate_self_signed_cert());
    cb = std::make_shared<const transport::SessionCert>(*transport::generate_self_signed_cert());
    ::setenv("KAVRI_ADVERTISE_IP", "127.0.0.1", 1);
    // Settles the NAT64 prefix as none, so dialing does no discovery lookup and adds no translated
    // candidates.
    set_nat64_prefix_for_tests(std::nullopt);
  }
  // Takes a new room number for each call, so a session cannot meet peers left over from an
  // earlier one. The pair holds role 0, the sender, first and role 1 second. Both sides are waited
  // for before either result is checked, so a failure on one does not leave the other running
  // unobserved.
  std::optional<std::pair<PeerSession, PeerSession>> open(Kind kind) {
    const std::string room = "bench-room-" + std::to_string(rooms++);
    // The sender first: with this server's immediate join notice, a receiver alone in the
    // room would send its one commitment to nobody.
    const auto joins = server->joins();
    auto ha = rt.spawn(side(server->url(), room, 0, kind, ca));
    // The join count was read before the sender was spawned, so a join that happens at once is
    // still counted as the one awaited here.
    server->wait_for_joins(joins + 1, std::chrono::milliseconds(5000));
    auto hb = rt.spawn(side(server->url(), room, 1, kind, cb));
    auto a = ha.wait();
    auto b = hb.wait();
    if (!a || !b) {
      std::fprintf(stderr, "open: %s / %s\n", a ? "ok" : a.error().message.c_str(), b ? "ok" : b.error().message.c_str());
      return std::nullopt;
    }
    return std::make_pair(*a, *b);
  }
};

Env& env() {
  static Env e;
  return e;
}

void BM_SessionOpen(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  for (auto _ : state) {
    auto s = env().open(kind);
    if (!s) {
      state.SkipWithError("session did not open");
      return;
    }
  }
}
// Real time is used because the work runs on the runtime's threads while the benchmark thread
// mostly waits; its CPU time would miss nearly all of it.
BENCHMARK(BM_SessionOpen)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A write may take fewer bytes than offered, so progress follows its return value and the last
// chunk is cut to what remains. With full writes, 16 MiB takes 256 chunks of 64 KiB. finish() then
// marks the end of the stream, which drain() sees as a read of zero bytes.
runtime::Task<Result<void>> send_bytes(transport::PeerConnPtr conn, std::size_t bytes) {
  auto s = co_await conn->open_bi();
  if (!s) co_return std::unexpected(s.error());
  std::vector<std::uint8_t> chunk(1 << 16, 0x5A);
  for (std::size_t sent = 0; sent < bytes;) {
    auto n = co_await s->send->write(std::span(chunk).first(std::min(chunk.size(), bytes - sent)));
    if (!n) co_return std::unexpected(n.error());
    sent += *n;
  }
  if (auto f = co_await s->send->finish(); !f) co_return std::unexpected(f.error());
  // The receiver's one-byte answer: every byte has arrived.
  std::uint8_t ack = 0;
  auto r = co_await s->recv->read(std::span(&ack, 1));
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

// The counterpart of send_bytes. It answers only after the end of the stream, so the sender's wait
// for the answer puts delivery of the whole payload inside the measured time.
runtime::Task<Result<void>> drain(transport::PeerConnPtr conn) {
  auto s = co_await conn->accept_bi();
  if (!s) co_return std::unexpected(s.error());
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    auto n = co_await s->recv->read(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
  }
  std::uint8_t ack = 1;
  auto w = co_await s->send->write(std::span<const std::uint8_t>(&ack, 1));
  if (!w) co_return std::unexpected(w.error());
  (void)co_await s->send->finish();
  co_return Result<void>{};
}

// The second argument is a size in MiB: 16 shifted left by 20 is 16,777,216 bytes. The session is
// opened before the loop, so its setup is not timed, and each iteration runs over a new stream of
// that same session.
void BM_SessionThroughput(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const std::size_t bytes = static_cast<std::size_t>(state.range(1)) << 20;
  auto s = env().open(kind);
  if (!s) {
    state.SkipWithError("session did not open");
    return;
  }
  for (auto _ : state) {
    auto rx = env().rt.spawn(drain(s->second.conn));
    auto tx = env().rt.spawn(send_bytes(s->first.conn, bytes));
    auto a = tx.wait();
    auto b = rx.wait();
    if (!a || !b) {
      state.SkipWithError("transfer failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SessionThroughput)->Args({0, 256})->Args({1, 16})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
