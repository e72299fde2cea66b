// One side of a session attempt on loopback through the signalling test server: it joins the
// room as sender (role 0) or receiver (role 1) with 10 s to connect, then makes the HTTPS or
// the QUIC attempt. Tests start two sides, or one against a scripted peer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <kavri/support/signal_server.hpp>
#include <kavri/transport/cert.hpp>

#include "kavri/agent/https_session.hpp"
#include "kavri/agent/quic_session.hpp"
#include "kavri/agent/session.hpp"

namespace kavri::test {

// The signalling test server, telling each joiner at once that its peer is in the room.
inline std::unique_ptr<support::SignalServer> start_peer_joined_server(std::uint64_t relay_byte_cap = 0) {
  support::SignalServerOptions o;
  o.on_join = {R"({"type":"peerJoined","code":""})"};
  o.relay_byte_cap = relay_byte_cap;
  return support::SignalServer::start(o).value();
}

inline agent::SessionParams side_params(std::string url, std::string code,
                                        std::shared_ptr<const transport::SessionCert> cert) {
  agent::SessionParams p;
  p.signal_url = std::move(url);
  p.code = std::move(code);
  p.cert = std::move(cert);
  p.connect_window = std::chrono::seconds(10);
  return p;
}

// `relay`: through the HTTPS relay instead of to the peer's listener.
inline runtime::Task<Result<agent::PeerSession>> https_side(std::string url, std::string code, std::uint8_t role,
                                                            std::shared_ptr<const transport::SessionCert> cert,
                                                            agent::AttemptPhase phase = {}, bool relay = false) {
  auto p = side_params(url, code, cert);
  auto joined = co_await agent::join_session_room(url, code, role, p);
  if (!joined) co_return std::unexpected(joined.error());
  co_return co_await agent::connect_https(p, role, std::move(*joined), phase, relay, {});
}

// `relay`: through the signalling server's relay.
inline runtime::Task<Result<agent::PeerSession>> quic_side(std::string url, std::string code, std::uint8_t role,
                                                           std::shared_ptr<const transport::SessionCert> cert,
                                                           bool relay) {
  auto p = side_params(url, code, cert);
  p.relay = relay;
  auto joined = co_await agent::join_session_room(url, code, role, p);
  if (!joined) co_return std::unexpected(joined.error());
  agent::AttemptPhase phase;
  co_return co_await agent::connect_quic(p, role, std::move(*joined), phase);
}

}  // namespace kavri::test
