// Helper process for the ICE namespace tests: one side of a transfer's connection set-up over
// the ICE path, inside whatever network namespace it was started in. It joins the room, runs
// the handshake with our agent on the namespace's interfaces, then carries 100 kB over QUIC
// with pinned certificates (the sender dials and writes, the receiver echoes them back).
//   kavri_nat_ice_peer SIGNAL_URL ROOM sender|receiver STUN_URL [--turn URL USER PASS] [--force-turn]
//                      [--no-fallback]
// Prints every log line as "log LINE", then "ok sas=S relayed=0|1 turn=0|1 local=A remote=A bytes=N"
// or "error TEXT".
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <kavri/nat/connect.hpp>
#include <kavri/nat/link.hpp>
#include <kavri/runtime/log.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/transport/cert.hpp>
#include <kavri/transport/peer_conn.hpp>
#include <kavri/transport/quic_config.hpp>

using namespace kavri;
using namespace std::chrono_literals;

namespace {

std::mutex g_m;
std::vector<std::string> g_lines;
void capture(std::string_view line) {
  std::lock_guard lk(g_m);
  g_lines.emplace_back(line);
}

std::string addr_text(const std::optional<nat::SocketAddr>& a) {
  if (!a) return "-";
  return fmt::format("{}:{}", a->address().to_string(), a->port());
}

struct Options {
  std::string url, room, stun;
  bool answerer = false;
  nat::NatConnectArgs args;
};

constexpr std::size_t kPayload = 100'000;

runtime::Task<Result<std::size_t>> dial(quic::Endpoint ep, quic::Config cfg) {
  auto c = co_await ep.connect(nat::virtual_peer_addr(), std::move(cfg));
  if (!c) co_return fail(c.error().context("quic connect"));
  auto s = co_await c->open_bi();
  if (!s) co_return fail(s.error());
  nat::Bytes data(kPayload);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  if (auto w = co_await s->send.write_all(data); !w) co_return fail(w.error());
  if (auto f = s->send.finish(); !f) co_return fail(f.error());
  auto back = co_await s->recv.read_to_end(1 << 20);
  if (!back) co_return fail(back.error().context("read echo"));
  if (*back != data) co_return fail("echo differs");
  co_return back->size();
}

runtime::Task<Result<std::size_t>> accept(quic::Endpoint ep) {
  auto c = co_await ep.accept();
  if (!c) co_return fail(c.error().context("quic accept"));
  auto s = co_await c->accept_bi();
  if (!s) co_return fail(s.error());
  auto got = co_await s->recv.read_to_end(1 << 20);
  if (!got) co_return fail(got.error());
  if (auto w = co_await s->send.write_all(*got); !w) co_return fail(w.error());
  if (auto f = s->send.finish(); !f) co_return fail(f.error());
  (void)co_await s->send.finished();
  co_await runtime::sleep(500ms);  // let the last acknowledgements reach the peer
  co_return got->size();
}

runtime::Task<Result<std::string>> peer(Options o) {
  auto cert = transport::generate_self_signed_cert();
  if (!cert) co_return fail(cert.error());
  auto role = o.answerer ? signal::SignalRole::Receiver : signal::SignalRole::Sender;
  auto s = co_await signal::signal_join(o.url, o.room, role, false);
  if (!s) co_return fail(s.error());
  o.args.local_fingerprint = cert->fingerprint;
  o.args.answerer = o.answerer;
  o.args.stun_url = o.stun;
  auto conn = co_await nat::nat_connect(std::move(*s), o.args);
  if (!conn) co_return fail(conn.error());

  auto ex = co_await boost::asio::this_coro::executor;
  auto sock = nat::PacketSocket::create(ex, conn->link);
  Result<std::size_t> moved = fail("not run");
  if (o.answerer) {
    auto cfg = transport::peer_quic_server_config(*cert, conn->peer_fingerprint);
    if (!cfg) co_return fail(cfg.error());
    auto ep = nat::nat_quic_endpoint(ex, *cfg, sock);
    if (!ep) co_return fail(ep.error());
    moved = co_await runtime::with_deadline(30s, accept(*ep));
  } else {
    auto cfg = transport::peer_quic_client_config(*cert, conn->peer_fingerprint);
    if (!cfg) co_return fail(cfg.error());
    auto ep = nat::nat_quic_endpoint(ex, sock, std::nullopt);
    if (!ep) co_return fail(ep.error());
    moved = co_await runtime::with_deadline(30s, dial(*ep, *cfg));
  }
  if (!moved) co_return fail(moved.error());
  co_return fmt::format("ok sas={} relayed={} turn={} local={} remote={} bytes={}", conn->sas, conn->relayed ? 1 : 0,
                        conn->turn ? 1 : 0, addr_text(conn->local_addr), addr_text(conn->remote_addr), *moved);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s SIGNAL_URL ROOM sender|receiver STUN_URL [options]\n", argv[0]);
    return 2;
  }
  Options o;
  o.url = argv[1];
  o.room = argv[2];
  o.answerer = std::strcmp(argv[3], "receiver") == 0;
  o.stun = argv[4];
  for (int i = 5; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--turn" && i + 3 < argc) {
      o.args.turn_servers.push_back(nat::TurnServer{argv[i + 1], argv[i + 2], argv[i + 3]});
      i += 3;
    } else if (a == "--force-turn") {
      o.args.force_turn = true;
    } else if (a == "--no-fallback") {
      o.args.relay_fallback = false;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  runtime::set_log_sink(capture);
  std::string result;
  {
    runtime::Runtime rt(2, 1);
    auto r = rt.spawn(peer(o)).wait();
    result = r ? *r : "error " + r.error().message;
  }
  runtime::set_log_sink(nullptr);
  std::lock_guard lk(g_m);
  for (const auto& l : g_lines) std::printf("log %s\n", l.c_str());
  std::printf("%s\n", result.c_str());
  return 0;
}
