// The speed test against a speed-test server of the service. The server describes itself
// over HTTPS (GET {server}/storage/speedtest-info, which also carries the certificate pin)
// and offers two measuring planes: QUIC (ALPN "kavri-cloud/1", server name "kavri-cloud")
// and TLS over TCP (ALPN "kavri-st/1"). Every stream starts with a request header (4-byte
// big-endian length, then compact JSON {"op":…,"secs":…}) and is answered by one status
// byte (1 accepted; else a JSON refusal {"error":…}). "ping" is answered by the status byte
// alone, "down" streams data for `secs` seconds, "up" takes data and answers with 8-byte
// big-endian cumulative byte counters.
//
// One run is one task: info request, choice of plane and endpoint, ping, a download phase
// and an upload phase over one or several local links. It publishes its progress in
// `SpeedLive`, shared with the page, and stops at its next check point once the shared cancel
// flag is set.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include <kavri/agent/session.hpp>
#include <kavri/agent/speedtest_types.hpp>
#include <kavri/quic/quic.hpp>
#include <kavri/runtime/result.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/transport/tcp_tls.hpp>

namespace kavri::http {
class Client;
}

namespace kavri::agent {

inline constexpr std::string_view kSpeedQuicAlpn = "kavri-cloud/1";
inline constexpr std::string_view kSpeedTlsAlpn = "kavri-st/1";
inline constexpr std::string_view kSpeedServerName = "kavri-cloud";
inline constexpr std::string_view kSpeedCancelled = "cancelled";
inline constexpr std::string_view kSpeedCloseReason = "done";
inline constexpr std::size_t kSpeedPayloadSize = 1u << 20;
inline constexpr std::size_t kSpeedPiece = 256u << 10;
inline constexpr std::size_t kRefusalMax = 512;
inline constexpr std::uint64_t kSpeedMaxStreams = 16;
inline constexpr std::uint64_t kSpeedMaxSeconds = 20;
// Plain-text echo of the caller's public address.
inline constexpr const char* kAddressEchoUrl = "https://api.ipify.org";

// The server's description of itself. Every member but `enabled` may be absent or null.
struct SpeedtestInfo {
  std::optional<std::string> name;
  bool enabled = false;
  std::optional<std::string> quic, tcp, quic_alt, tcp_alt, tcp_alt_sni;
  std::optional<std::string> cert_sha256;
  std::optional<std::string> client_ip, client_country, client_city, server_location;
};
// The JSON reader's message on a malformed reply.
Result<SpeedtestInfo> parse_speedtest_info(std::string_view body);

// One link of a run: none is the default route; else a binding to one local interface.
using SpeedLink = std::optional<BondInterface>;
// The interface name, else the local address, else "default".
std::string speed_link_label(const SpeedLink& link);

// Step deadlines of the planes (the service's contract; tests shorten them).
struct SpeedTimeouts {
  runtime::Duration connect = std::chrono::seconds(10);  // TCP connect, QUIC handshake per link
  runtime::Duration tls = std::chrono::seconds(10);      // TLS handshake
  runtime::Duration status = std::chrono::seconds(10);   // status byte, ping reply
  runtime::Duration read_slice = std::chrono::milliseconds(300);
  runtime::Duration download_grace = std::chrono::seconds(3);
  runtime::Duration ack = std::chrono::seconds(15);
  runtime::Duration ack_wait = std::chrono::seconds(5);
};

// ---- wire ----

// The request header: 4-byte big-endian length, then {"op":"…","secs":N}.
std::vector<std::uint8_t> speedtest_header(std::string_view op, std::uint64_t secs);
// The reason of a refusal body: the string `error` member of a JSON object, else "refused".
std::string refusal_reason(std::span<const std::uint8_t> body);
// The 1 MiB upload payload (BLAKE3 output of "kavri-speedtest-garbage"), built once.
std::span<const std::uint8_t> speedtest_payload();

// "host:port" to one address, preferring the family of the first bound link.
runtime::Task<Result<boost::asio::ip::tcp::endpoint>> resolve_endpoint(std::string endpoint,
                                                                       std::vector<SpeedLink> links);
// The first address of the preferred family in a resolver answer, else the first.
Result<boost::asio::ip::tcp::endpoint> pick_resolved(std::string_view endpoint,
                                                     const std::vector<boost::asio::ip::tcp::endpoint>& answer,
                                                     bool prefer_v6);

struct QuicLinks {
  std::vector<std::pair<quic::Connection, std::size_t>> conns;  // connection, link index
  std::vector<quic::Endpoint> endpoints;
};
// One QUIC connection per usable link.
runtime::Task<Result<QuicLinks>> connect_quic_links(boost::asio::ip::tcp::endpoint server, quic::Config cfg,
                                                    std::vector<SpeedLink> links, CancelFlag cancel,
                                                    SpeedTimeouts t = {});
// Closes every connection with code 0 and "done", then the endpoints.
void close_quic_links(QuicLinks& links);
runtime::Task<Result<quic::BiStream>> open_quic_stream(quic::Connection conn, std::string op, std::uint64_t secs);

struct TlsSpeedStream {
  transport::TlsStreamPtr stream;  // read and write may run in two tasks at once
  runtime::Clock::time_point flushed;
};
runtime::Task<Result<TlsSpeedStream>> open_tls_stream(boost::asio::ip::tcp::endpoint server, std::string pin,
                                                      std::string server_name, std::string op, SpeedLink link,
                                                      std::uint64_t secs, SpeedTimeouts t = {});

// ---- phases ----

// The measuring plane that answered.
struct SpeedPlane {
  bool quic = false;
  std::vector<SpeedLink> links;
  boost::asio::ip::tcp::endpoint server;
  quic::Config quic_config;  // QUIC plane
  std::string pin;           // TLS plane
  std::string server_name;
  std::uint64_t streams = 1;
  SpeedTimeouts timeouts;
};

struct PhaseResult {
  double rate = 0;  // bytes per second
  std::vector<double> per_link;
};

// The windowed rate of the sampler: samples (instant, total bytes) 100 ms apart, at most
// `window` kept; a rate needs a span of at least window × 75 ms.
class RateWindow {
 public:
  explicit RateWindow(std::size_t window) : window_(window) {}
  // The current rate after this sample, when the span allows one.
  std::optional<double> add(runtime::Clock::time_point now, std::uint64_t total);
  double peak() const { return peak_; }
  std::size_t window() const { return window_; }

