// Helper process for the ICE namespace tests: one side of a transfer's connection set-up over
// the ICE path, inside whatever network namespace it was started in. It joins the room, runs
// the handshake with our agent on the namespace's interfaces, then carries 100 kB over QUIC
// with pinned certificates (the sender dials and writes, the receiver echoes them back).
//   kavri_nat_ice_peer SIGNAL_URL ROOM sender|receiver STUN_URL [--turn URL USER PASS] [--force-turn]
//                      [--no-fallback]
// Prints every log line as "log LINE", then "ok sas=S relayed=0|1 turn=0|1 local=A remote=A bytes=N"
// or "error TEXT".
//   kavri_nat_ice_peer mdns-answer NAME ADDR SECONDS   answers our agent's lookup of NAME with ADDR
//   kavri_nat_ice_peer mdns-candidate TEXT             feeds one peer candidate through the candidate
//                                                      task and prints "counts SUMMARY"
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/multicast.hpp>

#include <kavri/ice/agent.hpp>
#include <kavri/nat/connect.hpp>
#include <kavri/nat/ice.hpp>
#include <kavri/nat/interfaces.hpp>
#include <kavri/nat/link.hpp>
#include <kavri/runtime/log.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/transport/cert.hpp>
#include <kavri/transport/peer_conn.hpp>
#include <kavri/transport/quic_config.hpp>

using namespace kavri;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

std::mutex g_m;
std::vector<std::string> g_lines;
const auto g_start = std::chrono::steady_clock::now();
void capture(std::string_view line) {
  std::lock_guard lk(g_m);
  g_lines.emplace_back(line);
}
// Milestones for a failure message: when each step ended, in ms since start.
void mark(std::string_view what) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_start).count();
  capture(fmt::format("[peer] {} at {} ms", what, ms));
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
  co_await runtime::sleep(300ms);  // our acknowledgements of the echo reach the peer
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
  (void)co_await runtime::with_deadline(5s, s->send.finished());  // the echo was acknowledged
  co_return got->size();
}

runtime::Task<Result<std::string>> peer(Options o) {
  auto cert = transport::generate_self_signed_cert();
  if (!cert) co_return fail(cert.error());
  auto role = o.answerer ? signal::SignalRole::Receiver : signal::SignalRole::Sender;
  auto s = co_await signal::signal_join(o.url, o.room, role, false);
  if (!s) co_return fail(s.error());
  mark("joined");
  o.args.local_fingerprint = cert->fingerprint;
  o.args.answerer = o.answerer;
  o.args.stun_url = o.stun;
  auto conn = co_await nat::nat_connect(std::move(*s), o.args);
  if (!conn) co_return fail(conn.error());
  mark("connected");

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
  mark("moved");
  co_return fmt::format("ok sas={} relayed={} turn={} local={} remote={} bytes={}", conn->sas, conn->relayed ? 1 : 0,
                        conn->turn ? 1 : 0, addr_text(conn->local_addr), addr_text(conn->remote_addr), *moved);
}

// Stands in for a peer's multicast DNS responder: answers the one-shot query for `name`.
runtime::Task<Result<void>> mdns_answer(std::string name, std::string addr, int seconds) {
  namespace ip = boost::asio::ip;
  auto ex = co_await boost::asio::this_coro::executor;
  ip::udp::socket s(ex);
  boost::system::error_code ec;
  s.open(ip::udp::v4(), ec);
  s.set_option(ip::udp::socket::reuse_address(true), ec);
  s.bind(ip::udp::endpoint(ip::address_v4::any(), 5353), ec);
  if (ec) co_return fail("bind 5353: {}", ec.message());
  s.set_option(ip::multicast::join_group(ip::make_address_v4("224.0.0.251")), ec);
  if (ec) co_return fail("join: {}", ec.message());
  std::printf("ready\n");
  std::fflush(stdout);
  const auto want = ice::mdns_query(name, false);
  const auto answer = ice::mdns_response(name, ip::make_address(addr));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::uint8_t> buf(9000);
  while (std::chrono::steady_clock::now() < until) {
    ip::udp::endpoint from;
    auto r = co_await (s.async_receive_from(boost::asio::buffer(buf), from, boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                       runtime::sleep(200ms));
    if (r.index() != 0) continue;
    auto [rec, n] = std::get<0>(r);
    if (rec) continue;
    if (std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<long>(n)) == want)
      s.send_to(boost::asio::buffer(answer), from, 0, ec);  // the query asked for a unicast answer
  }
  co_return Result<void>{};
}

runtime::Task<Result<std::string>> mdns_candidate(std::string text) {
  auto ex = co_await boost::asio::this_coro::executor;
  ice::AgentConfig cfg;
  cfg.controlling = true;
  cfg.host_addresses = nat::local_addresses();
  auto agent = ice::Agent::create(ex, cfg);
  if (!agent) co_return fail(agent.error());
  auto counts = std::make_shared<nat::CandidateCounts>();
  auto ch = runtime::unbounded_channel<std::string>();
  (void)ch.first.try_send(text);
  {
    auto drop = std::move(ch.first);
  }
  co_await nat::ice_agent_task(std::move(ch.second), counts, *agent);
  co_return "counts " + nat::candidate_summary(*counts);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "mdns-answer") == 0) {
    runtime::Runtime rt(2, 1);
    auto r = rt.spawn(mdns_answer(argv[2], argv[3], std::atoi(argv[4]))).wait();
    if (!r) std::printf("error %s\n", r.error().message.c_str());
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "mdns-candidate") == 0) {
    runtime::Runtime rt(2, 1);
    auto r = rt.spawn(mdns_candidate(argv[2])).wait();
    std::printf("%s\n", r ? r->c_str() : ("error " + r.error().message).c_str());
    return 0;
  }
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
