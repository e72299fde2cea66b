// The real sessions behind the ladder's rungs and the route policy: QUIC over NAT traversal,
// TLS over TCP lanes, and the LAN path without servers.
#include <kavri/nat/lan.hpp>

#include "kavri/agent/https_session.hpp"
#include "kavri/agent/quic_session.hpp"
#include "session_conn.hpp"

namespace kavri::agent {

namespace {

class RealBackends final : public SessionBackends {
 public:
  runtime::Task<Result<PeerSession>> connect_quic(SessionParams params, std::uint8_t role, signal::SignalConn conn,
                                                  AttemptPhase phase) override {
    return agent::connect_quic(std::move(params), role, std::move(conn), std::move(phase));
  }
  runtime::Task<Result<PeerSession>> connect_https(SessionParams params, std::uint8_t role, signal::SignalConn conn,
                                                   AttemptPhase phase, bool relay,
                                                   std::vector<BondInterface> bond) override {
    return agent::connect_https(std::move(params), role, std::move(conn), std::move(phase), relay, std::move(bond));
  }
  runtime::Task<Result<PeerSession>> lan_connect(SessionParams params, std::uint8_t role) override {
    return lan(std::move(params), role);
  }

 private:
  static runtime::Task<Result<PeerSession>> lan(SessionParams params, std::uint8_t role) {
    if (!params.cert) co_return fail("lan: no session certificate");
    auto window = std::chrono::duration_cast<std::chrono::milliseconds>(
        params.connect_window.value_or(std::chrono::seconds(30)));
    auto link = co_await nat::lan_connect(window, params.code, params.cert, role == 1);
    if (!link) co_return std::unexpected(std::move(link).error());
    PeerSession s;
    s.peer_fingerprint = link->peer_fingerprint;
    s.sas = link->sas;
    // The LAN path's QUIC connection runs on a socket of its own: its remote address is the peer's.
    std::optional<boost::asio::ip::address> peer;
    if (auto q = link->conn ? link->conn->quic_connection() : std::nullopt) peer = q->remote_address().address();
    s.conn = std::make_shared<detail::GuardedConn>(link->conn, std::vector<runtime::JoinHandle<void>>{}, peer);
    s.role = role;
    s.route_kind = 1;
    s.clock = params.clock;
    s.ipv6 = link->native_ipv6 ? 1 : 0;
    co_return s;
  }
};

}  // namespace

SessionBackendsPtr default_session_backends() {
  static const SessionBackendsPtr b = std::make_shared<RealBackends>();
  return b;
}

}  // namespace kavri::agent
