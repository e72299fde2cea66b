// UDP sockets for peer QUIC endpoints.
#include "kavri/transport/udp.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <kavri/net/udp_socket.hpp>
#include <kavri/runtime/env.hpp>
#include <kavri/runtime/knobs.hpp>
#include <kavri/runtime/log.hpp>

namespace kavri::transport {

UdpFd& UdpFd::operator=(UdpFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UdpFd::~UdpFd() {
  if (fd_ >= 0) ::close(fd_);
}

quic::UdpEndpoint UdpFd::local_address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  quic::UdpEndpoint ep;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    std::memcpy(ep.data(), &ss, len);
    ep.resize(len);
  }
  return ep;
}

namespace {

std::string sys_error(int e) { return std::strerror(e); }

bool set_nonblocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

}  // namespace

Result<UdpFd> udp_socket_new(std::uint16_t port) {
  {
    UdpFd s(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.get() >= 0) {
      int off = 0;
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      a.sin6_port = htons(port);
      if (::setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) == 0 &&
          ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && set_nonblocking(s.get())) {
        return s;
      }
    }
  }
  UdpFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return fail("{}", sys_error(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return fail("{}", sys_error(errno));
  if (!set_nonblocking(s.get())) return fail("{}", sys_error(errno));
  return s;
}

bool warn_egress_pin_failed(std::string_view iface, std::string_view error) {
  static std::once_flag once;
  bool printed = false;
  std::call_once(once, [&] {
    printed = true;
    runtime::log_warn("multiconnect",
                      "egress pin failed for {} ({}): the lanes keep only their source-address bind and may all "
                      "share the default route, so bonding may add nothing.",
                      iface, error);
    runtime::log_warn("multiconnect",
                      "per-source policy routing (`ip rule from <src> lookup <table>`) pins the egress without it.");
  });
  return printed;
}

Result<UdpFd> bind_udp_to_interface(const UdpBindTarget& target) {
  bool v6 = target.addr.is_v6();
  UdpFd s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return fail("{}", sys_error(errno));
  if (target.device) {
    const auto& dev = *target.device;
    if (::setsockopt(s.get(), SOL_SOCKET, SO_BINDTODEVICE, dev.c_str(), static_cast<socklen_t>(dev.size())) != 0) {
      warn_egress_pin_failed(dev, sys_error(errno));
    }
  }
  quic::UdpEndpoint ep(target.addr, 0);
  if (::bind(s.get(), ep.data(), static_cast<socklen_t>(ep.size())) != 0) return fail("{}", sys_error(errno));
  if (!set_nonblocking(s.get())) return fail("{}", sys_error(errno));
  return s;
}

std::optional<int> udp_sndbuf_from(std::optional<std::string_view> value) {
  constexpr int kDefault = 16 << 20;
  if (!value) return kDefault;
  std::string_view v = *value;
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return kDefault;
  std::uint64_t n = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return kDefault;
    n = n * 10 + static_cast<std::uint64_t>(ch - '0');
    if (n > static_cast<std::uint64_t>(INT_MAX)) n = INT_MAX;  // the kernel takes a signed int
  }
  if (n == 0) return std::nullopt;
  return static_cast<int>(n);
}

void set_udp_sndbuf(int fd) {
  int rcv = kUdpRecvBuffer;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
  const auto raw = runtime::knob(runtime::Knob::udp_sndbuf);
  std::optional<std::string_view> value;
  if (raw) value = std::string_view(*raw);
  if (auto snd = udp_sndbuf_from(value)) {
    int v = *snd;
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof(v));
  }
}

Result<quic::Endpoint> endpoint_from_socket(runtime::Executor ex, UdpFd socket, std::optional<quic::Config> server) {
  if (!set_nonblocking(socket.get())) return fail("{}", sys_error(errno));
  set_udp_sndbuf(socket.get());
  auto us = net::UdpSocket::adopt(ex, socket.release());
  if (!us) return std::unexpected(us.error());
  quic::EndpointConfig ecfg;
  ecfg.max_udp_payload = 9188;
  return quic::Endpoint::create(ex, *us, std::move(server), ecfg);
}

Result<quic::Endpoint> bind_udp_endpoint(runtime::Executor ex, const std::optional<UdpBindTarget>& target) {
  auto s = target ? bind_udp_to_interface(*target) : udp_socket_new(0);
  if (!s) return std::unexpected(s.error());
  return endpoint_from_socket(std::move(ex), std::move(*s), std::nullopt);
}

}  // namespace kavri::transport
