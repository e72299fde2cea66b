// The sender's half of the direct HTTPS form: the receiver's advertised addresses become
// routable candidates (with NAT64 forms on a NAT64 network), staggered plain TCP probes find
// the first that answers, then the pinned TLS control connection is opened there first and
// on the other candidates after it.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <fmt/format.h>

#include <kavri/nat/addr.hpp>
#include <kavri/runtime/channel.hpp>
#include <kavri/runtime/env.hpp>
#include <kavri/runtime/knobs.hpp>
#include <kavri/runtime/slot.hpp>
#include <kavri/transport/tcp_tls.hpp>

#include "kavri/agent/abort_on_exit.hpp"
#include "kavri/agent/https_session.hpp"
#include "kavri/runtime/text.hpp"

namespace kavri::agent {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using runtime::trim;

// Empty until the first discovery (or a test) settles it; then the prefix, or none.
runtime::Slot<std::optional<Nat64Prefix>> nat64_v;

// ipv4only.arpa is a well-known name that has only IPv4 addresses of its own, so an IPv6 answer
// was synthesised by the network's DNS64 and reveals its prefix. The lookup blocks the calling
// thread, and a failed one counts as no NAT64.
std::optional<Nat64Prefix> discover_nat64() {
  asio::io_context io;
  asio::ip::tcp::resolver r(io);
  boost::system::error_code ec;
  auto res = r.resolve("ipv4only.arpa", "0", ec);
  if (ec) return std::nullopt;
  std::vector<asio::ip::address> answers;
  for (const auto& e : res) answers.push_back(e.endpoint().address());
  return nat64_prefix_from(answers);
}

// Covers the private, loopback, link-local and shared carrier ranges, which a NAT64 gateway cannot
// be expected to reach for us. The masks test partial bytes: for 172.20.x.x, 20 & 0xF0 is 16 and
// matches, while 172.32.x.x gives 32 and does not; for 100.x.x.x the second byte has to lie in 64
// to 127.
bool private_v4(const asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  if (b[0] == 10 || b[0] == 127) return true;
  if (b[0] == 172 && (b[1] & 0xF0) == 16) return true;
  if (b[0] == 192 && b[1] == 168) return true;
  if (b[0] == 169 && b[1] == 254) return true;
  if (b[0] == 100 && (b[1] & 0xC0) == 64) return true;
  return false;
}

// The same link-local IPv6 address on two interfaces names two different destinations, told apart
// by the scope, so comparing the address bytes and port would not be enough. The casts are valid
// because both endpoints are known to be IPv6 by then.
bool same_endpoint(const tcp::endpoint& a, const tcp::endpoint& b) {
  if (a.protocol() != b.protocol() || a.port() != b.port()) return false;
  if (a.address().is_v4()) return a.address() == b.address();
  // Address, flow information and scope.
  const auto* x = reinterpret_cast<const sockaddr_in6*>(a.data());
  const auto* y = reinterpret_cast<const sockaddr_in6*>(b.data());
  return a.address() == b.address() && x->sin6_flowinfo == y->sin6_flowinfo && x->sin6_scope_id == y->sin6_scope_id;
}

// Keeps first-seen order, which matters because a candidate's position sets its probe delay.
void push_unique(std::vector<tcp::endpoint>& v, const tcp::endpoint& e) {
  for (const auto& x : v) {
    if (same_endpoint(x, e)) return;
  }
  v.push_back(e);
}

std::vector<transport::LaneInterface> lane_interfaces(const std::vector<BondInterface>& bond) {
  std::vector<transport::LaneInterface> out;
  for (const auto& b : bond) out.push_back(transport::LaneInterface{b.name, b.index, b.addr});
  return out;
}

struct ProbeResult {
  std::size_t index = 0;
  bool ok = false;
  std::string error;
};

// Candidate i waits i times kProbeStagger before connecting, so earlier addresses get a head start
// and index 0 begins at once. The probe only tests reachability: its socket closes when run()
// ends, and dial_https opens a new connection for TLS. A probe that runs to its end reports one
// result, success or not.
runtime::Task<void> https_probe_task(std::size_t index, tcp::endpoint target, SessionClockPtr clock,
                                     runtime::Sender<ProbeResult> out) {
  co_await clock->sleep(kProbeStagger * static_cast<int>(index));
  struct Connect {
    static runtime::Task<Result<void>> run(tcp::endpoint t) {
      tcp::socket s(co_await asio::this_coro::executor);
      boost::system::error_code ec;
      co_await s.async_connect(t, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail("{}", ec.message());
      co_return Result<void>{};
    }
  };
  // A refused connect comes back as a Result instead of an exception, so it also ends this race at
  // once and does not wait out the timeout. Index 1 means that the timer finished first.
  auto r = co_await (Connect::run(target) || clock->sleep(kProbeTimeout));
  ProbeResult p;
  p.index = index;
  if (r.index() == 1) {
    p.error = fmt::format("https connect {}: no response (timed out)", transport::endpoint_text(target));
  } else if (!std::get<0>(r)) {
    p.error = fmt::format("https connect {}: {}", transport::endpoint_text(target), std::get<0>(r).error().message);
  } else {
    p.ok = true;
  }
  (void)out.try_send(std::move(p));
}

}  // namespace

std::optional<Nat64Prefix> nat64_prefix_from(const std::vector<asio::ip::address>& answers) {
  for (const auto& a : answers) {
    if (!a.is_v6()) continue;
    const auto b = a.to_v6().to_bytes();
    if (b[12] == 192 && b[13] == 0 && b[14] == 0 && (b[15] == 170 || b[15] == 171)) {
      Nat64Prefix p{};
      std::copy(b.begin(), b.begin() + 12, p.begin());
      return p;
    }
  }
  return std::nullopt;
}

std::optional<Nat64Prefix> nat64_prefix() {
  // Concurrent first callers wait here for the one discovery.
  return nat64_v.update([](std::optional<std::optional<Nat64Prefix>>& v) {
    // The outer optional says whether the question is settled, the inner one holds the answer. A
    // failed lookup is stored as none too, so later calls do not repeat it.
    if (!v) v.emplace(discover_nat64());
    return *v;
  });
}

void set_nat64_prefix_for_tests(std::optional<Nat64Prefix> prefix) {
  // Building in place marks the value as settled even when prefix is empty, so nat64_prefix() then
  // returns none without a lookup.
  nat64_v.set(std::optional<std::optional<Nat64Prefix>>(std::in_place, prefix));
}

void add_nat64_candidates(std::vector<tcp::endpoint>& cands, const Nat64Prefix& prefix) {
  // The count is fixed before the loop because push_unique grows the vector. For the same reason
  // elements are reached by index, as a reference could dangle after a reallocation.
  const auto n = cands.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto a = cands[i].address();
    if (!a.is_v4() || private_v4(a.to_v4())) continue;
    asio::ip::address_v6::bytes_type b{};
    std::copy(prefix.begin(), prefix.end(), b.begin());
    const auto v4 = a.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), b.begin() + 12);
    push_unique(cands, tcp::endpoint(asio::ip::address_v6(b), cands[i].port()));
  }
}

