/*
 * Draws one shared list of bondable addresses for two features, each under its own ImGui ID scope:
 * the rows are identified only by their index, so two lists in one window would otherwise collide.
 */
#include "settings_tab/interface_pickers.hpp"

#include <imgui.h>

#include "settings_tab/option_controls.hpp"

namespace kavri::gui {

namespace {
void picker(const char* scope, const std::vector<nat::NetInterface>& interfaces, std::vector<std::string>& selection) {
  ImGui::PushID(scope);
  bondable_interface_list(selection, interfaces);
  ImGui::PopID();
}
}  // namespace

void speedtest_iface_picker(const std::vector<nat::NetInterface>& interfaces, std::vector<std::string>& selection) {
  picker("st-ifaces", interfaces, selection);
}

void storage_iface_picker(const std::vector<nat::NetInterface>& interfaces, std::vector<std::string>& selection) {
  picker("s3-mc-ifaces", interfaces, selection);
}

}  // namespace kavri::gui
