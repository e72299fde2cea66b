// LAN discovery and LAN connect: the two sides of one transfer on the same local network find
// each other without any server, through UDP multicast beacons on 239.255.42.99:48999
// authenticated with a key derived from the transfer code. The receiver listens for a pinned
// QUIC connection and advertises its addresses; the host dials them in order. Both derive the
// same security code from the code, both fingerprints and the connection's exported keys.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include <kavri/runtime/result.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/transport/cert.hpp>
#include <kavri/transport/peer_conn.hpp>

#include "kavri/nat/addr.hpp"

namespace kavri::nat {

inline constexpr const char* kLanGroup = "239.255.42.99";
inline constexpr std::uint16_t kLanPort = 48999;
inline constexpr std::uint8_t kLanWireMin = 1;
inline constexpr std::uint8_t kLanWireRev = 1;
inline constexpr std::size_t kLanAdvertiseMax = 255;
inline constexpr std::string_view kLanServerName = "kavri";

// What a LAN connection gives the session driver (its `SessionLink` / `PeerSession`: no
// extra paths, no identity, clear flags, all route flags off, transport QUIC).
struct LanLink {
  std::string peer_fingerprint;
  std::string sas;
  transport::PeerConnPtr conn;
  bool accepted = false;  // true on the receiver
  bool native_ipv6 = false;
};

// `receiver` true: listen and advertise; false: the host, which dials.
runtime::Task<Result<LanLink>> lan_connect(std::chrono::milliseconds discovery_deadline, std::string code,
                                           std::shared_ptr<const transport::SessionCert> cert, bool receiver);

// Unix seconds / 30, 0 before 1970.
std::uint64_t lan_time_window();

// At least 26 characters and at least 60 bits of character entropy times length.
bool lan_code_strong_enough(std::string_view code);
inline constexpr std::string_view kLanWeakCode =
    "LAN code is too weak — use a generated code or a 12-word phrase (it is the only secret protecting a LAN "
    "transfer)";

// A UDP socket bound to 0.0.0.0:48999 in the beacon group on the interface, looping back,
// sending through that interface with TTL 1.
Result<boost::asio::ip::udp::socket> lan_multicast_socket(const runtime::Executor& ex,
                                                          const boost::asio::ip::address_v4& iface);

// The advertised list: `KAVRI_LAN_ADVERTISE` (dotted IPv4 items only) when it names any,
// else the IPv4 local addresses, each with the port; the interface address alone when
// nothing remains. Whole items beyond the beacon's 255 bytes are dropped.
std::string lan_advertised_list(std::optional<std::string_view> env_value, const std::vector<IpAddress>& locals,
                                const boost::asio::ip::address_v4& iface, std::uint16_t port);
// The host's dial list from a receiver beacon: parsable "ip:port" items in order.
std::vector<SocketAddr> lan_dial_list(std::string_view addrs);

}  // namespace kavri::nat
