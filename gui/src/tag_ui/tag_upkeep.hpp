// The tag service upkeep of every frame: the tag state follows the signed-in account and the
// service address, the tag profile is fetched until it has arrived (again 15 s after a failed
// try, never two at a time), the live inbox task runs while receiving by tag is wanted, and
// the results posted by the tag tasks are applied. The inbox task reconnects by itself with
// its own back-off; the upkeep starts it once and replaces it only when it has ended, and
// then no sooner than kInboxRestartPause after the previous start.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "tag_ui/tag_results.hpp"
#include "tag_ui/tag_state.hpp"

namespace kavri::gui {

inline constexpr std::chrono::seconds kTagProfileRetry{15};
inline constexpr std::chrono::seconds kInboxRestartPause{30};

struct TagUpkeepInputs {
  std::optional<std::string> account_id;  // of the sign-in state
  std::string api_base;                   // the signalling URL the service is reached through
  TagClock::time_point now;
};

struct TagUpkeepHooks {
  TagResultHooks results;
  // Clears the process-wide identity seed (a new account).
  std::function<void()> clear_identity_seed;
  // Starts the tag profile fetch for the state's current generation (handle dropped).
  std::function<void(TagPageState&)> spawn_profile;
  // Starts the live inbox task for the state's current generation.
  std::function<InboxTaskHandle(TagPageState&)> spawn_inbox;
};

struct TagUpkeepOutcome {
  // A frame is needed again after this long (a profile retry or an inbox restart is due).
  std::optional<TagClock::duration> repaint_after;
};

// One frame's upkeep; `tag_enabled` is the setting, which follows the server after every
// profile result.
TagUpkeepOutcome tag_upkeep(TagPageState& s, const TagUpkeepInputs& in, bool& tag_enabled,
                            const TagUpkeepHooks& hooks);

}  // namespace kavri::gui
