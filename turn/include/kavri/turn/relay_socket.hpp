// The relay connection as a datagram socket (under a QUIC endpoint or the ICE agent). Sends are queued
// without waiting and carried out in order by one task (the first datagram to a new peer
// waits there for its permission); a full queue asks the endpoint to wait for `writable`.
// A datagram the relay cannot send (permission refused) is lost like any UDP datagram.
#pragma once

#include <memory>

#include "kavri/net/datagram_socket.hpp"
#include "kavri/turn/gather.hpp"
#include "kavri/turn/relay_conn.hpp"

namespace kavri::turn {

inline constexpr std::size_t kRelaySendQueue = 256;

// Serves `conn` through the datagram-socket interface. Closing the socket stops its
// use; the relay connection itself is closed by its owner.
std::shared_ptr<net::DatagramSocket> make_relay_socket(std::shared_ptr<RelayConn> conn, const runtime::Executor& ex);
// The same over a relay the socket owns: closing (or dropping) the socket releases the
// allocation in the background (a Refresh with lifetime 0, then the client's close).
std::shared_ptr<net::DatagramSocket> make_relay_socket(RelayCandidate relay, const runtime::Executor& ex);

}  // namespace kavri::turn
