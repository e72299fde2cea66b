// Address helpers of the session layer: multiconnect interfaces, advertised direct
// candidates, the service's TCP relay address, peer address resolution.
#include <algorithm>
#include <cctype>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/redirect_error.hpp>

#include <kavri/nat/interfaces.hpp>

#include "kavri/agent/session.hpp"
#include "kavri/runtime/env.hpp"
#include "kavri/runtime/knobs.hpp"
#include "kavri/runtime/text.hpp"

namespace kavri::agent {

namespace asio = boost::asio;

namespace {

using runtime::trim;
// Puts an IPv6 address in brackets so that its own colons stay apart from the one before the port:
// ::1 with port 8443 becomes [::1]:8443. resolve_peer_address splits at the last colon and strips
// the brackets, so it can take either form apart again.
std::string sock_text(const IpAddress& a, std::uint16_t port) {
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), port);
  return fmt::format("{}:{}", a.to_string(), port);
}
// The family test means an IPv4 address does not match its IPv4-mapped IPv6 form.
bool same_addr(const IpAddress& a, const IpAddress& b) {
  if (a.is_v4() != b.is_v4()) return false;
  return a == b;
}
}  // namespace

std::string format_addr_list(const std::vector<IpAddress>& addrs) {
  std::string out = "[";
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (i) out += ", ";
    out += addrs[i].to_string();
  }
  return out + "]";
}

// Works in three passes: choose the wanted addresses, drop repeats while keeping first-seen order,
// then look each one up in entries. An address that no entry carries is left out without an error,
// so the result can be shorter than addrs, or empty. The local list is read only when addrs is
// empty.
std::vector<BondInterface> interfaces_for_addrs_from(const std::vector<IpAddress>& addrs,
                                                     const std::vector<nat::IfEntry>& entries,
                                                     const std::vector<IpAddress>& local) {
  std::vector<IpAddress> want = addrs;
  if (want.empty()) {
    // An interface with both families is used once, by its IPv4 address.
    auto iface_of = [&](const IpAddress& a) -> const nat::IfEntry* {
      for (const auto& e : entries) {
        if (same_addr(e.addr, a)) return &e;
      }
      return nullptr;
    };
    for (const auto& a : local) {
      if (a.is_v4()) {
        want.push_back(a);
        continue;
      }
      // If eth0 holds one IPv4 and one IPv6 address, both lead to entries named eth0 and the IPv6
      // one is dropped. An IPv6 address without an entry passes this test, but the last lookup
      // then leaves it out.
      const auto* e = iface_of(a);
      bool has_v4 = false;
      if (e) {
        for (const auto& b : local) {
          const auto* eb = b.is_v4() ? iface_of(b) : nullptr;
          if (eb && eb->name == e->name) has_v4 = true;
        }
      }
      if (!has_v4) want.push_back(a);
    }
  }
  std::vector<IpAddress> uniq;
  for (const auto& a : want) {
    if (std::find(uniq.begin(), uniq.end(), a) == uniq.end()) uniq.push_back(a);
  }
  std::vector<BondInterface> out;
  for (const auto& a : uniq) {
    for (const auto& e : entries) {
      if (same_addr(e.addr, a)) {
        out.push_back(BondInterface{e.name.empty() ? std::nullopt : std::optional<std::string>(e.name), e.index, a});
        // The first matching entry wins, so an address listed under two interfaces still gives one
        // binding.
        break;
      }
    }
  }
  return out;
}

std::vector<BondInterface> interfaces_for_addrs(const std::vector<IpAddress>& addrs) {
  return interfaces_for_addrs_from(addrs, nat::enumerate_interfaces(), addrs.empty() ? nat::local_addresses()
                                                                                      : std::vector<IpAddress>{});
}

std::string advertised_addresses_from(std::optional<std::string> env, const std::vector<IpAddress>& local,
                                      std::uint16_t port) {
  std::vector<std::string> parts;
  if (env) {
    std::string_view rest = *env;
    for (;;) {
      auto comma = rest.find(',');
      auto piece = trim(rest.substr(0, comma));
      if (!piece.empty()) {
        boost::system::error_code ec;
        auto a = asio::ip::make_address(std::string(piece), ec);
        parts.push_back(ec ? fmt::format("{}:{}", piece, port) : sock_text(a, port));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (parts.empty()) {
    for (const auto& a : local) parts.push_back(sock_text(a, port));
  }
  return fmt::format("{}", fmt::join(parts, ","));
}

std::string advertised_addresses(std::uint16_t port) {
  return advertised_addresses_from(runtime::knob_trimmed(runtime::Knob::advertise_ip), nat::local_addresses(), port);
}

std::string relay_tcp_addr(std::string_view signal_url) {
  if (auto v = runtime::knob_trimmed(runtime::Knob::relay_tcp)) {
    auto t = trim(*v);
    if (!t.empty()) return std::string(t);
  }
  std::string_view rest = signal_url;
  if (auto p = rest.find("://"); p != std::string_view::npos) rest.remove_prefix(p + 3);
  rest = rest.substr(0, rest.find('/'));
  if (auto c = rest.rfind(':'); c != std::string_view::npos) rest = rest.substr(0, c);
  return fmt::format("{}:{}", rest, 8443);
}

runtime::Task<Result<asio::ip::tcp::endpoint>> resolve_peer_address(std::string host_port) {
  auto c = host_port.rfind(':');
  std::string host = c == std::string::npos ? host_port : host_port.substr(0, c);
  std::string port = c == std::string::npos ? std::string() : host_port.substr(c + 1);
  // The brackets only separate the address from the port in text; the resolver expects the bare
  // address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  auto results = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("https: cannot resolve {}: {}", host_port, ec.message());
  if (results.empty()) co_return fail("https: no address for {}", host_port);
  // Only the first result is used, so a name with several addresses gives a single endpoint.
  co_return results.begin()->endpoint();
}

}  // namespace kavri::agent
