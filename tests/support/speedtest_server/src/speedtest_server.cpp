// The speed-test server double: one accept loop per plane, one task per stream.
#include <kavri/test/speedtest_server.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <kavri/net/udp_socket.hpp>
#include <kavri/quic/quic.hpp>
#include <kavri/transport/cert.hpp>
#include <kavri/transport/peer_conn.hpp>
#include <kavri/transport/quic_config.hpp>
#include <kavri/transport/tcp_tls.hpp>
#include <kavri/transport/tls.hpp>

namespace kavri::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using runtime::Clock;
using Mode = SpeedServerOptions::Mode;

// Answers speed-test streams that arrive over QUIC or over TLS on TCP with one common handler. The
// constructor makes a certificate, binds each enabled plane to a port the system picks and spawns
// its accept loop. Each loop spawns a task per connection, and a QUIC connection spawns a further
// task per stream. Both planes end in serve_stream, which reads the header, records it and then
// acts as the options say. The tasks share this state through a shared_ptr: flags and counters are
// atomics, while headers, data_streams and tasks need m.
struct SpeedtestServer::State {
  SpeedServerOptions opts;
  transport::SessionCert cert;
  std::optional<tcp::acceptor> acceptor;
  quic::Endpoint endpoint;
  std::uint16_t quic_port = 0, tcp_port = 0;
  mutable std::mutex m;
  std::vector<SeenHeader> headers;
  std::size_t data_streams = 0;
  std::atomic<std::uint64_t> uploaded{0};
  std::atomic<std::size_t> done_closes{0};
  std::atomic<std::size_t> quic_conns{0};
  std::vector<runtime::JoinHandle<void>> tasks;  // guarded by m
  std::atomic<bool> stopping{false};

  // Keeps the handle so that the destructor can abort and wait for the task. Finished tasks stay
  // in the list until then.
  void keep(runtime::JoinHandle<void> h) {
    std::lock_guard lk(m);
    tasks.push_back(std::move(h));
  }
};

namespace {

using StatePtr = std::shared_ptr<SpeedtestServer::State>;

// Loops because one read may bring only part of the buffer. An empty buffer succeeds without
// reading, so a header length of 0 gets through.
runtime::Task<Result<void>> read_exact(transport::RecvHalf& r, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await r.read(buf.subspan(got));
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return fail("early eof");
    got += *n;
  }
  co_return Result<void>{};
}

// Sends the whole span and flushes at the end, so that even the single status byte goes out
// without waiting for more data.
runtime::Task<Result<void>> write_all(transport::SendHalf& s, std::span<const std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = co_await s.write(buf);
    if (!n) co_return fail(n.error());
    // A write that takes nothing would leave buf unchanged and the loop would spin forever.
    if (*n == 0) co_return fail("write zero");
    buf = buf.subspan(*n);
  }
  co_return co_await s.flush();
}

// Big-endian: the loop fills the array from its last byte upwards. 258 gives six zero bytes, then
// 1 and 2.
std::array<std::uint8_t, 8> be64(std::uint64_t v) {
  std::array<std::uint8_t, 8> b{};
  for (int i = 7; i >= 0; --i, v >>= 8) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return b;
}

