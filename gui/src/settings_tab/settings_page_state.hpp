// The settings overlay's own state the App holds: the section shown, the diagnostics summary
// and the last failed save.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "settings_tab/diagnostics_summary.hpp"

namespace kavri::gui {

// The page's state held by the App.
struct SettingsPageState {
  std::uint8_t section = 0;  // SettingsSection
  std::optional<DiagnosticsSummary> diagnostics;  // none until first computed, emptied by Clear
  // The folder scan behind the summary runs off the GUI thread; a scan started before a Clear
  // (an older generation) is not taken.
  bool diagnostics_scanning = false;
  std::uint64_t diagnostics_generation = 0;
  // The last settings save failed: said at the top of the page until a save succeeds or the
  // user dismisses it.
  std::optional<std::string> save_error;
};

}  // namespace kavri::gui
