// The relay link through the signalling connection: see kavri/nat/relay.hpp.
#include "kavri/nat/relay.hpp"

#include <algorithm>

namespace kavri::nat {

// Carries datagrams through the signalling room: send passes them to the room's sender, recv takes
// them from the router's queue, and holding the stop handle keeps that routing alive.
RelayLink::RelayLink(signal::SignalSender sender, runtime::Receiver<Bytes> inbound, std::optional<StopHandle> stop)
    : sender_(std::move(sender)), inbound_(std::move(inbound)), stop_(std::move(stop)) {}

Task<Result<std::size_t>> RelayLink::recv(std::span<std::uint8_t> buf) {
  auto d = co_await inbound_.recv();
  if (!d) co_return fail(ErrorKind::kClosed, "{}", kRelayClosed);
  // A 1500-byte datagram read into 1200 bytes returns 1200; the rest is dropped.
  std::size_t n = std::min(d->size(), buf.size());
  std::copy_n(d->begin(), n, buf.begin());
  co_return n;
}

Task<Result<std::size_t>> RelayLink::send(std::span<const std::uint8_t> datagram) {
  auto r = sender_.send_binary(datagram);
  if (!r) co_return fail(r.error());
  co_return datagram.size();
}

}  // namespace kavri::nat
