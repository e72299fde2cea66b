// The peer connection: one interface through which sessions, senders and receivers use an
// established, pinned link to the peer, whatever carries it. This file holds the interface,
// the stream halves it hands out, the byte-counting and forwarding halves, and the single
// QUIC connection form.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include <kavri/core/identity.hpp>
#include <kavri/quic/quic.hpp>
#include <kavri/runtime/result.hpp>
#include <kavri/runtime/runtime.hpp>

namespace kavri::transport {

using runtime::Task;

// The owned writer half of a peer stream.
class SendHalf {
 public:
  virtual ~SendHalf() = default;
  // Accepts a prefix of `data` and reports how many bytes it took.
  virtual Task<Result<std::size_t>> write(std::span<const std::uint8_t> data) = 0;
  virtual Task<Result<void>> flush() = 0;
  virtual Task<Result<void>> shutdown() = 0;
  // Writes the first non-empty buffer of the list (an all-empty list writes nothing).
  virtual Task<Result<std::size_t>> write_vectored(std::span<const std::span<const std::uint8_t>> bufs) = 0;
  virtual bool is_write_vectored() const = 0;
  // Marks the end of the stream's data.
  virtual Task<Result<void>> finish() = 0;
  // Writes all of `data`. A stream that can send bytes in place keeps them, and `owner`, until
  // the peer acknowledged them instead of copying them: the caller hands the buffer over and
  // must not change it while `owner` is held elsewhere. Others copy, as `write` does.
  virtual Task<Result<void>> write_lent(std::span<const std::uint8_t> data, std::shared_ptr<const void> owner);
};

// The owned reader half of a peer stream; 0 bytes read means the end of the data.
class RecvHalf {
 public:
  virtual ~RecvHalf() = default;
  virtual Task<Result<std::size_t>> read(std::span<std::uint8_t> buf) = 0;
};

using SendHalfPtr = std::unique_ptr<SendHalf>;
using RecvHalfPtr = std::unique_ptr<RecvHalf>;

struct StreamPair {
  SendHalfPtr send;
  RecvHalfPtr recv;
};

struct IndexedStream {
  SendHalfPtr send;
  RecvHalfPtr recv;
  std::size_t slot = 0;
};

struct LinkBytes {
  std::string label;
  std::uint64_t bytes = 0;
};

using LinkCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// What a connection knows of the path it runs on, for the pages that show it: the peer's
// address on a direct path (absent behind a relay or when unknown) and the current smoothed
// round-trip time (absent before a first estimate).
struct PathInfo {
  std::optional<boost::asio::ip::address> peer;
  std::optional<std::chrono::microseconds> rtt;
};

// Every operation may be called from any task, concurrently. The order of the operations is
// the same in every form.
class PeerConn {
 public:
  virtual ~PeerConn() = default;
  virtual Task<Result<StreamPair>> open_bi() = 0;
  virtual Task<Result<StreamPair>> accept_bi() = 0;
  virtual Task<Result<SendHalfPtr>> open_uni() = 0;
  virtual Task<Result<RecvHalfPtr>> accept_uni() = 0;
  virtual Task<void> closed() = 0;
  virtual void close(std::uint32_t code, std::span<const std::uint8_t> reason) = 0;
  virtual std::optional<std::string> peer_fingerprint() = 0;
  virtual Result<core::Bytes32> export_sas_secret() = 0;
  virtual std::vector<LinkBytes> link_bytes() = 0;
  virtual std::size_t subflow_count() = 0;
  // Completes once subflow_count() is no longer `seen` or the connection has closed. A form
  // whose count never changes completes only when it closes.
  virtual Task<void> subflow_change(std::size_t seen) {
    (void)seen;
    co_await closed();
  }
  virtual void prepare_lanes(std::size_t lanes) = 0;
  virtual std::optional<quic::Connection> quic_connection() = 0;
  // Every live QUIC connection that carries datagrams to the peer: `quic_connection()` first,
  // then the subflows in the order they joined (the bonded form). Empty without QUIC.
  virtual std::vector<quic::Connection> datagram_connections() {
    auto q = quic_connection();
    if (!q) return {};
    return {*q};
  }
  virtual Task<Result<IndexedStream>> open_bi_indexed() = 0;
  virtual Task<Result<IndexedStream>> open_bi_on(std::size_t slot) = 0;
  // The QUIC forms estimate the round-trip time themselves; the peer's address is left to
  // whoever knows the path under the connection (a QUIC connection over an ICE link only
  // sees the link's stand-in address).
  virtual PathInfo path_info() {
    PathInfo p;
    if (auto q = quic_connection(); q && q->valid()) {
      const auto rtt = q->stats().smoothed_rtt;
      if (rtt.count() > 0) p.rtt = std::chrono::duration_cast<std::chrono::microseconds>(rtt);
    }
    return p;
  }
};

using PeerConnPtr = std::shared_ptr<PeerConn>;

// Adds every byte its inner half accepted to a shared link counter.
class CountingSendHalf final : public SendHalf {
 public:
  CountingSendHalf(SendHalfPtr inner, LinkCounter counter) : inner_(std::move(inner)), counter_(std::move(counter)) {}
  Task<Result<std::size_t>> write(std::span<const std::uint8_t> data) override;
  Task<Result<void>> flush() override { return inner_->flush(); }
  Task<Result<void>> shutdown() override { return inner_->shutdown(); }
  Task<Result<std::size_t>> write_vectored(std::span<const std::span<const std::uint8_t>> bufs) override;
  bool is_write_vectored() const override { return inner_->is_write_vectored(); }
  Task<Result<void>> finish() override { return inner_->finish(); }
  Task<Result<void>> write_lent(std::span<const std::uint8_t> data, std::shared_ptr<const void> owner) override;

