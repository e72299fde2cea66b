// Datagrams relayed through the signalling connection: each datagram goes to the signalling
// server as one binary WebSocket message, unchanged, and the server passes it to the other
// member of the room. The relay link reads what the room's router queues.
#pragma once

#include <optional>

#include <kavri/signal/session.hpp>

#include "kavri/nat/link.hpp"
#include "kavri/nat/router.hpp"

namespace kavri::nat {

class RelayLink final : public NatLink {
 public:
  RelayLink(signal::SignalSender sender, runtime::Receiver<Bytes> inbound, std::optional<StopHandle> stop);
  // One relayed datagram, truncated to the buffer; "relay closed" once the router has ended
  // and every queued datagram was taken.
  Task<Result<std::size_t>> recv(std::span<std::uint8_t> buf) override;
  // Queues one binary message; "signal: connection closed" once the write loop has ended.
  Task<Result<std::size_t>> send(std::span<const std::uint8_t> datagram) override;

 private:
  signal::SignalSender sender_;
  runtime::Receiver<Bytes> inbound_;
  std::optional<StopHandle> stop_;  // never fired; dropping it with the link ends the router
};

}  // namespace kavri::nat
