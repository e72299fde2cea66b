// The kernel UDP socket as a datagram socket (see udp_socket.hpp).
#include "kavri/net/udp_socket.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace kavri::net {

namespace asio = boost::asio;

struct UdpSocket::Impl {
  // Separate descriptors (dup) for read and write readiness, so the receive task and the send
  // task never share one Asio object.
  asio::posix::stream_descriptor rd;
  asio::posix::stream_descriptor wr;
  Impl(runtime::Executor ex) : rd(ex), wr(ex) {}
};

namespace {

UdpEndpoint endpoint_from(const sockaddr_storage& ss, socklen_t len) {
  UdpEndpoint ep;
  std::memcpy(ep.data(), &ss, len);
  ep.resize(len);
  // Present IPv4 peers of a dual-stack socket as plain IPv4.
  if (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped()) {
    return UdpEndpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, ep.address().to_v6()), ep.port());
  }
  return ep;
}

// Segments one sendmsg with UDP_SEGMENT may carry (the kernel's UDP_MAX_SEGMENTS of older kernels).
constexpr std::size_t kKernelMaxSegments = 64;

bool reaches_v4(const UdpEndpoint& dest) {
  const auto a = dest.address();
  return a.is_v4() || (a.is_v6() && a.to_v6().is_v4_mapped());
}

}  // namespace

std::size_t max_segmented_send_bytes(const UdpEndpoint& destination) {
  return reaches_v4(destination) ? 65535 - 20 - 8 : 65535 - 8 - 40;
}

std::size_t segments_per_send(const DatagramSocket& socket, std::size_t segment_size, const UdpEndpoint& destination) {
  const std::size_t most = std::max<std::size_t>(1, socket.max_send_segments());
  if (most == 1 || segment_size == 0) return 1;
  return std::clamp<std::size_t>(max_segmented_send_bytes(destination) / segment_size, 1, most);
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::adopt(runtime::Executor ex, int fd, UdpSocketOptions opts) {
  auto close_fail = [fd](std::string what) {
    int e = errno;
    ::close(fd);
    return fail("{}: {}", what, std::strerror(e));
  };
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return close_fail("udp non-blocking");
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return close_fail("udp getsockname");
  std::shared_ptr<UdpSocket> s(new UdpSocket());
  s->fd_ = fd;
  s->v6_ = ss.ss_family == AF_INET6;
  {
    UdpEndpoint ep;
    std::memcpy(ep.data(), &ss, len);
    ep.resize(len);
    s->local_ = ep;
  }
  // Never fragment: lost probes tell path-MTU discovery the truth.
  int probe = IP_PMTUDISC_PROBE;
  (void)::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof(probe));
  if (s->v6_) {
    int probe6 = IPV6_PMTUDISC_PROBE;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe6, sizeof(probe6));
  }
  if (opts.buffer_bytes > 0) {
    // The kernel caps what it grants.
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &opts.buffer_bytes, sizeof(opts.buffer_bytes));
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &opts.buffer_bytes, sizeof(opts.buffer_bytes));
  }
  if (opts.gso) {
    // The option only exists where the kernel can segment; the first failing send turns it off.
    int seg = 0;
    socklen_t sl = sizeof(seg);
    s->gso_ = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, &sl) == 0;
  }
  if (opts.gro) {
    int one = 1;
    s->gro_ = ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof(one)) == 0;
  }
  int rfd = ::dup(fd);
  int wfd = ::dup(fd);
  if (rfd < 0 || wfd < 0) {
    if (rfd >= 0) ::close(rfd);
    if (wfd >= 0) ::close(wfd);
    return close_fail("udp dup");
  }
  s->impl_ = std::make_unique<Impl>(ex);
  s->impl_->rd.assign(rfd);
  s->impl_->wr.assign(wfd);
  return s;
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::bind(runtime::Executor ex, const UdpEndpoint& local,
                                                   UdpSocketOptions opts) {
  int fd = ::socket(local.address().is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("udp socket: {}", std::strerror(errno));
  if (local.address().is_v6()) {
    int only = opts.v6_only ? 1 : 0;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
  }
  if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) < 0) {
    int e = errno;
    ::close(fd);
    return fail("udp bind {}:{}: {}", local.address().to_string(), local.port(), std::strerror(e));
  }
  return adopt(std::move(ex), fd, opts);
}

