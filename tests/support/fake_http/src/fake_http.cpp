// The loopback HTTP/1.1 test server: reads a request head and a Content-Length body, asks
// the handler, writes its reply, and reads the next request on the same connection unless
// the reply closes it.
#include "kavri/test/fake_http.hpp"

#include <atomic>
#include <cctype>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "kavri/runtime/text.hpp"

namespace kavri::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using runtime::ascii_lower;
}  // namespace

struct TestServer::State {
  explicit State(asio::io_context& ctx) : acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  tcp::acceptor acceptor;
  Handler handler;
  // Held shared while a handler runs (handlers of several connections run at once: one may
  // wait on purpose for a later one), and whole while the server is dropped: once it is, no
  // handler runs again, so a connection still open then never calls into its owner after the
  // owner is gone.
  std::shared_mutex handler_m;
  bool stopped = false;
  std::atomic<std::size_t> count{0};
  std::unique_ptr<asio::ssl::context> tls;
};

std::string reply(int status, std::string_view body, std::string_view extra) {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status, body.size(),
                     extra, body);
}

namespace {

template <class Stream>
void close_send(Stream& s) {
  boost::system::error_code ignored;
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    s.shutdown(tcp::socket::shutdown_send, ignored);
  } else {
    s.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
  }
}

template <class Stream>
runtime::Task<void> serve(Stream s, std::shared_ptr<TestServer::State> st) {
  std::string buf;
  boost::system::error_code peer_ec;
  auto peer = s.lowest_layer().remote_endpoint(peer_ec);
  std::string peer_addr = peer_ec ? std::string() : peer.address().to_string();
  while (true) {
    auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", kTuple);
    if (ec) co_return;
    SeenRequest req;
    req.peer = peer_addr;
    std::string_view head(buf.data(), n);
    auto line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) co_return;
    req.method = std::string(first.substr(0, sp1));
    req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t pos = line_end + 2;
    while (pos + 2 < n) {
      auto e = head.find("\r\n", pos);
      std::string_view l = head.substr(pos, e - pos);
      auto c = l.find(':');
      if (c != std::string_view::npos) {
        std::string_view v = l.substr(c + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        req.headers[ascii_lower(l.substr(0, c))] = std::string(v);
      }
      pos = e + 2;
    }
    std::size_t want = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) want = std::stoul(it->second);
    buf.erase(0, n);
    if (buf.size() < want) {
      std::size_t have = buf.size();
      buf.resize(want);
      auto [ec2, m] = co_await asio::async_read(s, asio::buffer(buf.data() + have, want - have), kTuple);
      if (ec2 || have + m < want) co_return;
    }
    req.body = buf.substr(0, want);
    buf.erase(0, want);
    std::optional<std::string> out;
    {
      std::shared_lock lk(st->handler_m);
      if (st->stopped) break;
      st->count.fetch_add(1);
      out = st->handler(req);
    }
    if (!out) {
      co_await runtime::sleep(60s);  // never answers
      co_return;
    }
    auto [ec3, w] = co_await asio::async_write(s, asio::buffer(*out), kTuple);
    (void)w;
    if (ec3) co_return;
    auto head_end = out->find("\r\n\r\n");
    if (ascii_lower(std::string_view(*out).substr(0, head_end)).find("connection: close") != std::string::npos) {
      if constexpr (!std::is_same_v<Stream, tcp::socket>) (void)co_await s.async_shutdown(kTuple);
      close_send(s);
      co_return;
    }
  }
}

runtime::Task<void> serve_tls(tcp::socket s, std::shared_ptr<TestServer::State> st) {
  asio::ssl::stream<tcp::socket> tls(std::move(s), *st->tls);
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (ec) co_return;
  co_await serve(std::move(tls), st);
}

runtime::Task<void> accept_loop(std::shared_ptr<TestServer::State> st) {
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    auto [ec, s] = co_await st->acceptor.async_accept(kTuple);
    if (ec) co_return;
    if (st->tls) {
      runtime::spawn(ex, serve_tls(std::move(s), st));
    } else {
      runtime::spawn(ex, serve(std::move(s), st));
    }
  }
}

}  // namespace

TestServer::TestServer(runtime::Runtime& rt, Handler h) : state_(std::make_shared<State>(rt.context())) {
  state_->handler = std::move(h);
  loop_ = rt.spawn(accept_loop(state_));
}

TestServer::TestServer(runtime::Runtime& rt, Handler h, TlsIdentity tls)
    : state_(std::make_shared<State>(rt.context())) {
  state_->handler = std::move(h);
  state_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  state_->tls->use_certificate_chain(asio::buffer(tls.cert_pem));
  state_->tls->use_private_key(asio::buffer(tls.key_pem), asio::ssl::context::pem);
  loop_ = rt.spawn(accept_loop(state_));
}

TestServer::~TestServer() {
  {
    std::unique_lock lk(state_->handler_m);
    state_->stopped = true;
  }
  loop_.abort();
  (void)loop_.wait();
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
}

std::uint16_t TestServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string TestServer::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", state_->tls ? "https" : "http", port(), path);
}

std::size_t TestServer::requests() const { return state_->count.load(); }

}  // namespace kavri::testing