 private:
  SendHalfPtr inner_;
  LinkCounter counter_;
};

// Halves that pass everything to an inner half and hold a shared handle while they live.
class ForwardingSendHalf final : public SendHalf {
 public:
  ForwardingSendHalf(SendHalfPtr inner, std::shared_ptr<void> hold) : inner_(std::move(inner)), hold_(std::move(hold)) {}
  Task<Result<std::size_t>> write(std::span<const std::uint8_t> data) override { return inner_->write(data); }
  Task<Result<void>> flush() override { return inner_->flush(); }
  Task<Result<void>> shutdown() override { return inner_->shutdown(); }
  Task<Result<std::size_t>> write_vectored(std::span<const std::span<const std::uint8_t>> bufs) override {
    return inner_->write_vectored(bufs);
  }
  bool is_write_vectored() const override { return inner_->is_write_vectored(); }
  Task<Result<void>> finish() override { return inner_->finish(); }
  Task<Result<void>> write_lent(std::span<const std::uint8_t> data, std::shared_ptr<const void> owner) override {
    return inner_->write_lent(data, std::move(owner));
  }

 private:
  SendHalfPtr inner_;
  std::shared_ptr<void> hold_;
};

class ForwardingRecvHalf final : public RecvHalf {
 public:
  ForwardingRecvHalf(RecvHalfPtr inner, std::shared_ptr<void> hold) : inner_(std::move(inner)), hold_(std::move(hold)) {}
  Task<Result<std::size_t>> read(std::span<std::uint8_t> buf) override { return inner_->read(buf); }

 private:
  RecvHalfPtr inner_;
  std::shared_ptr<void> hold_;
};

// QUIC stream halves (plain, uncounted).
class QuicSendHalf final : public SendHalf {
 public:
  explicit QuicSendHalf(quic::SendStream s) : s_(std::move(s)) {}
  Task<Result<std::size_t>> write(std::span<const std::uint8_t> data) override;
  Task<Result<void>> flush() override;
  Task<Result<void>> shutdown() override { return finish(); }
  Task<Result<std::size_t>> write_vectored(std::span<const std::span<const std::uint8_t>> bufs) override;
  bool is_write_vectored() const override { return false; }
  Task<Result<void>> finish() override;
  Task<Result<void>> write_lent(std::span<const std::uint8_t> data, std::shared_ptr<const void> owner) override {
    return s_.write_lent(data, std::move(owner));
  }
  quic::SendStream& stream() { return s_; }

 private:
  quic::SendStream s_;
};

class QuicRecvHalf final : public RecvHalf {
 public:
  explicit QuicRecvHalf(quic::RecvStream s) : s_(std::move(s)) {}
  Task<Result<std::size_t>> read(std::span<std::uint8_t> buf) override { return s_.read(buf); }
  quic::RecvStream& stream() { return s_; }

 private:
  quic::RecvStream s_;
};

// The peer certificate's fingerprint (64 lowercase hex of SHA-256 over its DER), or nothing.
std::optional<std::string> peer_fingerprint(const quic::Connection& conn);
// 32 bytes exported under "EXPORTER-kavri-sas" with an empty context; a refused export gives
// "export keying material failed".
Result<core::Bytes32> export_sas_secret(const quic::Connection& conn);

// One QUIC connection as a `PeerConn`; holds the endpoint as long as the connection.
class SingleQuicConn final : public PeerConn {
 public:
  static PeerConnPtr make(quic::Connection conn, quic::Endpoint endpoint);
  SingleQuicConn(quic::Connection conn, quic::Endpoint endpoint)
      : endpoint_(std::move(endpoint)), conn_(std::move(conn)) {}

  Task<Result<StreamPair>> open_bi() override;
  Task<Result<StreamPair>> accept_bi() override;
  Task<Result<SendHalfPtr>> open_uni() override;
  Task<Result<RecvHalfPtr>> accept_uni() override;
  Task<void> closed() override;
  void close(std::uint32_t code, std::span<const std::uint8_t> reason) override;
  std::optional<std::string> peer_fingerprint() override;
  Result<core::Bytes32> export_sas_secret() override;
  std::vector<LinkBytes> link_bytes() override { return {}; }
  std::size_t subflow_count() override { return 1; }
  void prepare_lanes(std::size_t) override {}
  std::optional<quic::Connection> quic_connection() override { return conn_; }
  Task<Result<IndexedStream>> open_bi_indexed() override;
  Task<Result<IndexedStream>> open_bi_on(std::size_t slot) override;

 private:
  // Declared first so the connection is released before the endpoint.
  quic::Endpoint endpoint_;
  quic::Connection conn_;
};

}  // namespace kavri::transport
