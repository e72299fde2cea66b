// The checkbox lists of local addresses that multi-interface features may use, as a list of
// address texts owned by the caller: the speed test's (under "st-ifaces") and the storage
// page's (under "s3-mc-ifaces"). An empty selection means the default link only for the speed
// test and no link for the storage page; in both a box is ticked only for a chosen address.
#pragma once

#include <string>
#include <vector>

#include <kavri/nat/interfaces.hpp>

namespace kavri::gui {

void speedtest_iface_picker(const std::vector<nat::NetInterface>& interfaces, std::vector<std::string>& selection);
void storage_iface_picker(const std::vector<nat::NetInterface>& interfaces, std::vector<std::string>& selection);

}  // namespace kavri::gui
