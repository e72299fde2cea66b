// The signalling dial: from a signalling URL to an open WebSocket (over TLS for "wss").
// It decides whether the bearer token may travel to the host, races staggered TCP attempts
// over every resolved address, verifies "wss" servers against the built-in root set and
// performs the RFC 6455 opening handshake. It never retries.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "kavri/runtime/result.hpp"
#include "kavri/runtime/runtime.hpp"
#include "kavri/runtime/task_clock.hpp"

namespace kavri::signal {

namespace detail {
struct WsConn;
}
// An open signalling WebSocket; shared by the two loops of one connection.
using SignalSocket = std::shared_ptr<detail::WsConn>;

inline constexpr std::chrono::milliseconds kAttemptStagger{250};
inline constexpr std::chrono::seconds kAttemptDeadline{8};

// A parsed signalling URL.
struct SignalUrl {
  std::string scheme;                // as written
  std::string host;                  // as written in the authority (IPv6 keeps its brackets)
  std::optional<std::uint16_t> port; // explicit port
  std::string host_header;           // authority without user information
  std::string target;                // path and query, "/" when empty
  std::string display;               // scheme://host[:port]/path: no user information, no query
};

// "bad url: …" when the text is no URI with an authority, "bad url: no host" without host.
Result<SignalUrl> parse_signal_url(std::string_view text);

// The trust rule for the bearer token: loopback hosts always; otherwise only over exactly
// "wss" to a built-in host or one listed in KAVRI_SIGNAL_TRUSTED_HOSTS.
bool is_trusted_signal_host(const SignalUrl& url);
bool is_loopback_host(std::string_view host_without_brackets_lower);
std::vector<std::string> trusted_signal_hosts();
std::optional<std::string> primary_signal_host();
std::optional<std::string> secondary_signal_host();
// "Bearer <stored token>" when a token is stored and passes the header check.
std::optional<std::string> signal_bearer_header();
// No byte below 0x20 other than TAB, and no 0x7F.
bool bearer_header_ok(std::string_view value);

// IPv6 and IPv4 interleaved, IPv6 first, each family in the resolver's order.
std::vector<boost::asio::ip::tcp::endpoint> interleave_addresses(
    const std::vector<boost::asio::ip::tcp::endpoint>& resolved);

// The clocks have no default: with one (a call to machine_clock) on these coroutine
// declarations, g++ 12 under the sanitizers crashes compiling other coroutines of files that
// include this header.
// One attempt: waits index × 250 ms, then connects within 8 s, both on `clock`.
runtime::Task<Result<boost::asio::ip::tcp::socket>> dial_attempt(
    boost::asio::ip::tcp::endpoint addr, std::uint32_t index, runtime::TaskClockPtr clock);
// Races one attempt per address (in the given order); the first connection wins and every
// other attempt is aborted. Error: the attempt that finished last, or "no address for".
runtime::Task<Result<boost::asio::ip::tcp::socket>> race_attempts(
    std::vector<boost::asio::ip::tcp::endpoint> addrs, std::string host,
    runtime::TaskClockPtr clock);

runtime::Task<Result<SignalSocket>> signal_dial(std::string url);

}  // namespace kavri::signal