UdpSocket::~UdpSocket() {
  if (impl_) {
    boost::system::error_code ec;
    impl_->rd.close(ec);
    impl_->wr.close(ec);
  }
  if (fd_ >= 0) ::close(fd_);
}

std::string UdpSocket::describe() const {
  return fmt::format("UdpSocket(fd={}, local={}:{}, gso={}, gro={})", fd_, local_.address().to_string(),
                     local_.port(), gso_.load(), gro_);
}

Result<SendStatus> UdpSocket::send_segments_one_by_one(const Transmit& t) {
  std::size_t off = 0;
  while (off < t.data.size()) {
    std::size_t n = std::min(t.segment_size, t.data.size() - off);
    Transmit one{t.destination, t.data.subspan(off, n), 0, t.ecn, t.path_probe};
    auto r = try_send(one);
    if (!r) {
      // Once a segment went out the send counts as made; the segments after it are lost.
      if (off == 0) return r;
      return SendStatus::kSent;
    }
    if (*r == SendStatus::kWouldBlock) {
      if (off == 0) return SendStatus::kWouldBlock;
      return SendStatus::kSent;  // the rest counts as lost; the sender's loss recovery deals with it
    }
    off += n;
  }
  return SendStatus::kSent;
}

Result<SendStatus> UdpSocket::try_send(const Transmit& t) {
  if (closed_) return fail("socket closed");
  UdpEndpoint dest = t.destination;
  if (v6_ && dest.address().is_v4()) {
    dest = UdpEndpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, dest.address().to_v4()), dest.port());
  }
  for (;;) {
    iovec iov{const_cast<std::uint8_t*>(t.data.data()), t.data.size()};
    msghdr mh{};
    mh.msg_name = dest.data();
    mh.msg_namelen = static_cast<socklen_t>(dest.size());
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(std::uint16_t))];
    bool segmented = t.segment_size > 0 && t.segment_size < t.data.size();
    if (segmented && gso_) {
      const std::size_t segments = (t.data.size() + t.segment_size - 1) / t.segment_size;
      if (segments > kKernelMaxSegments || t.data.size() > max_segmented_send_bytes(t.destination))
        return fail("udp send: {} segments of {} bytes ({} bytes) are more than one send takes", segments,
                    t.segment_size, t.data.size());
      std::memset(cbuf, 0, sizeof(cbuf));
      mh.msg_control = cbuf;
      mh.msg_controllen = sizeof(cbuf);
      cmsghdr* cm = CMSG_FIRSTHDR(&mh);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      std::uint16_t seg = static_cast<std::uint16_t>(t.segment_size);
      std::memcpy(CMSG_DATA(cm), &seg, sizeof(seg));
    } else if (segmented) {
      // No offload: send the segments one by one.
      return send_segments_one_by_one(t);
    }
    ssize_t n = ::sendmsg(fd_, &mh, 0);
    if (n >= 0) return SendStatus::kSent;
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS) return SendStatus::kWouldBlock;
    if (e == EIO && segmented && gso_) {
      // The device cannot segment (e.g. checksum offload off): stop asking.
      gso_ = false;
      continue;
    }
    if (e == EBADF || e == ENOTSOCK) return fail("udp send: {}", std::strerror(e));
    if (segmented && gso_ && (e == EMSGSIZE || e == EINVAL)) {
      // The group is within what one call takes, so the kernel refused its segment size: a
      // segment above the device's MTU (the path shrank under a sender probing upwards). Each
      // segment then goes alone, as an unsegmented send would: those that fit arrive and the
      // others are lost, as any datagram above the path MTU is; refusing the whole group would
      // end a sender that only has to fall back to smaller datagrams.
      return send_segments_one_by_one(t);
    }
    if (e == EMSGSIZE && !t.path_probe) {
      // Under IP_PMTUDISC_PROBE the kernel refuses a datagram above the device's MTU: it never
      // leaves, so a sender without loss recovery of its own must hear of it.
      return fail("udp send: a datagram of {} bytes is larger than the path takes ({})", t.data.size(),
                  std::strerror(e));
    }
    // EMSGSIZE for a path-MTU probe, ECONNREFUSED, EHOSTUNREACH...: the datagram is lost, and
    // the sender's loss recovery deals with it.
    return SendStatus::kSent;
  }
}

