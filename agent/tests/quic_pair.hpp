// Two pinned QUIC peer connections over loopback in one process: the sender dials, the
// receiver listens, each pins the other's session certificate. Both must be dropped before
// the runtime.
#pragma once

#include <chrono>

#include <boost/asio/ip/address.hpp>

#include "kavri/runtime/runtime.hpp"
#include "kavri/transport/cert.hpp"
#include "kavri/transport/peer_conn.hpp"
#include "kavri/transport/quic_config.hpp"
#include "kavri/transport/udp.hpp"

namespace kavri::test {

struct QuicPair {
  transport::PeerConnPtr sender;
  transport::PeerConnPtr receiver;
};

inline Result<QuicPair> make_quic_pair(runtime::Runtime& rt) {
  using namespace std::chrono_literals;
  auto scert = KAVRI_TRY(transport::generate_self_signed_cert());
  auto rcert = KAVRI_TRY(transport::generate_self_signed_cert());
  auto scfg = KAVRI_TRY(transport::peer_quic_server_config(rcert, scert.fingerprint));
  auto ccfg = KAVRI_TRY(transport::peer_quic_client_config(scert, rcert.fingerprint));
  auto sock = KAVRI_TRY(transport::udp_socket_new(0));
  auto server = KAVRI_TRY(transport::endpoint_from_socket(rt.executor(), std::move(sock), scfg));
  auto client = KAVRI_TRY(transport::bind_udp_endpoint(rt.executor(), std::nullopt));
  quic::UdpEndpoint addr(boost::asio::ip::make_address("127.0.0.1"), server.local_address().port());
  auto acc = rt.spawn(runtime::with_deadline(10s, server.accept()));
  auto c = rt.spawn(runtime::with_deadline(10s, client.connect(addr, ccfg))).wait();
  if (!c) return fail("connect: {}", c.error().message);
  auto s = acc.wait();
  if (!s) return fail("accept: {}", s.error().message);
  return QuicPair{transport::SingleQuicConn::make(*c, client), transport::SingleQuicConn::make(*s, server)};
}

}  // namespace kavri::test