 private:
  std::size_t window_;
  std::vector<std::pair<runtime::Clock::time_point, std::uint64_t>> ring_;
  double peak_ = 0;
};
// 16 for uploads or several links, else 6.
std::size_t sampler_window(bool upload, std::size_t link_counters);

void set_phase(SpeedLive& live, SpeedtestPhase phase);
runtime::Task<Result<PhaseResult>> run_speed_phase(SpeedPlane plane, std::uint64_t secs, bool upload,
                                                   SpeedLivePtr live, CancelFlag cancel);

// ---- the run ----

struct SpeedtestOptions {
  std::string address_echo_url = kAddressEchoUrl;
  SpeedTimeouts timeouts;
  // The link list for multiconnect (interfaces_for_addrs); replaced in tests.
  std::function<std::vector<BondInterface>(const std::vector<IpAddress>&)> interfaces;
};

// The info URL: the trimmed base (KAVRI_SPEEDTEST_URL when set) without trailing "/".
std::string speedtest_base_url(std::string_view server, std::optional<std::string_view> env_url);
// https, or http to a loopback host (the reply carries the certificate pin).
bool speedtest_url_allowed(std::string_view base);
// "city, country", or whichever is known.
std::optional<std::string> client_location(const SpeedtestInfo& info);

runtime::Task<std::optional<std::string>> lookup_public_address(std::shared_ptr<http::Client> client,
                                                                std::string url);
runtime::Task<Result<SpeedtestResult>> run_server_speedtest(SpeedtestParams params, SpeedLivePtr live,
                                                            CancelFlag cancel, SpeedtestOptions opts = {});
// The task the page spawns: resets `live`, runs, publishes the outcome, inserts a success at
// the front of `history` and asks for a repaint.
runtime::Task<void> server_speedtest_task(SpeedtestParams params, SpeedLivePtr live, CancelFlag cancel,
                                          SpeedHistoryPtr history, std::function<void()> repaint,
                                          SpeedtestOptions opts = {});

}  // namespace kavri::agent
