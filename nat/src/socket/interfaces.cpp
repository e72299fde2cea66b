// Network interfaces: see kavri/nat/interfaces.hpp.
#include "kavri/nat/interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace kavri::nat {

namespace ip = boost::asio::ip;

std::vector<IfEntry> enumerate_interfaces() {
  std::vector<IfEntry> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    IpAddress addr;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      addr = ip::address_v4(b);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      if (b[0] == 0xfe && b[1] == 0x80) continue;
      addr = ip::address_v6(b);
    } else {
      continue;
    }
    unsigned idx = ::if_nametoindex(it->ifa_name);
    out.push_back(IfEntry{it->ifa_name, idx == 0 ? std::nullopt : std::optional<std::uint32_t>(idx), addr});
  }
  ::freeifaddrs(list);
  return out;
}

bool is_virtual_interface(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::string_view kPatterns[] = {"docker", "br-",       "veth",    "virbr", "vmnet",
                                                   "vboxnet", "vethernet", "hyper-v", "wsl"};
  for (auto p : kPatterns)
    if (lower.find(p) != std::string::npos) return true;
  return false;
}

namespace {

bool listed_usable(const IpAddress& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return !(b[0] == 127 || (b[0] == 169 && b[1] == 254));
  }
  auto b = a.to_v6().to_bytes();
  if (a.to_v6().is_loopback()) return false;
  return !(b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

bool dialable(const IpAddress& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    if (a.to_v4().to_uint() == 0 || b[0] == 127 || (b[0] == 169 && b[1] == 254)) return false;
    return true;
  }
  auto v6 = a.to_v6();
  auto b = v6.to_bytes();
  if (v6.is_unspecified() || v6.is_loopback()) return false;
  return !(b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

int address_class(const IpAddress& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    if (b[0] == 192 && b[1] == 168) return 0;
    if (b[0] == 10) return 1;
    if (b[0] == 172 && (b[1] & 0xf0) == 16) return 2;
    return 4;
  }
  auto b = a.to_v6().to_bytes();
  if (b[0] >= 0x20 && b[0] <= 0x3f) return 3;
  return 5;
}

// IPv4 before IPv6; within a family by the address bytes.
bool natural_less(const IpAddress& x, const IpAddress& y) {
  if (x.is_v4() != y.is_v4()) return x.is_v4();
  if (x.is_v4()) return x.to_v4().to_uint() < y.to_v4().to_uint();
  return x.to_v6().to_bytes() < y.to_v6().to_bytes();
}

}  // namespace

std::vector<NetInterface> interfaces_from(const std::vector<IfEntry>& entries) {
  std::vector<NetInterface> out;
  out.reserve(entries.size());
  for (const auto& e : entries)
    out.push_back(NetInterface{e.name, e.index, e.addr, listed_usable(e.addr), is_virtual_interface(e.name)});
  std::stable_sort(out.begin(), out.end(), [](const NetInterface& a, const NetInterface& b) {
    return std::pair(!a.usable, a.is_virtual) < std::pair(!b.usable, b.is_virtual);
  });
  return out;
}

std::vector<IpAddress> local_addresses_from(const std::vector<IfEntry>& entries) {
  std::vector<IpAddress> out;
  for (const auto& e : entries)
    if (!is_virtual_interface(e.name) && dialable(e.addr)) out.push_back(e.addr);
  if (out.empty())
    for (const auto& e : entries)
      if (dialable(e.addr)) out.push_back(e.addr);
  std::sort(out.begin(), out.end(), natural_less);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  std::stable_sort(out.begin(), out.end(),
                   [](const IpAddress& a, const IpAddress& b) { return address_class(a) < address_class(b); });
  if (out.size() > kMaxLocalAddresses) out.resize(kMaxLocalAddresses);
  return out;
}

std::vector<NetInterface> list_interfaces() { return interfaces_from(enumerate_interfaces()); }
std::vector<IpAddress> local_addresses() { return local_addresses_from(enumerate_interfaces()); }

}  // namespace kavri::nat
