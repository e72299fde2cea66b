// Asynchronous QUIC (RFC 9000) over ngtcp2 with TLS 1.3 from GnuTLS, driven by the runtime.
// An `Endpoint` serves and dials on one `DatagramSocket`; a `Connection` carries
// bidirectional and unidirectional streams, RFC 9221 datagrams and a close code with reason.
// The TLS side is generic: the caller gives its certificate, the peer-certificate check, the
// cipher priorities and the application protocols; nothing here knows what a peer is.
//
// Thread safety: every object may be used from any task; one mutex per endpoint guards the
// protocol state of the endpoint and all its connections and streams. Endpoints, connections
// and streams must be dropped before the runtime whose executor made them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kavri/quic/datagram_socket.hpp>
#include <kavri/runtime/result.hpp>
#include <kavri/runtime/runtime.hpp>

namespace kavri::quic {

using runtime::Task;
using Bytes = std::vector<std::uint8_t>;

enum class CongestionControl { kCubic, kReno, kBbr, kBbr2 };

// TLS of one connection (or of every connection a server endpoint accepts).
struct TlsConfig {
  Bytes cert_der;  // own end-entity certificate; empty: present none
  Bytes key_der;   // its private key, PKCS#8 DER
  // GnuTLS priority string; TLS 1.3 only is enforced on top of it.
  std::string priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
  std::vector<std::string> alpn;  // offered (client) / accepted (server); one must match
  bool require_client_cert = false;  // server: refuse clients without a certificate
  // Checks the peer's end-entity certificate (DER). The handshake signature is verified by
  // TLS itself with that certificate's key. The error text becomes the handshake's failure.
  // Required: a connection without a check is refused at set-up.
  std::function<Result<void>(std::span<const std::uint8_t> peer_cert_der)> verify_peer;
  std::string server_name = "localhost";  // sent by clients; never checked here
};

struct TransportConfig {
  std::chrono::milliseconds max_idle_timeout{60'000};
  std::uint64_t max_streams_bidi = 36;  // concurrent streams the peer may open
  std::uint64_t max_streams_uni = 16;
  std::uint64_t stream_receive_window = 16ull << 20;
  std::uint64_t receive_window = 64ull << 20;  // connection
  std::uint64_t send_window = 64ull << 20;     // unacknowledged bytes buffered per connection
  std::size_t datagram_receive_buffer = 16u << 20;  // 0: datagrams not offered
  std::size_t datagram_send_buffer = 8u << 20;
  std::optional<std::chrono::milliseconds> keep_alive = std::chrono::milliseconds(10'000);
  std::chrono::milliseconds initial_rtt{333};
  std::size_t ack_eliciting_threshold = 10;  // ack-eliciting packets before an immediate ack
  bool mtu_discovery = false;
  std::size_t mtu_ceiling = 1452;  // largest UDP payload probed by path-MTU discovery
  bool gso = true;                 // segmentation offload when the socket has it
  CongestionControl congestion = CongestionControl::kCubic;
  std::chrono::milliseconds handshake_timeout{30'000};
};

struct Config {
  TlsConfig tls;
  TransportConfig transport;
};

// Why a connection ended, as far as it is known.
struct CloseInfo {
  enum class Kind {
    kLocal,            // closed by this side (`close` or the last handle dropped)
    kPeerApplication,  // the peer closed with an application code
    kPeerTransport,    // the peer closed with a transport error (incl. TLS alerts)
    kTransportError,   // this side hit a protocol or TLS error
    kIdleTimeout,
    kStatelessReset,
    kHandshakeTimeout,
    kEndpointClosed,
  };
  Kind kind = Kind::kLocal;
  std::uint64_t code = 0;
  Bytes reason;
  std::string message;  // the text errors of this connection carry
};

struct ConnStats {
  std::chrono::nanoseconds smoothed_rtt{0};
  std::chrono::nanoseconds min_rtt{0};
  std::uint64_t cwnd = 0;
  std::uint64_t bytes_in_flight = 0;
  std::size_t path_mtu = 0;  // largest UDP payload currently sent
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
};

namespace detail {
struct EndpointImpl;
struct ConnImpl;
struct StreamImpl;
struct ConnHandle;
struct EndpointUser;

// What either half of a stream holds: the stream and a share of its connection.
class StreamHandle {
 public:
  bool valid() const { return static_cast<bool>(s_); }
  std::int64_t id() const;  // -1 without a stream

 protected:
  StreamHandle() = default;
  StreamHandle(StreamHandle&&) noexcept = default;
  StreamHandle& operator=(StreamHandle&&) noexcept = default;
  ~StreamHandle() = default;

  // Takes over `o`'s stream; the one `self` held before is dropped first, ending the way
  // its own half ends.
  template <class Half>
  static Half& take_over(Half& self, Half&& o) noexcept {
    if (&self != &o) {
      Half old(std::move(self));
      static_cast<StreamHandle&>(self) = std::move(static_cast<StreamHandle&>(o));
    }
    return self;
  }

  std::shared_ptr<StreamImpl> s_;
  std::shared_ptr<ConnHandle> conn_;
};
}  // namespace detail

class SendStream : public detail::StreamHandle {
 public:
  SendStream() = default;
  SendStream(SendStream&&) noexcept;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();  // finishes the stream when neither finished nor reset

  // Accepts a prefix of `data` (at least one byte unless `data` is empty), waiting while the
  // send buffer is full. Errors: stream finished or reset, stopped by the peer, connection closed.
  Task<Result<std::size_t>> write(std::span<const std::uint8_t> data);
  Task<Result<void>> write_all(std::span<const std::uint8_t> data);
  // Writes all of `data` without copying it: the stream reads the bytes where they are until
  // the peer has acknowledged them (or the stream or its connection ends) and holds `owner`
  // that long, so the caller must keep the bytes unchanged while `owner` lives on elsewhere and
  // reuse them only once the stream dropped it. Waits while the send window is full, taking
  // the bytes in pieces as it opens. Errors as for `write`; bytes taken before an error are sent.
  Task<Result<void>> write_lent(std::span<const std::uint8_t> data, std::shared_ptr<const void> owner);
  // Ends the stream's data after what is buffered (FIN). A second call, or one after a
  // reset, fails with "stream already finished".
  Result<void> finish();
  // Waits until everything written, FIN included, has been acknowledged by the peer.
  Task<Result<void>> finished();
  // Bytes written to this stream and not yet acknowledged by the peer (held by this side).
  std::uint64_t unacked() const;
  // Waits until at most `n` written bytes are unacknowledged. Errors as for `write`.
  Task<Result<void>> unacked_at_most(std::uint64_t n);
  // Abandons the stream with an application error code (RESET_STREAM).
  Result<void> reset(std::uint64_t code);

 private:
  friend struct detail::ConnImpl;
  friend class Connection;
};

class RecvStream : public detail::StreamHandle {
 public:
  RecvStream() = default;
  RecvStream(RecvStream&&) noexcept;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();  // asks the peer to stop sending when the data was not read to the end

  // Reads up to `buf.size()` bytes, waiting for data; 0 at the end of the stream.
  // A stream reset by the peer fails with "stream reset by peer (code N)".
  Task<Result<std::size_t>> read(std::span<std::uint8_t> buf);
  // Reads everything to the end; more than `limit` bytes fails with "stream too long".
  Task<Result<Bytes>> read_to_end(std::size_t limit);
  // Asks the peer to stop sending (STOP_SENDING) with an application error code.
  Result<void> stop(std::uint64_t code);

 private:
  friend struct detail::ConnImpl;
  friend class Connection;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

class Connection {
 public:
  Connection() = default;
  bool valid() const { return static_cast<bool>(h_); }

  // Opens a stream, waiting while the peer's stream limit is reached.
  Task<Result<BiStream>> open_bi();
  Task<Result<SendStream>> open_uni();
  // The next stream the peer opened.
  Task<Result<BiStream>> accept_bi();
  Task<Result<RecvStream>> accept_uni();

  // Queues one unreliable datagram. Larger than `max_datagram_size()`: "datagram too large
  // ({} bytes, at most {})"; when the send queue is full the oldest queued datagram is dropped.
  Result<void> send_datagram(std::span<const std::uint8_t> data);
  // The next received datagram (the oldest are dropped when the receive queue overflows).
  Task<Result<Bytes>> read_datagram();
  // Largest datagram that fits one packet on the current path; 0 when the peer takes none.
  std::size_t max_datagram_size() const;

  // Closes at once with an application error code and reason the peer can read.
  void close(std::uint64_t code, std::span<const std::uint8_t> reason);
  void close(std::uint64_t code, std::string_view reason);
  // Completes once the connection is closed for any reason.
  Task<void> closed() const;
  std::optional<CloseInfo> close_info() const;

  // The peer's end-entity certificate (DER), once the handshake completed.
  std::optional<Bytes> peer_certificate() const;
  // TLS exporter (RFC 8446 section 7.5 / RFC 5705).
  Result<Bytes> export_keying_material(std::string_view label, std::span<const std::uint8_t> context,
                                       std::size_t length) const;
  std::string negotiated_alpn() const;
  std::string cipher_suite() const;  // e.g. "TLS_AES_128_GCM_SHA256"
  UdpEndpoint remote_address() const;
  ConnStats stats() const;
  // The strand the connection's endpoint runs its loops on. A task that writes or reads much on
  // the connection may run there: woken by the loops, it resumes on their thread after them.
  std::optional<runtime::Strand> strand() const;

  // The same connection (both handles were copied from one).
  bool operator==(const Connection& o) const { return h_ == o.h_; }

 private:
  friend class Endpoint;
  explicit Connection(std::shared_ptr<detail::ConnHandle> h) : h_(std::move(h)) {}
  // What the caller holds of a stream: both halves (`BiStream`) or the one half it has.
  template <class Out>
  static Out hand_out(std::shared_ptr<detail::StreamImpl> s, const std::shared_ptr<detail::ConnHandle>& h);
  template <class Out>
  Task<Result<Out>> open_stream();
  template <class Out>
  Task<Result<Out>> accept_stream();
  std::shared_ptr<detail::ConnHandle> h_;
};

struct EndpointConfig {
  std::size_t max_udp_payload = 9188;  // largest UDP payload accepted from peers
  // The strand the endpoint's receive, timer and send loops run on (default: the socket's own
  // when it has one, else a new one). A task that alone writes and reads the endpoint's streams
  // may hand its own: the writer an acknowledgement unblocks then resumes on the thread that
  // took the acknowledgement, after it, instead of waking another thread for every batch.
  std::optional<runtime::Strand> strand;
};

class Endpoint {
 public:
  Endpoint() = default;
  // An endpoint on `socket`; with `server` it also accepts connections.
  static Result<Endpoint> create(runtime::Executor ex, DatagramSocketPtr socket,
                                 std::optional<Config> server = std::nullopt, EndpointConfig cfg = {});

  // Dials `remote` and completes after the handshake (peer verified by `cfg.tls`).
  Task<Result<Connection>> connect(UdpEndpoint remote, Config cfg);
  // The next connection whose handshake completed. Fails once the endpoint is closed, and
  // with "endpoint does not accept connections" without a server configuration.
  Task<Result<Connection>> accept();

  UdpEndpoint local_address() const;
  // Closes every connection (peers see application code 0) and the socket.
  void close();
  bool valid() const { return static_cast<bool>(h_); }

 private:
  std::shared_ptr<detail::EndpointUser> h_;  // the user's handle; the last one closes
};

}  // namespace kavri::quic
