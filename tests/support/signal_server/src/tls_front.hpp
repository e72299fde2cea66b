// The TLS front of the wss test signalling server: every accepted connection is taken
// through the TLS handshake and its decrypted bytes are carried both ways over a loopback
// TCP connection to the server's inner plain listener. The WebSocket side is then compiled
// for one stream type only, and the TLS layer is all this half costs.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "kavri/support/signal_server.hpp"

namespace kavri::support::detail {

struct TlsFront;

// The server's TLS context for `cert`; throws as Asio's TLS layer does on a bad key.
std::shared_ptr<TlsFront> make_tls_front(const TestCertificate& cert);

// Serves one accepted client on `ioc`: handshake, then the byte pump to `inner` until either
// side closes (the other side is then closed too, without a TLS close alert).
void serve_tls(boost::asio::io_context& ioc, std::shared_ptr<TlsFront> front, boost::asio::ip::tcp::socket client,
               boost::asio::ip::tcp::endpoint inner);

}  // namespace kavri::support::detail
