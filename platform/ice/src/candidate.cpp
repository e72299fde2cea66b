// Candidate priorities, foundations and the candidate line exchanged through signalling.
#include "kavri/ice/ice.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include <kavri/runtime/text.hpp>

namespace kavri::ice {
namespace {

bool is_ice_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Decimal digits only (no sign), at most max_digits, value at most max.
Result<std::uint64_t> parse_decimal(std::string_view s, std::size_t max_digits, std::uint64_t max, const char* what) {
  if (s.empty() || s.size() > max_digits || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fail("invalid candidate {} \"{}\"", what, s);
  std::uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  if (v > max) return fail("candidate {} {} out of range", what, s);
  return v;
}

Result<std::uint16_t> parse_port(std::string_view s, const char* what) {
  auto v = parse_decimal(s, 5, 65535, what);
  if (!v) return fail(v.error());
  return static_cast<std::uint16_t>(*v);
}

std::optional<Address> parse_ip(std::string_view s) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  return a;
}

// An mDNS host name: dot-separated labels of letters, digits and hyphens ending in ".local".
bool is_mdns_name(std::string_view s) {
  constexpr std::string_view kSuffix = ".local";
  if (s.size() <= kSuffix.size() || s.size() > 253 ||
      !runtime::equals_ignoring_ascii_case(s.substr(s.size() - kSuffix.size()), kSuffix))
    return false;
  std::size_t label = 0;
  for (char c : s) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return label > 0;
}

Result<std::string> parse_connection_address(std::string_view s, const char* what) {
  if (parse_ip(s) || is_mdns_name(s)) return std::string(s);
  return fail("invalid candidate {} \"{}\"", what, s);
}

}  // namespace

std::string_view candidate_type_name(CandidateType type) {
  switch (type) {
    case CandidateType::Host: return "host";
    case CandidateType::ServerReflexive: return "srflx";
    case CandidateType::PeerReflexive: return "prflx";
    case CandidateType::Relay: return "relay";
  }
  return "host";
}

std::uint32_t type_preference(CandidateType type) {
  switch (type) {
    case CandidateType::Host: return kTypePreferenceHost;
    case CandidateType::ServerReflexive: return kTypePreferenceServerReflexive;
    case CandidateType::PeerReflexive: return kTypePreferencePeerReflexive;
    case CandidateType::Relay: return kTypePreferenceRelay;
  }
  return 0;
}

std::uint32_t candidate_priority(std::uint32_t type_pref, std::uint32_t local_pref, std::uint32_t component) {
  type_pref = std::min<std::uint32_t>(type_pref, 126);
  local_pref = std::min<std::uint32_t>(local_pref, 65535);
  component = std::clamp<std::uint32_t>(component, 1, 256);
  return (type_pref << 24) + (local_pref << 8) + (256 - component);
}

std::uint32_t candidate_priority(CandidateType type, std::uint32_t local_pref, std::uint32_t component) {
  return candidate_priority(type_preference(type), local_pref, component);
}

std::string compute_foundation(CandidateType type, const Address& base, const std::optional<Address>& server,
                               std::string_view transport) {
  // FNV-1a over a canonical text of the four inputs; stable across runs and hosts.
  std::string key = fmt::format("{}|{}|{}|", candidate_type_name(type), base.to_string(),
                                server ? server->to_string() : std::string());
  for (char c : transport) key.push_back(static_cast<char>(c | 0x20));
  std::uint32_t h = 2166136261u;
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  return fmt::format("{:08x}", h);
}

std::optional<Address> Candidate::ip() const { return parse_ip(address); }

Result<Candidate> parse_candidate(std::string_view text) {
  std::vector<std::string_view> f;
  std::size_t start = 0;
  while (true) {
    auto sp = text.find(' ', start);
    auto field = text.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
    if (field.empty()) return fail("invalid candidate line: empty field");
    f.push_back(field);
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  if (f.size() < 8) return fail("invalid candidate line: {} fields, at least 8 needed", f.size());

  Candidate c;
  if (f[0].size() > 32 || !std::all_of(f[0].begin(), f[0].end(), is_ice_char))
    return fail("invalid candidate foundation \"{}\"", f[0]);
  c.foundation = std::string(f[0]);
  auto comp = parse_decimal(f[1], 3, 256, "component");
  if (!comp) return fail(comp.error());
  if (*comp == 0) return fail("candidate component 0 out of range");
  c.component = static_cast<std::uint16_t>(*comp);
  if (!runtime::equals_ignoring_ascii_case(f[2], "udp")) return fail("unsupported candidate transport \"{}\"", f[2]);
  auto prio = parse_decimal(f[3], 10, 0x7FFFFFFF, "priority");
  if (!prio) return fail(prio.error());
  if (*prio == 0) return fail("candidate priority 0 out of range");
  c.priority = static_cast<std::uint32_t>(*prio);
  auto addr = parse_connection_address(f[4], "address");
  if (!addr) return fail(addr.error());
  c.address = std::move(*addr);
  auto port = parse_port(f[5], "port");
  if (!port) return fail(port.error());
  if (*port == 0) return fail("candidate port 0 out of range");
  c.port = *port;
  if (f[6] != "typ") return fail("invalid candidate line: \"typ\" expected, got \"{}\"", f[6]);
  if (f[7] == "host") c.type = CandidateType::Host;
  else if (f[7] == "srflx") c.type = CandidateType::ServerReflexive;
  else if (f[7] == "prflx") c.type = CandidateType::PeerReflexive;
  else if (f[7] == "relay") c.type = CandidateType::Relay;
  else return fail("unknown candidate type \"{}\"", f[7]);

  std::size_t i = 8;
  if (i < f.size() && f[i] == "raddr") {
    if (i + 3 >= f.size() || f[i + 2] != "rport") return fail("invalid candidate line: raddr without rport");
    // Related addresses are IP literals (or 0.0.0.0 / :: when hidden), never names.
    if (!parse_ip(f[i + 1])) return fail("invalid candidate related address \"{}\"", f[i + 1]);
    auto rport = parse_port(f[i + 3], "related port");
    if (!rport) return fail(rport.error());
    c.related_address = std::string(f[i + 1]);
    c.related_port = *rport;
    i += 4;
  }
  if ((f.size() - i) % 2 != 0) return fail("invalid candidate line: extension \"{}\" without a value", f.back());
  for (; i < f.size(); i += 2) {
    if (f[i] == "raddr" || f[i] == "rport") return fail("invalid candidate line: misplaced \"{}\"", f[i]);
    c.extensions.emplace_back(std::string(f[i]), std::string(f[i + 1]));
  }
  return c;
}

std::string candidate_text(const Candidate& c) {
  std::string out = fmt::format("{} {} udp {} {} {} typ {}", c.foundation, c.component, c.priority, c.address, c.port,
                                candidate_type_name(c.type));
  if (c.related_address && c.related_port) out += fmt::format(" raddr {} rport {}", *c.related_address, *c.related_port);
  for (const auto& [name, value] : c.extensions) out += fmt::format(" {} {}", name, value);
  return out;
}

}  // namespace kavri::ice
