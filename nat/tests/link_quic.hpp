// QUIC with pinned certificates over the links of a pairing, for the tests that carry one
// stream across a selected pair or a relay: `a` dials, `b` accepts, each pinning the
// fingerprint the handshake gave it.
#pragma once

#include <memory>

#include <kavri/nat/connect.hpp>
#include <kavri/nat/link.hpp>
#include <kavri/transport/cert.hpp>
#include <kavri/transport/quic_config.hpp>

namespace kavri::nat {

struct LinkQuic {
  PacketSocketPtr sa, sb;
  quic::Endpoint ea, eb;
  quic::Config dial;  // a's client configuration

  static Result<LinkQuic> over(const runtime::Executor& ex, const NatConn& a, const NatConn& b,
                               const transport::SessionCert& ca, const transport::SessionCert& cb) {
    LinkQuic q;
    q.sa = PacketSocket::create(ex, a.link);
    q.sb = PacketSocket::create(ex, b.link);
    auto server_cfg = transport::peer_quic_server_config(cb, b.peer_fingerprint);
    if (!server_cfg) return fail(server_cfg.error());
    auto client_cfg = transport::peer_quic_client_config(ca, a.peer_fingerprint);
    if (!client_cfg) return fail(client_cfg.error());
    auto eb = nat_quic_endpoint(ex, *server_cfg, q.sb);
    if (!eb) return fail(eb.error());
    auto ea = nat_quic_endpoint(ex, q.sa, std::nullopt);
    if (!ea) return fail(ea.error());
    q.ea = std::move(*ea);
    q.eb = std::move(*eb);
    q.dial = std::move(*client_cfg);
    return q;
  }

  // The accepting side: the first stream of the first connection, read to its end. The
  // connection is kept in `out` for the test to look at or close.
  static Task<Result<Bytes>> accept_and_read(quic::Endpoint ep, std::shared_ptr<quic::Connection> out) {
    auto c = co_await ep.accept();
    if (!c) co_return fail(c.error());
    *out = *c;
    auto s = co_await c->accept_bi();
    if (!s) co_return fail(s.error());
    co_return co_await s->recv.read_to_end(1 << 20);
  }
  // The dialling side: `data` on one stream, finished and acknowledged; the connection in `out`.
  static Task<Result<void>> dial_and_write(quic::Endpoint ep, quic::Config cfg, Bytes data,
                                           std::shared_ptr<quic::Connection> out) {
    auto c = co_await ep.connect(virtual_peer_addr(), std::move(cfg));
    if (!c) co_return fail(c.error());
    *out = *c;
    auto s = co_await c->open_bi();
    if (!s) co_return fail(s.error());
    if (auto w = co_await s->send.write_all(data); !w) co_return fail(w.error());
    if (auto f = s->send.finish(); !f) co_return fail(f.error());
    co_return co_await s->send.finished();
  }
};

}  // namespace kavri::nat
