// The three security levels with their texts, for the settings page's Security section and
// for the chooser that the first start (and every account that has not chosen yet) must
// answer before anything else.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <kavri/agent/sas_gate.hpp>

namespace kavri::gui {

struct SecurityLevelOption {
  std::string label;  // translated
  std::int32_t level = 0;
  std::string hint;  // translated
};

// Simple, Standard, Paranoid, always in this order, translated now.
std::array<SecurityLevelOption, 3> security_level_options();

// The level of an option's value; values above 2 are Paranoid.
agent::SecurityLevel security_level_of(std::int32_t level);

// The chooser's content, 460 points wide: the introduction, a radio button per level (a
// click sets `active`), the note that the code is always shown, and Continue, which sets
// `continue_clicked`.
void security_chooser_body(agent::SecurityLevel& active, bool& continue_clicked);

}  // namespace kavri::gui
