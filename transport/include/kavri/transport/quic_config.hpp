// QUIC transport settings and the pinned QUIC client and server configurations of peer
// connections (TLS from tls.hpp, transport parameters and windows, congestion controller).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <kavri/quic/quic.hpp>
#include <kavri/transport/tls.hpp>

namespace kavri::transport {

// Settings without path-MTU discovery (the QUIC connection over the NAT-traversal socket).
quic::TransportConfig quic_transport_config();
// The same with path-MTU discovery up to `KAVRI_MTU_CEIL`.
quic::TransportConfig quic_transport_config_mtu();

// `KAVRI_MTU_CEIL`: unsigned decimal with optional "+", clamped to 1200..9188; unset,
// unparsable or above 65535 gives 1452.
std::uint16_t mtu_ceiling_from(std::optional<std::string_view> value);
// `KAVRI_CC`: "bbr" the library's BBR, "bbr3" (no pluggable controller here) the library's
// BBR v2, anything else CUBIC.
quic::CongestionControl congestion_from(std::optional<std::string_view> value);
// `KAVRI_NO_GSO`: offload off when non-empty and not exactly "0".
bool gso_from(std::optional<std::string_view> value);

// A TLS configuration wrapped for QUIC with the given transport settings.
quic::Config quic_config_from_tls(const PeerTlsConfig& tls, const quic::TransportConfig& transport);
Result<quic::Config> peer_quic_client_config(const SessionCert& cert, std::string_view peer_fp);
Result<quic::Config> peer_quic_server_config(const SessionCert& cert, std::string_view peer_fp);

}  // namespace kavri::transport