runtime::Task<Result<void>> UdpSocket::writable() {
  if (closed_) co_return fail("socket closed");
  boost::system::error_code ec;
  co_await impl_->wr.async_wait(asio::posix::descriptor_base::wait_write,
                                asio::redirect_error(asio::use_awaitable, ec));
  if (closed_) co_return fail("socket closed");
  if (ec) co_return fail("udp wait: {}", ec.message());
  co_return Result<void>{};
}

runtime::Task<Result<std::size_t>> UdpSocket::recv(std::span<const std::span<std::uint8_t>> bufs,
                                                   std::span<RecvMeta> meta) {
  constexpr std::size_t kMax = 64;
  std::size_t count = std::min({bufs.size(), meta.size(), kMax});
  if (count == 0) co_return fail("udp recv: no buffers");
  std::array<mmsghdr, kMax> msgs{};
  std::array<iovec, kMax> iovs{};
  std::array<sockaddr_storage, kMax> addrs{};
  constexpr std::size_t kCtl = CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(int));
  std::array<std::array<char, kCtl>, kMax> ctl{};
  for (;;) {
    if (closed_) co_return fail("socket closed");
    for (std::size_t i = 0; i < count; ++i) {
      iovs[i] = iovec{bufs[i].data(), bufs[i].size()};
      msgs[i].msg_hdr = msghdr{};
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = ctl[i].data();
      msgs[i].msg_hdr.msg_controllen = kCtl;
      msgs[i].msg_len = 0;
    }
    int n = ::recvmmsg(fd_, msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (n > 0) {
      std::size_t out = 0;
      for (int i = 0; i < n; ++i) {
        auto& mh = msgs[i].msg_hdr;
        if (msgs[i].msg_len == 0) continue;
        std::size_t stride = msgs[i].msg_len;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm != nullptr; cm = CMSG_NXTHDR(&mh, cm)) {
          if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
            int g = 0;
            std::memcpy(&g, CMSG_DATA(cm), sizeof(g));
            if (g > 0) stride = static_cast<std::size_t>(g);
          }
        }
        RecvMeta m;
        m.source = endpoint_from(addrs[i], mh.msg_namelen);
        m.len = msgs[i].msg_len;
        m.stride = std::min(stride, m.len);
        if (out != static_cast<std::size_t>(i)) {
          std::memmove(bufs[out].data(), bufs[i].data(), m.len);
        }
        meta[out++] = m;
      }
      if (out > 0) co_return out;
      continue;
    }
    if (n == 0) {
      if (closed_) co_return fail("socket closed");
      continue;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      boost::system::error_code ec;
      co_await impl_->rd.async_wait(asio::posix::descriptor_base::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ec));
      if (closed_) co_return fail("socket closed");
      if (ec && ec != asio::error::operation_aborted) co_return fail("udp wait: {}", ec.message());
      continue;
    }
    if (e == EBADF || e == ENOTSOCK || e == EINVAL) co_return fail("udp recv: {}", std::strerror(e));
    // ICMP errors surfaced on the socket (ECONNREFUSED and the like) concern one peer only.
  }
}

void UdpSocket::close() {
  if (closed_.exchange(true)) return;
  // Wakes waiting receives and sends (the kernel raises hang-up even on unconnected sockets).
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace kavri::net