// Serves one stream from header to shutdown, on either plane. A stream whose header is cut short
// or too long is dropped without an answer and does not show up in headers().
runtime::Task<void> serve_stream(StatePtr st, transport::StreamPair s, bool quic, std::string peer) {
  std::array<std::uint8_t, 4> len{};
  if (!co_await read_exact(*s.recv, len)) co_return;
  // The prefix is big-endian: bytes 0, 0, 1, 2 mean 258 bytes of JSON.
  std::uint32_t n = (std::uint32_t(len[0]) << 24) | (std::uint32_t(len[1]) << 16) | (std::uint32_t(len[2]) << 8) | len[3];
  // The limit is checked before the allocation, so the client's number cannot ask for a huge
  // buffer. 4096 itself still passes.
  if (n > 4096) co_return;
  std::vector<std::uint8_t> body(n);
  if (!co_await read_exact(*s.recv, body)) co_return;
  SeenHeader h;
  h.raw.assign(len.begin(), len.end());
  h.raw.insert(h.raw.end(), body.begin(), body.end());
  h.quic = quic;
  h.local_peer = peer;
  // With exceptions off, bad JSON yields a discarded value that is no object. op then stays empty
  // and the stream is still recorded.
  auto j = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_object() && j.contains("op") && j["op"].is_string()) h.op = j["op"].get<std::string>();
  if (j.is_object() && j.contains("secs") && j["secs"].is_number_unsigned()) h.secs = j["secs"].get<std::uint64_t>();
  bool refuse = st->opts.mode == Mode::Refuse;
  {
    // Recording and numbering share one lock, so streams arriving together get different numbers.
    // The block ends before the next co_await, as a mutex must not be held across a suspension.
    std::lock_guard lk(st->m);
    st->headers.push_back(h);
    if (h.op == "down" || h.op == "up") {
      // Only "down" and "up" take a number. With refuse_data_streams {1} and the arrivals down,
      // ping, up, the down is 0 and the up is 1 and refused.
      std::size_t idx = st->data_streams++;
      for (auto r : st->opts.refuse_data_streams) refuse = refuse || r == idx;
    }
  }
  // Tested before refuse, so in this mode a stream listed for refusal is held as well.
  if (st->opts.mode == Mode::StallStatus) {
    // Hold the stream without answering until the client gives up.
    std::vector<std::uint8_t> sink(65536);
    while (true) {
      auto r = co_await s.recv->read(sink);
      if (!r || *r == 0) co_return;
    }
  }
  if (refuse) {
    const std::string& why = st->opts.refusal_body;
    // The zero fill already sets the status byte; the body is copied in behind it.
    std::vector<std::uint8_t> out(1 + why.size(), 0);
    std::copy(why.begin(), why.end(), out.begin() + 1);
    (void)co_await write_all(*s.send, out);
    (void)co_await s.send->shutdown();
    co_return;
  }
  std::uint8_t ok = 1;
  if (!co_await write_all(*s.send, std::span(&ok, 1))) co_return;
  if (h.op == "down") {
    // Slow mode uses small blocks so that the pauses between them stay short.
    std::vector<std::uint8_t> block(st->opts.mode == Mode::Slow ? 16384 : 262144, 0x5A);
    auto end = Clock::now() + std::chrono::seconds(h.secs);
    // The clock is checked only between blocks, so the last block may end after the deadline. An
    // endless download runs until a write fails or the server stops.
    while (st->opts.endless_download || Clock::now() < end) {
      if (st->stopping.load()) co_return;
      if (!co_await write_all(*s.send, block)) co_return;
      if (st->opts.mode == Mode::Slow) {
        // 16384 bytes at 262144 bytes per second give a pause of 62500 microseconds. The max keeps
        // a rate of 0 from dividing by zero.
        auto pause = std::chrono::microseconds(block.size() * 1'000'000 / std::max<std::size_t>(st->opts.slow_rate, 1));
        co_await runtime::sleep(pause);
      }
    }
    (void)co_await s.send->shutdown();
  } else if (h.op == "up") {
    // Scripted counters go out at once, before any payload is read, and switch off the real ones
    // below.
    for (auto v : st->opts.ack_script) {
      auto b = be64(v);
      if (!co_await write_all(*s.send, b)) co_return;
    }
    std::vector<std::uint8_t> buf(262144);
    std::uint64_t total = 0;
    while (true) {
      auto r = co_await s.recv->read(buf);
      if (!r || *r == 0) break;
      total += *r;
      // total belongs to this stream, uploaded to the whole server. Reads of 1000 and 500 bytes
      // are answered with 1000 and 1500.
      st->uploaded.fetch_add(*r);
      if (st->opts.send_acks && st->opts.ack_script.empty()) {
        auto b = be64(total);
        if (!co_await write_all(*s.send, b)) co_return;
      }
    }
    (void)co_await s.send->shutdown();
  } else {
    (void)co_await s.send->shutdown();
  }
}

runtime::Task<void> serve_quic_conn(StatePtr st, quic::Connection c) {
  auto ex = co_await asio::this_coro::executor;
  std::string peer = c.remote_address().address().to_string();
  while (true) {
    auto s = co_await c.accept_bi();
    if (!s) break;
    transport::StreamPair p;
    p.send = std::make_unique<transport::QuicSendHalf>(std::move(s->send));
    p.recv = std::make_unique<transport::QuicRecvHalf>(std::move(s->recv));
    // Each stream has its own task, so a long download does not keep the next stream from being
    // accepted.
    st->keep(runtime::spawn(ex, serve_stream(st, std::move(p), true, peer)));
  }
  // Waits for the connection to end before the close reason is read.
  co_await c.closed();
  auto info = c.close_info();
  if (info && info->kind == quic::CloseInfo::Kind::kPeerApplication && info->code == 0 &&
      std::string(info->reason.begin(), info->reason.end()) == "done")
    st->done_closes.fetch_add(1);
}

runtime::Task<void> quic_accept_loop(StatePtr st) {
  auto ex = co_await asio::this_coro::executor;
  while (!st->stopping.load()) {
    auto c = co_await st->endpoint.accept();
    if (!c) co_return;
    st->quic_conns.fetch_add(1);
    st->keep(runtime::spawn(ex, serve_quic_conn(st, std::move(*c))));
  }
}

