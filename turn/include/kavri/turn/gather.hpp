// What the ICE agent's relay-candidate gathering does with the TURN client, for one TURN
// URL: only "turn:" URLs over UDP are used; a fresh UDP socket per URL, one client, one
// allocation, and a relay connection that becomes the candidate's socket. Failures close
// what was made and are returned; the gathering drops them.
#pragma once

#include <optional>
#include <string>

#include "kavri/turn/client.hpp"
#include "kavri/turn/relay_conn.hpp"

namespace kavri::turn {

struct TurnUrl {
  bool secure = false;         // "turns:"
  std::string host;            // without brackets
  std::uint16_t port = 3478;   // 5349 for "turns:" when none is given
  std::string transport = "udp";
  // "host:port" with brackets around an IPv6 host, as the client's settings take it.
  std::string server_text() const;
};

// Parses "turn:host[:port][?transport=udp|tcp]" and "turns:…" (RFC 7065).
Result<TurnUrl> parse_turn_url(std::string_view url);

struct RelayCandidate {
  TurnClient client;
  std::shared_ptr<RelayConn> conn;
  Endpoint related;  // the local address of the client's socket
  Endpoint relayed;  // the candidate's address: the relayed transport address
};

// Allocates a relay on the server of `url`. `bind` is the local address of the new socket
// (0.0.0.0:0 for the ICE agent). A URL that is not turn over UDP fails with
// "unsupported TURN URL".
Task<TurnResult<RelayCandidate>> gather_relay(std::string url, std::string username, std::string password,
                                              Endpoint bind = Endpoint(boost::asio::ip::address_v4::any(), 0));

}  // namespace kavri::turn
