// Address rules of the connectivity code: which peer addresses may be dialled, the fixed
// addresses the QUIC layer sees over a NAT-traversed link, and the reader of millisecond
// durations from the environment.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

namespace kavri::nat {

using IpAddress = boost::asio::ip::address;
using SocketAddr = boost::asio::ip::udp::endpoint;

// 198.18.0.1:9: the peer address of every QUIC session over a `NatLink`; it never reaches a
// real socket.
SocketAddr virtual_peer_addr();
// The same address under the name the transfer session uses.
inline SocketAddr nat_peer_addr() { return virtual_peer_addr(); }
// 127.0.0.1:0: what a `PacketSocket` reports as its own address.
SocketAddr packet_socket_local_addr();

// Whether a peer may be reached at this address: unspecified, broadcast, link-local and
// multicast addresses are refused; IPv6 forms that embed an IPv4 address (mapped, NAT64
// well-known prefix, IPv4-compatible) are judged by their IPv4 address.
bool is_usable_address(const IpAddress& addr);

// True for an IPv6 address that is not IPv4-mapped.
bool is_native_ipv6(const IpAddress& addr);

// A millisecond duration from an environment value: unset, blank, signed or not a whole
// decimal number gives the default (whole seconds); 0 gives none (the caller's "off").
std::optional<std::chrono::milliseconds> env_duration_ms(std::optional<std::string_view> value,
                                                         std::chrono::seconds default_value);

}  // namespace kavri::nat
