// One side of a session for the two-process session tests: opens a session by the route
// policy with the given settings, prints what it got, then proves the connection carries
// data (the sender writes a message on a new stream, the receiver echoes it back).
//
//   session_peer --signal URL --code CODE --role 0|1 --transport 0|1|2 [--relay]
//                [--no-fallback] [--force-turn] [--multiconnect] [--lan] [--iface ADDR]...
//                [--window-ms N] [--turn URL,USER,PASS] [--hold-ms N] [--paranoid]
//
// Output, one line each: "OK sas=… route=… peer=… own=… subflows=N bonded=0|1 rungs=a:b,…"
// then "PATH peer_ip=…|- rtt_us=…|-" (what the connection reports of its path) and "DATA ok",
// or "ERR <message>" (exit status 1).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <kavri/agent/https_session.hpp>
#include <kavri/agent/route.hpp>
#include <kavri/agent/sas_gate.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/transport/cert.hpp>

using namespace kavri;
using namespace kavri::agent;

namespace {

struct Opts {
  SessionParams p;
  std::uint8_t role = 0;
  std::chrono::milliseconds hold{0};
};

void out(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The whole of `text` on `s`; a failed write is reported as "<what>: <error>".
runtime::Task<Result<void>> write_text(transport::SendHalf& s, std::string text, const char* what) {
  std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  while (!rest.empty()) {
    auto n = co_await s.write(rest);
    if (!n) co_return fail("{}: {}", what, n.error().message);
    rest = rest.subspan(*n);
  }
  co_return Result<void>{};
}

// Everything on `r` up to its end; a failed read is reported as "<what>: <error>".
runtime::Task<Result<std::string>> read_text(transport::RecvHalf& r, const char* what) {
  std::vector<std::uint8_t> buf(4096);
  std::string text;
  for (;;) {
    auto n = co_await r.read(buf);
    if (!n) co_return fail("{}: {}", what, n.error().message);
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return text;
}

runtime::Task<Result<void>> exercise(transport::PeerConnPtr conn, std::uint8_t role, std::string code) {
  const std::string msg = "hello over the session " + code;
  if (role == 0) {
    auto s = co_await conn->open_bi();
    if (!s) co_return fail("open stream: {}", s.error().message);
    if (auto w = co_await write_text(*s->send, msg, "write"); !w) co_return w;
    if (auto f = co_await s->send->finish(); !f) co_return fail("finish: {}", f.error().message);
    auto echo = co_await read_text(*s->recv, "read echo");
    if (!echo) co_return fail(echo.error());
    if (*echo != "echo " + msg) co_return fail("echo mismatch: '{}'", *echo);
    co_return Result<void>{};
  }
  auto s = co_await conn->accept_bi();
  if (!s) co_return fail("accept stream: {}", s.error().message);
  auto got = co_await read_text(*s->recv, "read");
  if (!got) co_return fail(got.error());
  if (auto w = co_await write_text(*s->send, "echo " + *got, "write echo"); !w) co_return w;
  if (auto f = co_await s->send->finish(); !f) co_return fail("finish: {}", f.error().message);
  co_return Result<void>{};
}

runtime::Task<int> run(Opts o) {
  auto session = co_await open_session(o.p, o.role);
  if (!session) {
    out("ERR " + session.error().message);
    co_return 1;
  }
  std::string rungs;
  for (const auto& r : session->rungs) {
    if (!rungs.empty()) rungs += ",";
    rungs += r.rung + ":" + (r.err.empty() ? "ok" : r.err);
  }
  out(fmt::format("OK sas={} route={} peer={} own={} subflows={} bonded={} rungs={}", session->sas,
                  route_label(*session), session->peer_fingerprint, o.p.cert->fingerprint,
                  session->conn->subflow_count(), session->bonded ? 1 : 0, rungs));
  // What the connection reports of its path once it stands (TLS lanes measure on their
  // control lane, which the exercise below closes).
  const auto path = session->conn->path_info();
  out(fmt::format("PATH peer_ip={} rtt_us={}", path.peer ? path.peer->to_string() : "-",
                  path.rtt ? std::to_string(path.rtt->count()) : "-"));
  auto e = co_await exercise(session->conn, o.role, o.p.code);
  if (!e) {
    out("ERR data: " + e.error().message);
    co_return 1;
  }
  out("DATA ok");
  if (o.hold.count() > 0) {
    co_await runtime::sleep(o.hold);
    out(fmt::format("AFTER subflows={}", session->conn->subflow_count()));
  }
  // Let the last bytes reach the peer before the connection goes.
  co_await runtime::sleep(std::chrono::milliseconds(300));
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Opts o;
  auto cert = transport::generate_self_signed_cert();
  if (!cert) {
    out("ERR cert: " + cert.error().message);
    return 1;
  }
  o.p.cert = std::make_shared<const transport::SessionCert>(*cert);
  o.p.connect_window = std::chrono::seconds(20);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--signal") o.p.signal_url = next();
    else if (a == "--code") o.p.code = next();
    else if (a == "--role") o.role = static_cast<std::uint8_t>(std::stoi(next()));
    else if (a == "--transport") o.p.transport = static_cast<std::uint8_t>(std::stoi(next()));
    else if (a == "--relay") o.p.relay = true;
    else if (a == "--no-fallback") o.p.no_fallback = true;
    else if (a == "--force-turn") o.p.force_turn = true;
    else if (a == "--multiconnect") o.p.multiconnect = true;
    else if (a == "--lan") o.p.lan = true;
    else if (a == "--paranoid") set_security_level(static_cast<std::uint8_t>(SecurityLevel::Paranoid));
    else if (a == "--iface") o.p.iface_addrs.push_back(boost::asio::ip::make_address(next()));
    else if (a == "--window-ms") o.p.connect_window = std::chrono::milliseconds(std::stoll(next()));
    else if (a == "--hold-ms") o.hold = std::chrono::milliseconds(std::stoll(next()));
    else if (a == "--turn") {
      auto v = next();
      auto c1 = v.find(','), c2 = v.rfind(',');
      o.p.turn_servers.push_back({v.substr(0, c1), v.substr(c1 + 1, c2 - c1 - 1), v.substr(c2 + 1)});
    } else {
      out("ERR unknown argument " + a);
      return 1;
    }
  }
  // No resolver queries from tests: these networks have no NAT64.
  set_nat64_prefix_for_tests(std::nullopt);
  int rc = 1;
  {
    runtime::Runtime rt(4, 2);
    auto h = rt.spawn(run(std::move(o)));
    auto r = h.wait();
    rc = r ? *r : 1;
    if (!r) out("ERR " + r.error().message);
  }
  return rc;
}
