// UDP sockets under peer QUIC endpoints: dual-stack with IPv4 fall-back, large kernel
// buffers, and for bonded subflows a socket bound to one local address and interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include <kavri/quic/quic.hpp>
#include <kavri/runtime/result.hpp>
#include <kavri/runtime/runtime.hpp>

namespace kavri::transport {

// A UDP socket descriptor owned by this object (closed when dropped).
class UdpFd {
 public:
  UdpFd() = default;
  explicit UdpFd(int fd) : fd_(fd) {}
  UdpFd(UdpFd&& o) noexcept : fd_(o.release()) {}
  UdpFd& operator=(UdpFd&& o) noexcept;
  UdpFd(const UdpFd&) = delete;
  UdpFd& operator=(const UdpFd&) = delete;
  ~UdpFd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  quic::UdpEndpoint local_address() const;

 private:
  int fd_ = -1;
};

struct UdpBindTarget {
  std::optional<std::string> device;  // interface to bind to (SO_BINDTODEVICE)
  boost::asio::ip::address addr;      // local address; the port is always 0
};

inline constexpr int kUdpRecvBuffer = 16 << 20;

// Non-blocking [::]:port with IPv6-only off, else 0.0.0.0:port (the IPv4 error is returned).
Result<UdpFd> udp_socket_new(std::uint16_t port);
// Bound to the target's address (port 0) and, where permitted, its interface; a refused
// interface binding is a warning printed once per process.
Result<UdpFd> bind_udp_to_interface(const UdpBindTarget& target);
// Receive buffer 16 MiB; send buffer from `KAVRI_UDP_SNDBUF` (default 16 MiB, 0 keeps the
// system's). Failures are ignored.
void set_udp_sndbuf(int fd);
// The send-buffer request for a `KAVRI_UDP_SNDBUF` value: nothing for 0.
std::optional<int> udp_sndbuf_from(std::optional<std::string_view> value);

// An endpoint that dials only.
Result<quic::Endpoint> bind_udp_endpoint(runtime::Executor ex, const std::optional<UdpBindTarget>& target);
// An endpoint on an already bound socket, accepting connections when `server` is given.
Result<quic::Endpoint> endpoint_from_socket(runtime::Executor ex, UdpFd socket, std::optional<quic::Config> server);

// The two-line "[multiconnect] egress pin failed …" warning, at most once per process.
// Returns whether this call printed it.
bool warn_egress_pin_failed(std::string_view iface, std::string_view error);

}  // namespace kavri::transport
