#include "tag_ui/tag_upkeep.hpp"

#include <algorithm>

namespace kavri::gui {

namespace {

void soonest(TagUpkeepOutcome& out, TagClock::duration d) {
  if (d < TagClock::duration::zero()) d = TagClock::duration::zero();
  out.repaint_after = out.repaint_after ? std::min(*out.repaint_after, d) : d;
}

// At least `pause` whole seconds since `since`; a clock that went backwards is not yet due.
bool due(std::optional<TagClock::time_point> since, TagClock::time_point now, std::chrono::seconds pause) {
  if (!since) return true;
  if (now < *since) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *since) >= pause;
}

void stop_inbox(TagPageState& s) {
  bump_tag_generation(s);
  s.offer_cards.clear();
  s.incoming_offers.clear();
  s.unseen_offer_count = 0;
}

}  // namespace

TagUpkeepOutcome tag_upkeep(TagPageState& s, const TagUpkeepInputs& in, bool& tag_enabled,
                            const TagUpkeepHooks& hooks) {
  TagUpkeepOutcome out;
  // 1.
  s.enabled_copy = tag_enabled;
  // 2. Service address change.
  if (!s.client_base.empty() && s.client_base != in.api_base) {
    s.cached_client.reset();
    s.client_base.clear();
    reset_tag_state(s);
  }
  // 3. Account change.
  if (s.tag_account_id != in.account_id) {
    s.tag_account_id = in.account_id;
    reset_tag_state(s);
    if (hooks.clear_identity_seed) hooks.clear_identity_seed();
  }
  bool wanted = false;
  if (s.tag_account_id) {
    // 5. Tag profile fetch.
    if (!s.profile_loaded && !s.refresh_in_flight) {
      if (due(s.last_refresh, in.now, kTagProfileRetry)) {
        s.refresh_in_flight = true;
        s.last_refresh = in.now;
        tag_client_for(s, in.api_base);
        if (hooks.spawn_profile) hooks.spawn_profile(s);
      }
    }
    // 6.
    wanted = s.profile_loaded && s.own_tag && s.enabled_on_server && tag_enabled;
  }
  // 7. Inbox task.
  if (wanted) {
    if (!s.inbox_task) {
      if (hooks.spawn_inbox) {
        tag_client_for(s, in.api_base);
        s.inbox_task = hooks.spawn_inbox(s);
        s.inbox_task->started = in.now;
      }
    } else if (s.inbox_task->finished && s.inbox_task->finished()) {
      // The task reconnects by itself; one that has ended anyway is replaced at a slow pace.
      if (due(s.inbox_task->started, in.now, kInboxRestartPause)) {
        s.inbox_task = hooks.spawn_inbox(s);
        s.inbox_task->started = in.now;
      } else if (in.now >= s.inbox_task->started) {
        soonest(out, s.inbox_task->started + kInboxRestartPause - in.now);
      }
    }
  } else if (s.inbox_task) {
    stop_inbox(s);
  }
  // 8.
  drain_tag_results(s, hooks.results, in.now);
  // A failed fetch is retried by a frame: ask for one when it falls due.
  if (s.tag_account_id && !s.profile_loaded && !s.refresh_in_flight && s.last_refresh && in.now >= *s.last_refresh)
    soonest(out, *s.last_refresh + kTagProfileRetry - in.now);
  // 9.
  if (s.pending_enabled) {
    tag_enabled = *s.pending_enabled;
    s.pending_enabled.reset();
  }
  return out;
}

}  // namespace kavri::gui
