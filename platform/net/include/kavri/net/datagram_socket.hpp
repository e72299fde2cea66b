// The one datagram-socket interface. QUIC endpoints and the ICE agent read and write
// UDP-style datagrams through it only, so the same code runs over a kernel UDP socket
// (`UdpSocket`), an ICE link, a TURN relay or datagrams relayed through the signalling
// connection: each of those implements `DatagramSocket`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include <kavri/runtime/result.hpp>
#include <kavri/runtime/runtime.hpp>

namespace kavri::net {

using UdpEndpoint = boost::asio::ip::udp::endpoint;

// One send: a single datagram, or (when `segment_size` is non-zero and smaller than the data)
// several datagrams of `segment_size` bytes laid end to end, the last one possibly shorter.
// Several segments are handed over only when `max_send_segments()` is above 1.
struct Transmit {
  UdpEndpoint destination;
  std::span<const std::uint8_t> data;
  std::size_t segment_size = 0;  // 0: `data` is one datagram
  std::uint8_t ecn = 0;          // explicit congestion notification bits; may be ignored
  // Set only by a sender whose loss recovery takes a datagram that is too large for the path
  // as lost: QUIC, whose path-MTU probes go above the path on purpose. For every other sender
  // a datagram the path refuses for its size is an error ("larger than the path takes"),
  // never a silent loss.
  bool path_probe = false;
};

// What one receive slot got. `len` bytes were written into the slot's buffer; when the socket
// coalesced several datagrams of one sender into the slot, `stride` is the size of each
// (the last may be shorter); otherwise `stride == len`. A datagram longer than the buffer is
// truncated to it.
struct RecvMeta {
  UdpEndpoint source;
  std::size_t len = 0;
  std::size_t stride = 0;
  std::uint8_t ecn = 0;
};

// The most bytes the kernel takes in one segmented UDP send: an IP datagram's 65,535 bytes
// less its headers (IPv4 and UDP: 65,507 bytes of data; IPv6, whose payload length leaves out
// its own header, and UDP: 65,487). More in one call is refused as a whole (EMSGSIZE).
std::size_t max_segmented_send_bytes(const UdpEndpoint& destination);

enum class SendStatus {
  kSent,        // handed to the carrier (or dropped by it, as UDP may)
  kWouldBlock,  // nothing sent; await `writable()` and try again
};

// Thread safety: `try_send` and `writable` are called by one sender at a time, `recv` by one
// receiver at a time (the owner's own tasks); `close` and the queries may be called from
// any thread at any time.
class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;

  // Debug text naming the socket and its addresses.
  virtual std::string describe() const = 0;

  // The address the socket is bound to.
  virtual UdpEndpoint local_address() const = 0;

  // Sends without waiting. Transient losses (the carrier refused one datagram, e.g. the peer
  // is unreachable) count as sent, as the network may lose any datagram. An error means
  // nothing of `t` went out: either `t` holds more segments than one send takes (see
  // `segments_per_send`), or its datagram is larger than the path takes (unless `path_probe`
  // is set: then it counts as sent and lost), and the socket goes on; or the socket can carry
  // nothing more (for a link: "link closed"). A segment size the path no longer takes is not
  // an error: each segment then goes alone and those above the path MTU are lost.
  virtual Result<SendStatus> try_send(const Transmit& t) = 0;

  // Completes once a send may succeed again, or with the error that ended the socket.
  virtual runtime::Task<Result<void>> writable() = 0;

  // Waits for at least one datagram and fills up to `bufs.size()` slots, returning how many
  // were filled; `meta[i]` describes `bufs[i]`. An error means no datagram will ever arrive
  // again ("link closed", "socket closed").
  virtual runtime::Task<Result<std::size_t>> recv(std::span<const std::span<std::uint8_t>> bufs,
                                                  std::span<RecvMeta> meta) = 0;

  // Largest number of segments one `Transmit` may carry (1: no segmentation offload).
  virtual std::size_t max_send_segments() const = 0;

  // Whether one receive slot may hold several coalesced datagrams (see `RecvMeta::stride`).
  virtual bool coalesces_receives() const = 0;

  // False when datagrams are never fragmented on the way (the don't-fragment bit is set or
  // the carrier keeps datagrams whole), which lets a QUIC endpoint run path-MTU discovery.
  virtual bool can_fragment() const = 0;

  // Ends the socket: pending and later `recv` and `writable` fail. Idempotent.
  virtual void close() = 0;

  // The strand that fills the socket's receive queue, for a socket that has one (a link read
  // by a task of its own): a QUIC endpoint that runs its loops there takes each datagram on
  // the thread that queued it instead of being woken on another.
  virtual std::optional<runtime::Strand> strand() const { return std::nullopt; }
};

using DatagramSocketPtr = std::shared_ptr<DatagramSocket>;

// How many segments of `segment_size` bytes one `Transmit` to `destination` may carry on
// `socket`: its `max_send_segments()`, cut so that a segmented send stays within
// `max_segmented_send_bytes`. At least 1.
std::size_t segments_per_send(const DatagramSocket& socket, std::size_t segment_size, const UdpEndpoint& destination);

}  // namespace kavri::net
