// The operations on one signalling connection's WebSocket, without the stream itself: the
// stream's type (Beast over TCP or TLS) is known only to the files that make and drive it
// (ws_stream.hpp), so the rest of the client compiles without Beast and OpenSSL.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "kavri/runtime/result.hpp"
#include "kavri/runtime/runtime.hpp"
#include "kavri/signal/dial.hpp"
#include "kavri/signal/session.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace kavri::signal::detail {

namespace asio = boost::asio;

inline constexpr std::size_t kMaxMessage = 64 * 1024;
inline constexpr std::size_t kReadBuffer = 128 * 1024;
inline constexpr std::size_t kWriteBuffer = 128 * 1024;

struct Incoming {
  bool binary = false;
  std::string data;  // a text message
  Bytes bytes;       // a binary message, copied once out of the read buffer
};

struct WsConn;

runtime::Task<Result<Incoming>> ws_read(std::shared_ptr<WsConn> c);
runtime::Task<Result<void>> ws_write(std::shared_ptr<WsConn> c, OutgoingMessage m);
runtime::Task<Result<void>> ws_ping(std::shared_ptr<WsConn> c);
runtime::Task<Result<void>> ws_close(std::shared_ptr<WsConn> c);
// Closes the TCP socket (no close frame): pending reads and writes end at once.
void ws_drop(WsConn& c);

// Ends a connection's loops (sends queued from now on fail) and drops its socket: what dropping
// a tag inbox connection does.
template <class Parts>
void shut_connection(Parts& p) {
  p.commands.close_receiver();
  p.writer.abort();
  p.reader.abort();
  if (p.socket) ws_drop(*p.socket);
}

// How long a dropped signalling connection may go on writing what was queued before the drop
// (2 s): a server that takes nothing cannot hold the socket open longer.
std::chrono::milliseconds drop_flush_limit();

// Waits until `writer` has ended or `limit` has passed, then aborts it and drops the socket
// (no close frame). Returns at once; the wait runs as a task of its own.
void drop_after_writer(std::shared_ptr<WsConn> c, runtime::JoinHandle<void> writer, std::chrono::milliseconds limit);

// What dropping a signalling connection does: sends queued from now on fail and the reader ends
// at once, while the writer still sends what was queued before (for at most drop_flush_limit());
// then the socket is dropped without a close frame.
template <class Parts>
void flush_and_shut_connection(Parts& p) {
  p.commands.seal();
  p.reader.abort();
  if (p.socket) {
    drop_after_writer(p.socket, std::move(p.writer), drop_flush_limit());
  } else {
    p.writer.abort();
  }
}

// Loads the built-in roots (and any test roots) into a TLS client context.
void load_roots(boost::asio::ssl::context& ctx);

std::chrono::milliseconds ping_period();
std::chrono::milliseconds tag_limits_wait();

}  // namespace kavri::signal::detail
