// The kernel UDP socket as a `DatagramSocket`: batched receives (recvmmsg, with UDP_GRO
// coalescing where the kernel has it), segmentation offload on send (UDP_SEGMENT), the
// don't-fragment bit set so path-MTU probes are never fragmented, and IPv4 peers reached
// through IPv4-mapped addresses on a dual-stack socket.
#pragma once

#include <atomic>
#include <memory>

#include <kavri/net/datagram_socket.hpp>

namespace kavri::net {

struct UdpSocketOptions {
  bool gso = true;  // send several datagrams per system call when the kernel allows it
  bool gro = true;  // receive coalesced datagrams when the kernel allows it
  int buffer_bytes = 0;  // receive and send buffer sizes asked of the kernel; 0 keeps its own
  bool v6_only = false;  // bind: an IPv6 socket takes IPv6 peers only (no IPv4-mapped ones)
};

class UdpSocket final : public DatagramSocket {
 public:
  // Takes ownership of an already bound UDP socket and makes it non-blocking. On failure the
  // descriptor is closed.
  static Result<std::shared_ptr<UdpSocket>> adopt(runtime::Executor ex, int fd, UdpSocketOptions opts = {});
  // A new socket bound to `local` (IPv6 "::" is dual-stack unless `opts.v6_only`).
  static Result<std::shared_ptr<UdpSocket>> bind(runtime::Executor ex, const UdpEndpoint& local,
                                                 UdpSocketOptions opts = {});
  ~UdpSocket() override;

  std::string describe() const override;
  UdpEndpoint local_address() const override { return local_; }
  Result<SendStatus> try_send(const Transmit& t) override;
  runtime::Task<Result<void>> writable() override;
  runtime::Task<Result<std::size_t>> recv(std::span<const std::span<std::uint8_t>> bufs,
                                          std::span<RecvMeta> meta) override;
  std::size_t max_send_segments() const override { return gso_.load() ? 64 : 1; }
  bool coalesces_receives() const override { return gro_; }
  bool can_fragment() const override { return false; }
  void close() override;

  int native_handle() const { return fd_; }

  struct Impl;

 private:
  UdpSocket() = default;
  // Sends `t`'s segments as separate datagrams.
  Result<SendStatus> send_segments_one_by_one(const Transmit& t);
  int fd_ = -1;
  bool v6_ = false;
  std::atomic<bool> gso_{false};
  bool gro_ = false;
  std::atomic<bool> closed_{false};
  UdpEndpoint local_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavri::net
