// The machine's network interfaces: every IP address with whether it can carry peer traffic
// and whether its interface is virtual (container bridges, hypervisor adapters), and the
// short ordered list of local addresses a peer may be told to dial.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/nat/addr.hpp"

namespace kavri::nat {

struct NetInterface {
  std::string name;
  std::optional<std::uint32_t> index;  // absent when the name lookup fails
  IpAddress addr;
  bool usable = false;
  bool is_virtual = false;
  bool operator==(const NetInterface&) const = default;
};

// One enumerated interface address, before any rule is applied.
struct IfEntry {
  std::string name;
  std::optional<std::uint32_t> index;
  IpAddress addr;
};

inline constexpr std::size_t kMaxLocalAddresses = 8;

// Enumerated afresh on every call; never fails (an enumeration failure gives an empty list).
std::vector<NetInterface> list_interfaces();
std::vector<IpAddress> local_addresses();
bool is_virtual_interface(std::string_view name);

// The system's interface addresses (IPv4 and IPv6, fe80::/16 prefix skipped), in its order.
std::vector<IfEntry> enumerate_interfaces();
// The rules of the two lists over a given enumeration.
std::vector<NetInterface> interfaces_from(const std::vector<IfEntry>& entries);
std::vector<IpAddress> local_addresses_from(const std::vector<IfEntry>& entries);

}  // namespace kavri::nat
