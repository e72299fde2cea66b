// QUIC transport settings and pinned QUIC configurations of peer connections.
#include "kavri/transport/quic_config.hpp"

#include <mutex>

#include <kavri/runtime/env.hpp>
#include <kavri/runtime/knobs.hpp>
#include <kavri/runtime/log.hpp>
#include "kavri/runtime/text.hpp"

namespace kavri::transport {
namespace {

using runtime::trim;

std::optional<std::string_view> raw_env(runtime::Knob k, std::string& store) {
  auto v = runtime::knob(k);
  if (!v) return std::nullopt;
  store = std::move(*v);
  return std::string_view(store);
}

}  // namespace

std::uint16_t mtu_ceiling_from(std::optional<std::string_view> value) {
  constexpr std::uint16_t kDefault = 1452;
  if (!value) return kDefault;
  std::string_view v = trim(*value);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return kDefault;
  std::uint32_t n = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return kDefault;
    n = n * 10 + static_cast<std::uint32_t>(ch - '0');
    if (n > 65535) return kDefault;
  }
  return static_cast<std::uint16_t>(std::clamp<std::uint32_t>(n, 1200, 9188));
}

quic::CongestionControl congestion_from(std::optional<std::string_view> value) {
  if (!value) return quic::CongestionControl::kCubic;
  std::string_view v = trim(*value);
  if (v == "bbr") return quic::CongestionControl::kBbr;
  if (v == "bbr3") {
    static std::once_flag once;
    std::call_once(once, [] {
      runtime::log("quic", "KAVRI_CC=bbr3: no pluggable congestion controller in this QUIC library; using its BBR v2");
    });
    return quic::CongestionControl::kBbr2;
  }
  return quic::CongestionControl::kCubic;
}

bool gso_from(std::optional<std::string_view> value) {
  if (!value) return true;
  std::string_view v = trim(*value);
  return v.empty() || v == "0";
}

quic::TransportConfig quic_transport_config() {
  quic::TransportConfig t;
  t.max_idle_timeout = std::chrono::milliseconds(60'000);
  t.max_streams_bidi = 36;
  t.max_streams_uni = 16;
  t.stream_receive_window = 16u << 20;
  t.receive_window = 64u << 20;
  t.send_window = 64u << 20;
  t.datagram_receive_buffer = 16u << 20;
  t.datagram_send_buffer = 8u << 20;
  t.keep_alive = std::chrono::milliseconds(10'000);
  t.initial_rtt = std::chrono::milliseconds(333);
  // The peer is one of ours: asking it for an ack every 10 packets is our own threshold.
  t.ack_eliciting_threshold = 10;
  t.mtu_discovery = false;
  std::string a, b;
  t.gso = gso_from(raw_env(runtime::Knob::no_gso, a));
  t.congestion = congestion_from(raw_env(runtime::Knob::cc, b));
  return t;
}

quic::TransportConfig quic_transport_config_mtu() {
  auto t = quic_transport_config();
  std::string s;
  t.mtu_discovery = true;
  t.mtu_ceiling = mtu_ceiling_from(raw_env(runtime::Knob::mtu_ceil, s));
  return t;
}

quic::Config quic_config_from_tls(const PeerTlsConfig& tls, const quic::TransportConfig& transport) {
  quic::Config c;
  c.transport = transport;
  c.tls.cert_der = tls.cert_der;
  c.tls.key_der = tls.key_der;
  c.tls.priority = tls.priority();
  c.tls.alpn = tls.alpn;
  c.tls.require_client_cert = tls.require_client_cert;
  c.tls.server_name = "kavri";
  auto verifier = tls.verifier;
  c.tls.verify_peer = [verifier](std::span<const std::uint8_t> der) -> Result<void> { return verifier->verify(der); };
  return c;
}

Result<quic::Config> peer_quic_client_config(const SessionCert& cert, std::string_view peer_fp) {
  auto tls = KAVRI_TRY(peer_tls_client_config(cert, peer_fp));
  return quic_config_from_tls(tls, quic_transport_config_mtu());
}

Result<quic::Config> peer_quic_server_config(const SessionCert& cert, std::string_view peer_fp) {
  auto tls = KAVRI_TRY(peer_tls_server_config(cert, peer_fp));
  return quic_config_from_tls(tls, quic_transport_config_mtu());
}

}  // namespace kavri::transport
