// Applying the tag result channel to the tag page state, once per frame on the GUI thread:
// every message of an older generation is dropped unread; the others fill the slots and
// queues that the later steps of the frame take (offers, chat, notifications, notices).
#pragma once

#include <functional>

#include "tag_ui/tag_state.hpp"

namespace kavri::gui {

// What applying a result may start besides changing the state.
struct TagResultHooks {
  // Loads the identity seed for tag use when not loaded yet (sets identity ready on success).
  std::function<void(TagPageState&)> ensure_identity;
  // Registers the identity key with the service (POST /key); posts nothing.
  std::function<void()> register_key;
};

// Applies one message; returns false when it was dropped for its generation.
bool apply_tag_result(TagPageState& s, tag::TagMsg msg, const TagResultHooks& hooks, TagClock::time_point now);

// Empties the channel without blocking, applying each message in order.
void drain_tag_results(TagPageState& s, const TagResultHooks& hooks, TagClock::time_point now);

}  // namespace kavri::gui