// A piece that fails to resolve or is not usable is skipped and the rest still count. last_error
// can therefore be set although the list is not empty; dial_https uses it as the reason to report
// until a later failure replaces it.
runtime::Task<Candidates> https_candidates(std::string tcp_text) {
  Candidates out;
  std::string_view rest = tcp_text;
  while (true) {
    auto comma = rest.find(',');
    auto piece = trim(rest.substr(0, comma));
    if (!piece.empty()) {
      auto r = co_await resolve_peer_address(std::string(piece));
      if (!r) {
        out.last_error = r.error().message;
      } else if (!nat::is_usable_address(r->address())) {
        out.last_error = fmt::format("https: refusing to dial non-routable peer address {}", transport::endpoint_text(*r));
      } else {
        push_unique(out.list, *r);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  co_return out;
}

runtime::Task<Result<DialedHttps>> dial_https(transport::PairingToken token, std::string tcp_text, std::string peer_fp,
                                              transport::SessionCert cert, std::vector<BondInterface> bond,
                                              SessionClockPtr clock) {
  auto ex = co_await asio::this_coro::executor;
  auto cands = co_await https_candidates(tcp_text);
  // The discovery may block on the resolver: keep it off the runtime threads.
  auto discover = [] { return nat64_prefix(); };
  auto prefix = co_await runtime::spawn_blocking(discover);
  if (prefix) add_nat64_candidates(cands.list, *prefix);
  std::string last = cands.last_error;
  const auto& list = cands.list;

  // Probe race: the first candidate whose plain TCP connect succeeds wins.
  std::optional<std::size_t> winner;
  if (!list.empty()) {
    auto [tx, rx] = runtime::unbounded_channel<ProbeResult>();
    std::vector<runtime::JoinHandle<void>> probes;
    for (std::size_t i = 0; i < list.size(); ++i) probes.push_back(runtime::spawn(ex, https_probe_task(i, list[i], clock, tx)));
    {
      // Leaves the probes as the only holders of senders, so recv() can report the channel's end
      // once they are gone; a sender kept here would hold it open.
      auto drop = std::move(tx);
    }
    AbortOnExit guard{probes};
    // Results arrive in order of completion, not of index, so a quick later candidate can win over
    // a slow earlier one. At most one result per candidate is read.
    for (std::size_t n = 0; n < list.size(); ++n) {
      auto r = co_await rx.recv();
      if (!r) break;
      if (r->ok) {
        winner = r->index;
        break;
      }
      last = r->error;
    }
  }
  const auto full_env = runtime::knob_trimmed(runtime::Knob::https_full_redial);
  const bool full = full_redial_from(full_env ? std::optional<std::string_view>(*full_env) : std::nullopt);
  auto unreachable = [&](const std::string& why) {
    return fail(
        "https: could not reach the receiver at any advertised address [{}] — make sure both machines are on the "
        "same LAN and the firewall allows kavri (last: {})",
        tcp_text, why);
  };
  // Without a winner the dial stops here, unless the setting is "1", in which case TLS is still
  // tried on every candidate.
  if (!winner && !full) co_return unreachable(last);

  // With four candidates and winner 2, the order becomes 2, 0, 1, 3. The others remain as
  // fallbacks because a plain TCP answer does not prove that the pinned TLS connection will
  // succeed there.
  std::vector<std::size_t> order;
  if (winner) order.push_back(*winner);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!winner || i != *winner) order.push_back(i);
  }
  const auto ifaces = lane_interfaces(bond);
  for (auto i : order) {
    const auto target = list[i];
    // Each candidate gets its own kConnectTimeout, so the worst case grows with the length of the
    // list. Only the most recent failure is kept for the final message.
    auto r = co_await (transport::https_connect(ifaces, target, cert, peer_fp, token, false) ||
                       clock->sleep(kConnectTimeout));
    if (r.index() == 1) {
      last = fmt::format("https connect {}: no response (timed out)", transport::endpoint_text(target));
      continue;
    }
    auto& c = std::get<0>(r);
    if (!c) {
      last = c.error().message;
      continue;
    }
    // The address is returned with the connection because connect_https derives the session's IPv6
    // flag from it.
    co_return DialedHttps{std::move(*c), target};
  }
  co_return unreachable(last);
}

}  // namespace kavri::agent
