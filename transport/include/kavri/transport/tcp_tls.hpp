// Pinned TLS 1.3 on TCP sockets for the peer's TLS-over-TCP lanes, through GnuTLS. GnuTLS
// runs over in-memory buffers and never blocks; this layer moves the ciphertext with Asio.
// One stream is shared by a reading and a writing half: each TLS step takes the stream's
// lock for that step only, never across a wait on the socket, so a pending read never
// holds up a write on the same lane. A read that ends without the peer's close_notify is
// an error (truncation), not the end of the data.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gnutls/gnutls.h>

#include <kavri/core/identity.hpp>
#include <kavri/runtime/result.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/transport/frame.hpp>
#include <kavri/transport/peer_conn.hpp>
#include <kavri/transport/preamble.hpp>
#include <kavri/transport/tls.hpp>

namespace kavri::transport {

using tcp = boost::asio::ip::tcp;

inline constexpr std::string_view kLaneServerName = "kavri";
inline constexpr const char* kTlsTruncated = "unexpected end of file (connection closed without close_notify)";

// A TLS configuration with its GnuTLS credentials, built once and shared by every lane of
// a connection.
struct TlsSettings {
  PeerTlsConfig config;
  std::shared_ptr<TlsCredentials> creds;
  static Result<std::shared_ptr<const TlsSettings>> make(PeerTlsConfig cfg);
};
using TlsSettingsPtr = std::shared_ptr<const TlsSettings>;

// One TLS session on one TCP socket.
class TlsStream {
 public:
  // Runs the handshake in the configuration's role. The client sends `server_name` as SNI
  // when it is a DNS name. Errors carry the pin text when the pinned check refused the peer.
  static Task<Result<std::shared_ptr<TlsStream>>> handshake(tcp::socket sock, TlsSettingsPtr settings,
                                                            std::string server_name = std::string(kLaneServerName));
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Plaintext; 0 after the peer's close_notify; kTlsTruncated when TCP ends without it.
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf);
  // Encrypts a prefix of `buf` and writes its records to the socket before returning.
  Task<Result<std::size_t>> write_some(std::span<const std::uint8_t> buf);
  // Writes out every pending TLS record.
  Task<Result<void>> flush();
  // Queues close_notify once, flushes, and shuts down the TCP write direction (a
  // not-connected error counts as success).
  Task<Result<void>> finish();

  Result<core::Bytes32> export_sas_secret();
  std::optional<tcp::endpoint> peer_address() const;
  // The kernel's smoothed round-trip time of the TCP connection (TCP_INFO); none when the
  // socket cannot tell.
  std::optional<std::chrono::microseconds> tcp_rtt();
  std::string negotiated_suite();
  tcp::socket& socket() { return sock_; }

 private:
  explicit TlsStream(tcp::socket sock);
  static ssize_t push_fn(gnutls_transport_ptr_t p, const giovec_t* iov, int iovcnt);
  static ssize_t pull_fn(gnutls_transport_ptr_t p, void* data, size_t size);
  Task<Result<void>> read_socket();
  std::string tls_error(int rv);

  tcp::socket sock_;
  gnutls_session_t session_ = nullptr;
  TlsSettingsPtr settings_;
  TlsPinContext pin_;
  // Guards the GnuTLS session, the output buffer and the flags; held for one TLS call.
  std::mutex m_;
  std::vector<std::uint8_t> out_;  // ciphertext not yet handed to the socket
  bool wr_shut_ = false;
  bool read_eof_ = false;          // close_notify received
  // Reader-owned (touched by the pull function only inside the reader's own TLS calls).
  std::unique_ptr<std::uint8_t[]> in_;
  std::size_t in_begin_ = 0, in_end_ = 0;
  bool sock_eof_ = false;
  // The first failure of a socket read or write, returned by every later one of the same
  // direction without touching the socket. After a failed transfer Asio stops trying the
  // socket at once and waits for a readiness edge, which a reset connection never raises
  // again: a second read or write on it would wait forever.
  std::optional<std::string> read_failure_;  // reader-owned
  std::optional<std::string> write_failure_;  // writer-owned
  // Writer-owned: only the writing half (or the handshake before the split) flushes.
  std::vector<std::uint8_t> sending_;
};
using TlsStreamPtr = std::shared_ptr<TlsStream>;

// The writing and reading halves of a lane; both keep the stream alive, and the lane's
// TCP connection closes when both are gone.
class TlsSendHalf final : public SendHalf {
 public:
  explicit TlsSendHalf(TlsStreamPtr s) : s_(std::move(s)) {}
  Task<Result<std::size_t>> write(std::span<const std::uint8_t> data) override { return s_->write_some(data); }
  Task<Result<void>> flush() override { return s_->flush(); }
  Task<Result<void>> shutdown() override { return s_->finish(); }
  Task<Result<std::size_t>> write_vectored(std::span<const std::span<const std::uint8_t>> bufs) override;
  bool is_write_vectored() const override { return false; }
  Task<Result<void>> finish() override { return s_->finish(); }
  const TlsStreamPtr& stream() const { return s_; }

 private:
  TlsStreamPtr s_;
};

class TlsRecvHalf final : public RecvHalf {
 public:
  explicit TlsRecvHalf(TlsStreamPtr s) : s_(std::move(s)) {}
  Task<Result<std::size_t>> read(std::span<std::uint8_t> buf) override { return s_->read_some(buf); }
  const TlsStreamPtr& stream() const { return s_; }

 private:
  TlsStreamPtr s_;
};

// Both halves of one lane stream.
StreamPair split_lane(TlsStreamPtr s);

// A local interface that lanes may be pinned to.
struct LaneInterface {
  std::optional<std::string> name;     // device pin
  std::optional<std::uint32_t> index;  // carried, unused by dialing
  boost::asio::ip::address address;    // source address of the lane's socket
};
// The interface name, else its address text; keys the per-link byte counters.
std::string link_label(const LaneInterface& iface);

// "1.2.3.4:5" or "[::1]:5".
std::string endpoint_text(const tcp::endpoint& ep);

// TCP_NODELAY, SO_RCVBUF 4 MiB, SO_SNDBUF 1 MiB on a secondary link else 4 MiB; each
// option on its own, failures ignored.
void tune_tcp_socket(tcp::socket& sock, bool secondary_link);

// Connects to `target`, pinned to `iface` (device and source address) when its family
// matches; an interface of the other family is ignored.
Task<Result<tcp::socket>> tcp_socket_connect(tcp::endpoint target, std::optional<LaneInterface> iface);

// The client handshake of the speed test's TLS plane: pinned server, one ALPN, no client
// certificate, no preamble. "bad SNI label '…'", "tls: …".
Task<Result<TlsStreamPtr>> tls_client_connect(tcp::socket sock, std::string pin, std::string alpn,
                                              std::string server_name);

// One lane through the TCP relay: relay preamble in the clear, TLS as client, lane
// preamble inside TLS, flush; all within 30 s (`deadline`, for tests).
Task<Result<TlsStreamPtr>> relay_dial_lane(tcp::endpoint relay, TlsSettingsPtr tls, std::string server_name,
                                           PairingToken token, std::uint8_t kind, std::uint16_t index,
                                           runtime::Duration deadline = std::chrono::seconds(30));
inline constexpr const char* kRelayNoPartner = "https relay: no partner connection (peer not parked at the relay)";

// Writes every byte of `buf`; a write that accepts 0 bytes is the write-zero error.
Task<Result<void>> write_all_tls(TlsStream& s, std::span<const std::uint8_t> buf);

}  // namespace kavri::transport
