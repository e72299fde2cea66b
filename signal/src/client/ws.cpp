// Stream operations of a signalling WebSocket, each run on the connection's strand.
#include "ws_stream.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavri::signal::detail {

namespace {

// Makes the awaited operations return their error code as a value instead of throwing it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

runtime::Task<Result<Incoming>> read_on_strand(std::shared_ptr<WsConn> c) {
  // The buffer is shared by successive reads and Beast appends to it, so the previous message must
  // be cleared first. This also means one read at a time per connection.
  c->buffer.clear();
  Result<Incoming> out = fail("read");
  bool binary = false;
  boost::system::error_code ec;
  if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&c->ws)) {
    std::tie(ec, std::ignore) = co_await (*p)->async_read(c->buffer, kTuple);
    binary = (*p)->got_binary();
  } else {
    auto& t = *std::get<std::unique_ptr<TlsWs>>(c->ws);
    std::tie(ec, std::ignore) = co_await t.async_read(c->buffer, kTuple);
    binary = t.got_binary();
  }
  if (ec) co_return fail("{}", ec.message());
  Incoming in;
  in.binary = binary;
  if (binary) {
    // The copy stops at the smaller of the two sizes, so the target needs its full length
    // beforehand.
    in.bytes.resize(c->buffer.size());
    asio::buffer_copy(asio::buffer(in.bytes), c->buffer.data());
  } else {
    in.data = beast::buffers_to_string(c->buffer.data());
  }
  co_return in;
}

runtime::Task<Result<void>> write_on_strand(std::shared_ptr<WsConn> c, OutgoingMessage m) {
  boost::system::error_code ec;
  // This only points into the message, which the coroutine holds by value until the write has
  // completed.
  auto buf = asio::buffer(m.data);
  if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&c->ws)) {
    (*p)->binary(m.binary);
    std::tie(ec, std::ignore) = co_await (*p)->async_write(buf, kTuple);
  } else {
    auto& t = *std::get<std::unique_ptr<TlsWs>>(c->ws);
    // The frame type is a setting of the stream, so it must be set before each write.
    t.binary(m.binary);
    std::tie(ec, std::ignore) = co_await t.async_write(buf, kTuple);
  }
  if (ec) co_return fail("{}", ec.message());
  co_return Result<void>{};
}

runtime::Task<Result<void>> ping_on_strand(std::shared_ptr<WsConn> c) {
  boost::system::error_code ec;
  if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&c->ws)) {
    std::tie(ec) = co_await (*p)->async_ping({}, kTuple);
  } else {
    std::tie(ec) = co_await std::get<std::unique_ptr<TlsWs>>(c->ws)->async_ping({}, kTuple);
  }
  if (ec) co_return fail("{}", ec.message());
  co_return Result<void>{};
}

runtime::Task<Result<void>> close_on_strand(std::shared_ptr<WsConn> c) {
  boost::system::error_code ec;
  // No code and no reason: an empty close frame.
  websocket::close_reason none;
  if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&c->ws)) {
    // A stream that is no longer open is left alone, and the close counts as successful.
    if ((*p)->is_open()) std::tie(ec) = co_await (*p)->async_close(none, kTuple);
  } else {
    auto& t = *std::get<std::unique_ptr<TlsWs>>(c->ws);
    if (t.is_open()) std::tie(ec) = co_await t.async_close(none, kTuple);
  }
  if (ec) co_return fail("{}", ec.message());
  co_return Result<void>{};
}

// The operation runs on the connection's strand without the caller's cancellation slot:
// forwarding a cancellation to a coroutine on another executor can outlive the operation.
// Owners stop pending operations by dropping the socket instead (WsConn::drop).
auto detached_from_cancellation() { return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable); }

runtime::Task<void> drop_when_written(std::shared_ptr<WsConn> c, runtime::JoinHandle<void> writer,
                                      std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  (void)co_await (writer.join() || runtime::sleep(limit));
  // If the limit passed first, the writer may still be running, so it is aborted before its socket
  // is closed.
  writer.abort();
  c->drop();
}

}  // namespace

void WsConn::drop() {
  // Closing is posted to the strand so that it can't run alongside a stream operation. The
  // captured pointer keeps the connection alive until then, which requires that a shared pointer
  // already owns it.
  asio::post(strand, [self = shared_from_this()] {
    boost::system::error_code ignored;
    // Closing at the lowest layer handles plain and TLS streams alike and skips the WebSocket and
    // TLS goodbyes.
    self->visit([&](auto& s) { beast::get_lowest_layer(s).socket().close(ignored); });
  });
}

void ws_drop(WsConn& c) { c.drop(); }

void drop_after_writer(std::shared_ptr<WsConn> c, runtime::JoinHandle<void> writer, std::chrono::milliseconds limit) {
  // Taken before the connection is moved into the task. The wait runs on the underlying executor,
  // outside the strand.
  auto ex = c->strand.get_inner_executor();
  runtime::spawn(ex, drop_when_written(std::move(c), std::move(writer), limit));
}

runtime::Task<Result<Incoming>> ws_read(std::shared_ptr<WsConn> c) {
  // The strand is copied first because argument evaluation order is unspecified: the connection
  // could be moved away before its strand is read.
  auto s = c->strand;
  co_return co_await asio::co_spawn(s, read_on_strand(std::move(c)), detached_from_cancellation());
}
runtime::Task<Result<void>> ws_write(std::shared_ptr<WsConn> c, OutgoingMessage m) {
  auto s = c->strand;
  co_return co_await asio::co_spawn(s, write_on_strand(std::move(c), std::move(m)), detached_from_cancellation());
}
runtime::Task<Result<void>> ws_ping(std::shared_ptr<WsConn> c) {
  auto s = c->strand;
  co_return co_await asio::co_spawn(s, ping_on_strand(std::move(c)), detached_from_cancellation());
}
runtime::Task<Result<void>> ws_close(std::shared_ptr<WsConn> c) {
  auto s = c->strand;
  co_return co_await asio::co_spawn(s, close_on_strand(std::move(c)), detached_from_cancellation());
}

}  // namespace kavri::signal::detail
