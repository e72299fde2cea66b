// The wss front of the test signalling server: TLS in front, plain TCP behind.
#include "tls_front.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavri::support::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct TlsFront {
  asio::ssl::context ctx{asio::ssl::context::tls_server};
};

std::shared_ptr<TlsFront> make_tls_front(const TestCertificate& cert) {
  auto front = std::make_shared<TlsFront>();
  front->ctx.use_certificate_chain(asio::buffer(cert.cert_pem));
  front->ctx.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  return front;
}

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Link {
  Link(tcp::socket client, asio::ssl::context& ctx, asio::io_context& ioc) : tls(std::move(client), ctx), plain(ioc) {}
  asio::ssl::stream<tcp::socket> tls;
  tcp::socket plain;
  void close() {
    boost::system::error_code ec;
    tls.next_layer().close(ec);
    plain.close(ec);
  }
};

template <class From, class To>
asio::awaitable<void> pump(From& from, To& to) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
    if (rec || n == 0) co_return;
    auto [wec, m] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
    (void)m;
    if (wec) co_return;
  }
}

// One direction; when it ends both sockets close, which also ends the other direction.
asio::awaitable<void> carry(std::shared_ptr<TlsFront> front, std::shared_ptr<Link> link, bool up) {
  if (up) {
    co_await pump(link->tls, link->plain);
  } else {
    co_await pump(link->plain, link->tls);
  }
  link->close();
  (void)front;  // the context outlives the stream
}

asio::awaitable<void> run(std::shared_ptr<TlsFront> front, std::shared_ptr<Link> link, tcp::endpoint inner) {
  auto [hec] = co_await link->tls.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (hec) {
    link->close();
    co_return;
  }
  auto [cec] = co_await link->plain.async_connect(inner, kTuple);
  if (cec) {
    link->close();
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, carry(front, link, true), asio::detached);
  asio::co_spawn(ex, carry(std::move(front), std::move(link), false), asio::detached);
}

}  // namespace

void serve_tls(asio::io_context& ioc, std::shared_ptr<TlsFront> front, tcp::socket client, tcp::endpoint inner) {
  auto link = std::make_shared<Link>(std::move(client), front->ctx, ioc);
  asio::co_spawn(ioc, run(std::move(front), std::move(link), inner), asio::detached);
}

}  // namespace kavri::support::detail
