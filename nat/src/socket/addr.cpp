// Address rules of the connectivity code: see kavri/nat/addr.hpp.
#include "kavri/nat/addr.hpp"

#include <charconv>
#include <cstdint>
#include <string>

#include "kavri/runtime/text.hpp"

namespace kavri::nat {

namespace ip = boost::asio::ip;

// Holds the address rules of the connectivity code and a parser for durations given as text. IPv6
// forms that wrap an IPv4 address are judged by the IPv4 rules, so a refused address does not pass
// by being wrapped.
SocketAddr virtual_peer_addr() { return {ip::make_address_v4("198.18.0.1"), 9}; }
SocketAddr packet_socket_local_addr() { return {ip::make_address_v4("127.0.0.1"), 0}; }

namespace {

bool usable_v4(const ip::address_v4& a) {
  auto b = a.to_bytes();
  std::uint32_t v = a.to_uint();
  if (v == 0 || v == 0xffffffffu) return false;
  if (b[0] == 169 && b[1] == 254) return false;
  // Keeps the top four bits, so first bytes 224 to 239 (multicast) are refused: 239 & 0xf0 is 224,
  // while 240 stays 240 and passes.
  if ((b[0] & 0xf0) == 224) return false;
  return true;
}

}  // namespace

bool is_usable_address(const IpAddress& addr) {
  if (addr.is_v4()) return usable_v4(addr.to_v4());
  auto b = addr.to_v6().to_bytes();
  auto embedded = [&] { return ip::address_v4(ip::address_v4::bytes_type{b[12], b[13], b[14], b[15]}); };
  // The mapped and the compatible form both start with ten zero bytes; the next two bytes tell
  // them apart.
  bool first80_zero = true;
  for (int i = 0; i < 10; ++i) first80_zero = first80_zero && b[i] == 0;
  // ::ffff:0:0/96
  if (first80_zero && b[10] == 0xff && b[11] == 0xff) return usable_v4(embedded());
  // 64:ff9b::/96
  static constexpr std::uint8_t kNat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::equal(b.begin(), b.begin() + 12, kNat64)) return usable_v4(embedded());
  // IPv4-compatible ::a.b.c.d, other than :: and ::1
  if (first80_zero && b[10] == 0 && b[11] == 0) {
    bool unspecified = true, loopback = true;
    for (int i = 12; i < 16; ++i) {
      unspecified = unspecified && b[i] == 0;
      loopback = loopback && b[i] == (i == 15 ? 1 : 0);
    }
    if (unspecified) return false;
    if (loopback) return true;
    return usable_v4(embedded());
  }
  if (b[0] == 0xff) return false;
  // Link-local, fe80::/10: the mask keeps two bits, so second bytes 0x80 to 0xbf match and 0xc0
  // does not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;
  return true;
}

// Only the mapped form is excluded; a NAT64 address still counts as native here.
bool is_native_ipv6(const IpAddress& addr) { return addr.is_v6() && !addr.to_v6().is_v4_mapped(); }

// An empty result means an explicit zero, not a missing value. "+250" gives 250 ms and "0" gives
// nullopt, while an unset, blank or non-numeric value such as "-5" gives the default.
std::optional<std::chrono::milliseconds> env_duration_ms(std::optional<std::string_view> value,
                                                         std::chrono::seconds default_value) {
  std::optional<std::chrono::milliseconds> dflt = std::chrono::duration_cast<std::chrono::milliseconds>(default_value);
  if (!value) return dflt;
  std::string_view s = runtime::trim_unicode_space(*value);
  if (s.empty() || s == "+" || s == "-") return dflt;
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return dflt;
  for (char c : s)
    if (c < '0' || c > '9') return dflt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number too big for 64 unsigned bits falls back to the default, unlike one that fits there
  // but exceeds the signed maximum, which saturates below.
  if (ec != std::errc{} || p != s.data() + s.size()) return dflt;
  if (v == 0) return std::nullopt;
  // std::chrono::milliseconds is signed 64-bit; larger values saturate at its maximum.
  if (v > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count())) return std::chrono::milliseconds::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(v));
}

}  // namespace kavri::nat