// Carries exactly one stream per TCP connection. The peer address is read first because the
// handshake takes the socket over.
runtime::Task<void> serve_tls_conn(StatePtr st, tcp::socket sock, transport::TlsSettingsPtr settings) {
  boost::system::error_code ec;
  auto remote = sock.remote_endpoint(ec);
  std::string peer = ec ? std::string() : remote.address().to_string();
  auto tls = co_await transport::TlsStream::handshake(std::move(sock), settings, "kavri-cloud");
  if (!tls) co_return;
  co_await serve_stream(st, transport::split_lane(std::move(*tls)), false, peer);
}

runtime::Task<void> tls_accept_loop(StatePtr st, transport::TlsSettingsPtr settings) {
  auto ex = co_await asio::this_coro::executor;
  while (!st->stopping.load()) {
    auto [ec, sock] = co_await st->acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    st->keep(runtime::spawn(ex, serve_tls_conn(st, std::move(sock), settings)));
  }
}

[[noreturn]] void die(const std::string& what) { throw std::runtime_error("speedtest server: " + what); }

}  // namespace

SpeedtestServer::SpeedtestServer(runtime::Runtime& rt, SpeedServerOptions opts) : st_(std::make_shared<State>()) {
  st_->opts = std::move(opts);
  auto cert = transport::generate_self_signed_cert();
  if (!cert) die(cert.error().message);
  st_->cert = *cert;
  auto addr = asio::ip::make_address(st_->opts.host);
  auto base = transport::peer_tls_server_config(*cert, std::string(64, '0'));
  if (!base) die(base.error().message);
  // Set before the two copies below are made, so it holds for both planes.
  base->require_client_cert = false;
  if (st_->opts.quic) {
    // Each plane changes its own copy, as the ALPN differs.
    auto qtls = *base;
    qtls.alpn = {"kavri-cloud/1"};
    auto cfg = transport::quic_config_from_tls(qtls, transport::quic_transport_config());
    cfg.tls.verify_peer = [](std::span<const std::uint8_t>) -> Result<void> { return {}; };
    auto sock = net::UdpSocket::bind(rt.executor(), quic::UdpEndpoint(addr, 0));
    if (!sock) die(sock.error().message);
    st_->quic_port = (*sock)->local_address().port();
    auto ep = quic::Endpoint::create(rt.executor(), *sock, cfg);
    if (!ep) die(ep.error().message);
    // Stored before the spawn, since the accept loop reads it from the state.
    st_->endpoint = *ep;
    st_->keep(rt.spawn(quic_accept_loop(st_)));
  }
  if (st_->opts.tls) {
    auto ttls = *base;
    ttls.alpn = {"kavri-st/1"};
    auto settings = transport::TlsSettings::make(ttls);
    if (!settings) die(settings.error().message);
    st_->acceptor.emplace(rt.executor(), tcp::endpoint(addr, 0));
    st_->tcp_port = st_->acceptor->local_endpoint().port();
    st_->keep(rt.spawn(tls_accept_loop(st_, *settings)));
  }
}

// Stops the tasks first and closes the listeners after, because the accept loops use endpoint and
// acceptor until they end.
SpeedtestServer::~SpeedtestServer() {
  st_->stopping.store(true);
  std::vector<runtime::JoinHandle<void>> tasks;
  {
    std::lock_guard lk(st_->m);
    // Copied so that the waits below run without the lock, which a running task may need to finish
    // its step.
    tasks = st_->tasks;
  }
  // All tasks are told to stop before the first wait, so they wind down together.
  for (auto& t : tasks) t.abort();
  for (auto& t : tasks) (void)t.wait();
  if (st_->endpoint.valid()) st_->endpoint.close();
  if (st_->acceptor) {
    boost::system::error_code ec;
    st_->acceptor->close(ec);
  }
}

std::string SpeedtestServer::pin() const { return st_->cert.fingerprint; }

// A colon in the host marks an IPv6 address, which needs brackets: "::1" and 4433 give
// "[::1]:4433". A plane that is switched off shows port 0.
static std::string host_port(const std::string& host, std::uint16_t port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}
std::string SpeedtestServer::quic_endpoint() const { return host_port(st_->opts.host, st_->quic_port); }
std::string SpeedtestServer::tcp_endpoint() const { return host_port(st_->opts.host, st_->tcp_port); }
std::vector<SeenHeader> SpeedtestServer::headers() const {
  std::lock_guard lk(st_->m);
  return st_->headers;
}
std::uint64_t SpeedtestServer::uploaded() const { return st_->uploaded.load(); }
std::size_t SpeedtestServer::done_closes() const { return st_->done_closes.load(); }
std::size_t SpeedtestServer::quic_connections() const { return st_->quic_conns.load(); }

}  // namespace kavri::testing
