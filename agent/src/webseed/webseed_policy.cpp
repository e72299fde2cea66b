// Which addresses a web seed may use, the URL checks of a seed, and the pull-time knob.
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <cctype>
#include <limits>

#include <curl/curl.h>
#include <fmt/format.h>

#include "kavri/agent/webseed.hpp"
#include "kavri/runtime/knobs.hpp"

namespace kavri::agent {

namespace {

bool disallowed_v4(const boost::asio::ip::address_v4& a) {
  const std::uint32_t v = a.to_uint();
  if (v == 0xFFFFFFFFu) return true;                  // broadcast
  if ((v >> 24) == 0) return true;                    // 0.0.0.0/8, "this network"
  if ((v >> 24) == 127) return true;                  // loopback
  if ((v >> 16) == 0xA9FE) return true;               // 169.254.0.0/16
  if ((v >> 28) == 0xE) return true;                  // 224.0.0.0/4
  if ((v & 0xFFC00000u) == 0x64400000u) return true;  // 100.64.0.0/10
  return false;
}

// The IPv4 address carried in the last four bytes of an IPv6 address.
boost::asio::ip::address_v4 low_v4(const boost::asio::ip::address_v6::bytes_type& b) {
  return boost::asio::ip::address_v4(boost::asio::ip::address_v4::bytes_type{b[12], b[13], b[14], b[15]});
}

bool disallowed_v6(const boost::asio::ip::address_v6& a) {
  const auto b = a.to_bytes();
  if (a.is_v4_mapped()) return disallowed_v4(low_v4(b));
  if (a.is_unspecified() || a.is_loopback()) return true;
  if (b[0] == 0xFF) return true;                         // ff00::/8
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  // IPv4-compatible (::a.b.c.d) and the NAT64 prefix 64:ff9b::/96 reach an IPv4 address.
  const bool first12_zero = std::all_of(b.begin(), b.begin() + 12, [](std::uint8_t x) { return x == 0; });
  if (first12_zero) return disallowed_v4(low_v4(b));
  static constexpr std::uint8_t kNat64[12] = {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::equal(b.begin(), b.begin() + 12, kNat64)) return disallowed_v4(low_v4(b));
  return false;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  std::optional<std::string> part(CURLUPart p, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, p, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

}  // namespace

bool is_disallowed_address(const IpAddress& a) {
  return a.is_v4() ? disallowed_v4(a.to_v4()) : disallowed_v6(a.to_v6());
}

bool all_addresses_allowed(std::span<const IpAddress> addrs) {
  return std::none_of(addrs.begin(), addrs.end(), [](const IpAddress& a) { return is_disallowed_address(a); });
}

bool webseed_allow_local() {
  const auto v = runtime::knob(runtime::Knob::webseed_allow_local);
  if (!v) return false;
  return *v == "1" || lower(*v) == "true";
}

Result<SeedUrl> parse_seed_url(std::string_view url) {
  UrlHandle u;
  if (!u.h) return fail("web-seed: unparseable url");
  const std::string text(url);
  // Only an absolute URL with a scheme of its own: no guessing of "http://".
  if (curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return fail("web-seed: unparseable url");
  SeedUrl s;
  s.scheme = lower(u.part(CURLUPART_SCHEME).value_or(""));
  if (s.scheme != "http" && s.scheme != "https") return fail("web-seed: scheme not allowed");
  auto host = u.part(CURLUPART_HOST);
  if (!host || host->empty()) return fail("web-seed: url has no host");
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    s.ipv6_literal = true;
    *host = host->substr(1, host->size() - 2);
    // A zone id ("%eth0") names a link of this machine: not for a seed.
    if (host->find('%') != std::string::npos) return fail("web-seed: unparseable url");
  }
  s.host = std::move(*host);
  auto port = u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!port) return fail("web-seed: unparseable url");
  unsigned long p = 0;
  try {
    p = std::stoul(*port);
  } catch (...) {
    return fail("web-seed: unparseable url");
  }
  if (p == 0 || p > 65535) return fail("web-seed: unparseable url");
  s.port = static_cast<std::uint16_t>(p);
  return s;
}

Result<std::vector<IpAddress>> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return fail("{}", ::gai_strerror(rc));
  std::vector<IpAddress> out;
  for (auto* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sa->sin_addr, 4);
      out.emplace_back(boost::asio::ip::address_v4(b));
    } else if (p->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      out.emplace_back(boost::asio::ip::address_v6(b));
    }
  }
  ::freeaddrinfo(res);
  return out;
}

bool webseed_url_acceptable(const std::string& url, const SeedResolver& resolve) {
  if (webseed_allow_local()) return true;
  auto s = parse_seed_url(url);
  if (!s) return false;
  auto addrs = resolve(s->host, s->port);
  if (!addrs || addrs->empty()) return false;
  return all_addresses_allowed(*addrs);
}

Result<ResolvedSeed> resolve_webseed(const std::string& url, const SeedResolver& resolve) {
  auto s = parse_seed_url(url);
  if (!s) return std::unexpected(s.error());
  auto addrs = resolve(s->host, s->port);
  if (!addrs) return fail("web-seed: cannot resolve {}: {}", s->host, addrs.error().message);
  if (addrs->empty() || !all_addresses_allowed(*addrs)) return fail("web-seed: {} resolves to a disallowed address", s->host);
  return ResolvedSeed{std::move(*s), std::move(*addrs)};
}

std::string seed_connect_to(const ResolvedSeed& seed) {
  const auto host = seed.url.ipv6_literal ? "[" + seed.url.host + "]" : seed.url.host;
  const auto& a = seed.addresses.front();
  const auto addr = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return fmt::format("{}:{}:{}:{}", host, seed.url.port, addr, seed.url.port);
}

std::string seed_origin_key(std::string_view url) {
  auto s = parse_seed_url(url);
  if (!s) return std::string(url);
  return fmt::format("{}://{}:{}", s->scheme, s->ipv6_literal ? "[" + s->host + "]" : s->host, s->port);
}

PullSecs webseed_pull_secs() {
  const auto raw = runtime::knob(runtime::Knob::webseed_pull_secs);
  if (!raw) return {};
  std::string_view s = *raw;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return {};
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return {};
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return {};
    v = v * 10 + d;
  }
  return PullSecs{false, v};
}

std::optional<std::chrono::milliseconds> webseed_pull_limit(PullSecs s, std::uint64_t chunks) {
  using std::chrono::milliseconds;
  if (s.is_default) {
    const std::uint64_t ms = chunks > (300'000 / 250) ? 300'000 : chunks * 250;
    return milliseconds(static_cast<std::int64_t>(std::clamp<std::uint64_t>(ms, 30'000, 300'000)));
  }
  if (s.secs == 0) return std::nullopt;
  // Far beyond any transfer: no overflow of the clock below.
  const std::uint64_t secs = std::min<std::uint64_t>(s.secs, 100ull * 365 * 24 * 3600);
  return milliseconds(static_cast<std::int64_t>(secs) * 1000);
}

}  // namespace kavri::agent
