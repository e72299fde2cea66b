// The WebSocket under one signalling connection, plain or over TLS. Every operation on the
// stream runs on the connection's own strand, so the read loop and the write loop (two
// tasks on two strands) never touch the stream at the same time. Only the files that make
// or drive the stream include this header; the rest of the client sees ws.hpp.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "kavri/runtime/result.hpp"
#include "kavri/runtime/runtime.hpp"
#include "kavri/signal/session.hpp"
#include "ws.hpp"

namespace kavri::signal::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using PlainWs = websocket::stream<beast::tcp_stream>;
// Asio's TLS stream directly: Beast's wrapper declares its teardown twice, which clang refuses.
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

struct WsConn : std::enable_shared_from_this<WsConn> {
  explicit WsConn(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<ssl::context> tls;  // outlives the TLS stream
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  beast::flat_buffer buffer{kReadBuffer};

  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit([&](auto& p) -> decltype(auto) { return f(*p); }, ws);
  }
  // Closes the TCP socket (no close frame): pending reads and writes end at once.
  void drop();
};

}  // namespace kavri::signal::detail
