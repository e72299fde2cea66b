// The peer-connection halves and the single QUIC connection form.
#include "kavri/transport/peer_conn.hpp"

#include <kavri/transport/frame.hpp>
#include <kavri/transport/tls.hpp>

namespace kavri::transport {

Task<Result<void>> SendHalf::write_lent(std::span<const std::uint8_t> data, std::shared_ptr<const void> owner) {
  (void)owner;  // copied by `write`: the caller's buffer is free again on return
  while (!data.empty()) {
    auto n = co_await write(data);
    if (!n) co_return std::unexpected(std::move(n).error());
    if (*n == 0) co_return fail(kWriteZero);
    data = data.subspan(*n);
  }
  co_return Result<void>{};
}

Task<Result<void>> CountingSendHalf::write_lent(std::span<const std::uint8_t> data, std::shared_ptr<const void> owner) {
  const std::size_t n = data.size();
  auto r = co_await inner_->write_lent(data, std::move(owner));
  if (r) counter_->fetch_add(n, std::memory_order_relaxed);
  co_return r;
}

Task<Result<std::size_t>> CountingSendHalf::write(std::span<const std::uint8_t> data) {
  auto r = co_await inner_->write(data);
  if (r) counter_->fetch_add(*r, std::memory_order_relaxed);
  co_return r;
}

Task<Result<std::size_t>> CountingSendHalf::write_vectored(std::span<const std::span<const std::uint8_t>> bufs) {
  auto r = co_await inner_->write_vectored(bufs);
  if (r) counter_->fetch_add(*r, std::memory_order_relaxed);
  co_return r;
}

Task<Result<std::size_t>> QuicSendHalf::write(std::span<const std::uint8_t> data) { return s_.write(data); }

Task<Result<void>> QuicSendHalf::flush() { co_return Result<void>{}; }

Task<Result<std::size_t>> QuicSendHalf::write_vectored(std::span<const std::span<const std::uint8_t>> bufs) {
  for (auto b : bufs) {
    if (!b.empty()) co_return co_await s_.write(b);
  }
  co_return std::size_t{0};
}

Task<Result<void>> QuicSendHalf::finish() {
  auto r = s_.finish();
  if (!r) co_return fail("input/output error: {}", r.error().message);
  co_return Result<void>{};
}

std::optional<std::string> peer_fingerprint(const quic::Connection& conn) {
  auto cert = conn.peer_certificate();
  if (!cert || cert->empty()) return std::nullopt;
  return core::cert_fingerprint(*cert);
}

Result<core::Bytes32> export_sas_secret(const quic::Connection& conn) {
  auto r = conn.export_keying_material(kSasExportLabel, {}, 32);
  if (!r || r->size() != 32) return fail("export keying material failed");
  core::Bytes32 out{};
  std::copy(r->begin(), r->end(), out.begin());
  return out;
}

PeerConnPtr SingleQuicConn::make(quic::Connection conn, quic::Endpoint endpoint) {
  return std::make_shared<SingleQuicConn>(std::move(conn), std::move(endpoint));
}

namespace {

StreamPair wrap(quic::BiStream s) {
  StreamPair p;
  p.send = std::make_unique<QuicSendHalf>(std::move(s.send));
  p.recv = std::make_unique<QuicRecvHalf>(std::move(s.recv));
  return p;
}

}  // namespace

Task<Result<StreamPair>> SingleQuicConn::open_bi() {
  auto r = co_await conn_.open_bi();
  if (!r) co_return std::unexpected(r.error());
  co_return wrap(std::move(*r));
}

Task<Result<StreamPair>> SingleQuicConn::accept_bi() {
  auto r = co_await conn_.accept_bi();
  if (!r) co_return std::unexpected(r.error());
  co_return wrap(std::move(*r));
}

Task<Result<SendHalfPtr>> SingleQuicConn::open_uni() {
  auto r = co_await conn_.open_uni();
  if (!r) co_return std::unexpected(r.error());
  co_return SendHalfPtr(std::make_unique<QuicSendHalf>(std::move(*r)));
}

Task<Result<RecvHalfPtr>> SingleQuicConn::accept_uni() {
  auto r = co_await conn_.accept_uni();
  if (!r) co_return std::unexpected(r.error());
  co_return RecvHalfPtr(std::make_unique<QuicRecvHalf>(std::move(*r)));
}

Task<void> SingleQuicConn::closed() { return conn_.closed(); }

void SingleQuicConn::close(std::uint32_t code, std::span<const std::uint8_t> reason) { conn_.close(code, reason); }

std::optional<std::string> SingleQuicConn::peer_fingerprint() { return transport::peer_fingerprint(conn_); }

Result<core::Bytes32> SingleQuicConn::export_sas_secret() { return transport::export_sas_secret(conn_); }

Task<Result<IndexedStream>> SingleQuicConn::open_bi_indexed() {
  auto r = co_await open_bi();
  if (!r) co_return std::unexpected(r.error());
  IndexedStream out;
  out.send = std::move(r->send);
  out.recv = std::move(r->recv);
  out.slot = 0;
  co_return out;
}

Task<Result<IndexedStream>> SingleQuicConn::open_bi_on(std::size_t) { return open_bi_indexed(); }

}  // namespace kavri::transport
