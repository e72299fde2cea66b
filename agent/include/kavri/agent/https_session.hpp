// The HTTPS session: TLS over TCP lanes to the peer, either direct (the receiver listens and
// advertises its addresses, the sender dials one it can reach) or through the service's TCP
// rendezvous relay (both connect out and are paired by a 32-byte session token). Over the
// joined signalling room the two sides exchange security-code commitments, then an offer and
// an answer with fingerprint, ephemeral key, addresses or relay and token; after the pinned
// TLS connection stands, the commitment and the identity binding are checked and both derive
// the 8-digit security code.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include <kavri/transport/tcp_lane.hpp>

#include "kavri/agent/ladder.hpp"

namespace kavri::agent {

using tcp = boost::asio::ip::tcp;

inline constexpr std::chrono::seconds kHttpsCommitWait{30};
inline constexpr std::chrono::seconds kHttpsCommitResend{1};
inline constexpr std::chrono::seconds kHttpsDirectAcceptWait{25};
inline constexpr std::chrono::seconds kHttpsRelayAcceptWait{30};
inline constexpr std::chrono::milliseconds kProbeStagger{300};
inline constexpr std::chrono::seconds kProbeTimeout{4};
inline constexpr std::chrono::seconds kConnectTimeout{4};
inline constexpr int kHttpsBacklog = 1024;
// Parked connections kept at the relay, so that lanes pair in parallel.
inline constexpr std::size_t kRelayParks = 4;

// `KAVRI_HTTPS_PORT`: trimmed, one optional "+", decimal 16 bits; else 0 (any free port).
std::uint16_t https_port_from(std::optional<std::string_view> value);
// `KAVRI_HTTPS_FULL_REDIAL` trimmed equals "1".
bool full_redial_from(std::optional<std::string_view> value);

// [::]:port dual stack with address reuse, backlog 1024; else 0.0.0.0:port.
Result<tcp::acceptor> bind_https_listener(const runtime::Executor& ex, std::uint16_t port);

// The 32-byte token of the peer's answer: "https: peer sent a malformed token" or
// "https: peer token is not 32 bytes".
Result<transport::PairingToken> decode_peer_token(std::string_view b64);
// The peer's SAS key: exactly 32 bytes of standard Base64.
Result<core::Bytes32> decode_peer_epk(std::string_view b64);

runtime::Task<Result<PeerSession>> connect_https(SessionParams params, std::uint8_t role, signal::SignalConn conn,
                                                 AttemptPhase phase, bool relay, std::vector<BondInterface> bond);

// ---- the dialer ----

using Nat64Prefix = std::array<std::uint8_t, 12>;
// The process-wide NAT64 prefix from "ipv4only.arpa", discovered once.
std::optional<Nat64Prefix> nat64_prefix();
// Tests: fixes the discovery's outcome before first use.
void set_nat64_prefix_for_tests(std::optional<Nat64Prefix> prefix);
// The prefix of a list of resolved addresses: the first IPv6 whose last four bytes are
// 192.0.0.170 or 192.0.0.171.
std::optional<Nat64Prefix> nat64_prefix_from(const std::vector<boost::asio::ip::address>& answers);
// Appends the NAT64 forms of the public IPv4 candidates.
void add_nat64_candidates(std::vector<tcp::endpoint>& cands, const Nat64Prefix& prefix);

struct Candidates {
  std::vector<tcp::endpoint> list;
  std::string last_error = "no candidate addresses";
};
// The advertised list resolved, filtered for routable addresses, without duplicates.
runtime::Task<Candidates> https_candidates(std::string tcp_text);

struct DialedHttps {
  std::shared_ptr<transport::TcpLaneConn> conn;
  tcp::endpoint addr;
};
// The probes' stagger and time-outs and the connect's time-out run on `clock`.
runtime::Task<Result<DialedHttps>> dial_https(transport::PairingToken token, std::string tcp_text, std::string peer_fp,
                                              transport::SessionCert cert, std::vector<BondInterface> bond,
                                              SessionClockPtr clock = system_session_clock());

}  // namespace kavri::agent
