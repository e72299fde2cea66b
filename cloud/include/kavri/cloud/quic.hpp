// The QUIC upload lane of the cloud service: the service's HTTPS API names the lane's address
// and the SHA-256 of its certificate ("/quic-info"); the handshake accepts exactly that
// certificate (name, validity and intermediates are not looked at, the handshake signature is
// verified with the certificate's key as always), and one bidirectional stream carries a
// length-prefixed JSON header, the file's bytes and, back, a small JSON reply.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <kavri/cloud/client.hpp>
#include <kavri/cloud/error.hpp>
#include <kavri/cloud/transfer.hpp>
#include <kavri/cloud/upload.hpp>
#include <kavri/quic/quic.hpp>
#include <kavri/runtime/result.hpp>
#include <kavri/runtime/runtime.hpp>

namespace kavri::cloud {

inline constexpr const char* kCloudQuicAlpn = "kavri-cloud/1";
inline constexpr const char* kCloudQuicServerName = "kavri-cloud";
inline constexpr const char* kCloudQuicPinMismatch = "cloud QUIC: cert pin mismatch";
inline constexpr const char* kCloudQuicLabel = "QUIC (UDP, BBR)";
inline constexpr std::size_t kQuicPiece = 131'072;
// The upload reads its file ahead in blocks of this size (a whole number of pieces).
inline constexpr std::size_t kQuicReadBlock = 4'194'304;
inline constexpr std::size_t kQuicReplyLimit = 65'536;
inline constexpr std::chrono::seconds kQuicDrain{2};
// The send window of the lane's connections: unacknowledged bytes the QUIC layer buffers.
inline constexpr std::uint64_t kQuicSendWindow = 67'108'864;
// Receive and send buffers asked of the kernel for the lane's UDP socket.
inline constexpr int kQuicSocketBuffer = 16 << 20;
// What the lane's TLS is built from: TLS 1.3 only on the library's default suites and groups.
inline constexpr const char* kCloudQuicPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

// The lane's read-ahead block for an in-flight budget (0: none): an eighth of the budget in
// whole pieces, at least one piece and at most kQuicReadBlock.
std::size_t quic_read_block(std::uint64_t budget);
// The most the lane's stream may hold unacknowledged beside its two read-ahead blocks so that
// the upload stays within `budget` (0: no limit of the lane's own); at least one piece.
std::uint64_t quic_unacked_limit(std::uint64_t budget, std::size_t read_block);

// 64 lower-case hexadecimal digits of the SHA-256 of `bytes`.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// The server-certificate check of the lane: the end-entity certificate's SHA-256 (DER, lower-case
// hex) must equal `fp` byte for byte, else "cloud QUIC: cert pin mismatch".
struct PinServer {
  std::string fp;  // the announced pin with its ASCII letters lower-cased
  explicit PinServer(std::string_view announced);
  Result<void> verify(std::span<const std::uint8_t> end_entity_der) const;
};

// Whether a TLS priority offers the suite of QUIC's initial packets (TLS 1.3 AES-128-GCM with
// SHA-256).
bool offers_quic_initial_suite(const std::string& priority);

// The lane's client configuration for an announced pin, or none when the TLS library offers
// no suite usable for QUIC's initial packets. TLS 1.3 only, ALPN "kavri-cloud/1" alone, server
// name "kavri-cloud", no client certificate, BBR and the lane's windows and timers.
std::optional<quic::Config> quic_client_config(std::string_view announced_pin);

// An endpoint of the lane with the configuration its connections use.
struct CloudQuicEndpoint {
  quic::Endpoint endpoint;
  std::optional<quic::Config> default_client_config;
};
// A client endpoint on a new UDP socket bound to "0.0.0.0:0" for an IPv4 service address,
// "[::]:0" (IPv6 only) for an IPv6 one.
Result<CloudQuicEndpoint> bind_cloud_quic_endpoint(runtime::Executor ex, const quic::UdpEndpoint& service);
// Starts a connection to `service` with the endpoint's default configuration; awaiting the task
// runs the handshake. Fails at once without a default configuration or for an address the
// endpoint cannot reach (port 0, another address family).
Result<runtime::Task<Result<quic::Connection>>> connect_cloud_quic(CloudQuicEndpoint& endpoint,
                                                                   const quic::UdpEndpoint& service);

// The reply of GET {base}/quic-info.
struct QuicInfo {
  std::string addr;         // "host:port", "[v6]:port"
  std::string cert_sha256;  // "certSha256"
  bool enabled = false;
};
// Strict: `enabled` must be a boolean, `addr` and `certSha256` strings when present (missing:
// empty); unknown members are ignored.
Result<QuicInfo> decode_quic_info(const nlohmann::json& value);

// "host:port" or "[v6]:port" split into host and port; none when malformed.
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view addr);

// The stream's first bytes: the header length (4 bytes, big-endian) and the compact header
// {"path","size","token"} in that order.
std::string quic_upload_preamble(std::string_view path, std::uint64_t size, std::string_view token);

// The service's reply on the stream (already parsed; null for an empty or non-JSON reply):
// done when `ok` is true, else the refusal's CloudError.
CloudResult<void> quic_reply_outcome(const nlohmann::json& reply);

// One upload over the lane: done, unavailable (any failure before a reply, which makes the
// dispatch send the file over HTTPS from its first byte), or the service's refusal; without a
// token NotSignedIn. On success the transport label becomes "QUIC (UDP, BBR)".
runtime::Task<CloudResult<QuicOutcome>> cloud_quic_upload(const CloudClient& client, UploadSource source,
                                                          std::string remote, std::uint64_t size, ProgressFn progress);

// The lane as the upload dispatch calls it.
std::shared_ptr<const QuicLane> cloud_quic_lane();

}  // namespace kavri::cloud
