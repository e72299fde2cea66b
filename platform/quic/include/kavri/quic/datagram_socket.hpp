// QUIC endpoints run over the platform's datagram sockets (kavri/net/datagram_socket.hpp);
// the names are brought into the QUIC namespace for the endpoint's own code and its users.
#pragma once

#include <kavri/net/datagram_socket.hpp>

namespace kavri::quic {

using net::DatagramSocket;
using net::DatagramSocketPtr;
using net::RecvMeta;
using net::SendStatus;
using net::Transmit;
using net::UdpEndpoint;

}  // namespace kavri::quic
