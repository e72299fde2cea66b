// The datagram link under a NAT-traversed QUIC session and the socket that presents it to
// the QUIC layer. A link is whatever carries the peer's datagrams: the ICE agent's connection
// or the relay through the signalling connection. `PacketSocket` runs two pump tasks between
// a link and a QUIC endpoint, which sees the fixed peer address 198.18.0.1:9.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <kavri/net/datagram_socket.hpp>
#include <kavri/quic/quic.hpp>
#include <kavri/runtime/channel.hpp>
#include <kavri/runtime/result.hpp>
#include <kavri/runtime/runtime.hpp>

#include "kavri/nat/addr.hpp"

namespace kavri::nat {

using runtime::Task;
using Bytes = std::vector<std::uint8_t>;

// Texts of the failures of a link that closed; those failures are of kind kClosed, which the
// QUIC layer sees as a broken pipe. Every other link error (an ICE connection error,
// "signal: connection closed") is of kind other.
inline constexpr std::string_view kLinkClosed = "link closed";
inline constexpr std::string_view kRelayClosed = "relay closed";
enum class IoKind { kBrokenPipe, kOther };
IoKind io_error_kind(const Error& e);

// A link whose datagrams its socket takes and hands over in place, without pump tasks
// between them: one copy and no hand-over between tasks per datagram. Its errors are the
// link's own; the socket reports each as "link closed".
class DirectLink {
 public:
  virtual ~DirectLink() = default;
  // Every queued datagram that has a slot (at least one, waiting for it), each truncated to
  // its slot, lengths in `lens`; never an empty datagram. An error once the link ended (or
  // `stop` was called) and nothing is queued.
  virtual Task<Result<std::size_t>> recv_batch(std::span<const std::span<std::uint8_t>> bufs,
                                               std::span<std::size_t> lens) = 0;
  // Without waiting: would-block when the link has no room (nothing sent). `path_probe` as in
  // `net::Transmit`: a datagram too large for the path is then lost, not an error.
  virtual Result<net::SendStatus> try_send(std::span<const std::uint8_t> data, std::size_t segment_size,
                                           bool path_probe) = 0;
  virtual Task<Result<void>> writable() = 0;
  // Completes once the link ended or `stop` was called.
  virtual Task<void> ended() const = 0;
  virtual bool has_ended() const = 0;
  // Ends the link for its socket: a waiting `recv_batch` and `ended` complete.
  virtual void stop() = 0;
  // Where the link queues what `recv_batch` takes (see `net::DatagramSocket::strand`).
  virtual std::optional<runtime::Strand> strand() const { return std::nullopt; }
};

// A shared datagram link. `recv` writes one datagram (truncated to the buffer) and returns
// its length; `send` sends one datagram. The buffers must live until the call completes.
class NatLink {
 public:
  virtual ~NatLink() = default;
  virtual Task<Result<std::size_t>> recv(std::span<std::uint8_t> buf) = 0;
  virtual Task<Result<std::size_t>> send(std::span<const std::uint8_t> datagram) = 0;
  // Segments one `send_segments` hands over at once (1: the link sends datagram by datagram).
  virtual std::size_t max_send_segments() const { return 1; }
  // Datagrams of `segment_size` bytes laid end to end, the last possibly shorter; by default
  // each is a `send` of its own.
  virtual Task<Result<std::size_t>> send_segments(std::span<const std::uint8_t> data, std::size_t segment_size);
  // The same link for a socket that reads and writes it in place; none: the socket runs its pumps.
  virtual DirectLink* direct() { return nullptr; }
};
using NatLinkPtr = std::shared_ptr<NatLink>;

inline constexpr std::size_t kPacketSocketRecvBuffer = 65536;

// The datagram socket of a QUIC endpoint over a `NatLink`. The socket does not hold the link:
// its two pumps do. Dropping the last holder of the socket (or `close`) aborts both pumps,
// which releases the link (for a relay link that stops its signalling router). Over a link
// that is direct (the ICE connection) the socket runs no pumps: it holds the link, reads and
// writes it in place and reports it closed once the link ended; `close` stops and releases it.
class PacketSocket final : public net::DatagramSocket, public std::enable_shared_from_this<PacketSocket> {
 public:
  struct State;
  static std::shared_ptr<PacketSocket> create(const runtime::Executor& ex, NatLinkPtr link);
  ~PacketSocket() override;

  // "PacketSocket(local=127.0.0.1:0, remote=198.18.0.1:9)"
  std::string describe() const override;
  net::UdpEndpoint local_address() const override;
  // Queues a copy; "link closed" once the send pump has ended. Never would-block.
  Result<net::SendStatus> try_send(const net::Transmit& t) override;
  // Always writable while the socket is open.
  Task<Result<void>> writable() override;
  // Every queued datagram that has a slot (at least one, waiting for it), each from
  // 198.18.0.1:9; "link closed" once the receive pump has ended and every queued datagram
  // was taken.
  Task<Result<std::size_t>> recv(std::span<const std::span<std::uint8_t>> bufs,
                                 std::span<net::RecvMeta> meta) override;
  // The link's, when the socket was made.
  std::size_t max_send_segments() const override;
  bool coalesces_receives() const override { return false; }
  bool can_fragment() const override { return false; }
  void close() override;
  // A direct link's.
  std::optional<runtime::Strand> strand() const override;

  net::UdpEndpoint remote_address() const;
  // Completes once the receive pump has ended (at once if it already has).
  Task<void> closed() const;
  bool is_closed() const;

  explicit PacketSocket(std::shared_ptr<State> st);

 private:
  std::shared_ptr<State> st_;
};
using PacketSocketPtr = std::shared_ptr<PacketSocket>;
// The name the transfer session's QUIC step uses for the same socket.
using NatSocket = PacketSocket;

// A QUIC endpoint on the socket with the default endpoint settings; the accepting side passes
// a server configuration, the dialing side none and then connects to `virtual_peer_addr`.
Result<quic::Endpoint> nat_quic_endpoint(const runtime::Executor& ex, std::optional<quic::Config> server,
                                         PacketSocketPtr socket);
// The same with the socket first, as the transfer session's QUIC step calls it.
Result<quic::Endpoint> nat_quic_endpoint(const runtime::Executor& ex, PacketSocketPtr socket,
                                         std::optional<quic::Config> server);

}  // namespace kavri::nat
