/*
 * Keeps a shared firewall record up to date and turns it into what the views show. Adding or
 * removing marks the record busy under its mutex, then a background job stores the outcome and
 * clears the mark; the host's own firewall is not touched. The view functions and the result steps
 * work on a plain record without locking, so a caller that shares the record must hold the mutex.
 */
#include "shell/firewall.hpp"


#include "i18n/i18n.hpp"

namespace kavri::gui {

void firewall_check_result(FirewallRecord& r, bool enabled) {
  r.checked = true;
  r.enabled = enabled;  // no host firewall is queried on this platform: off unless a test says on
  r.rule_present = false;
}

void firewall_add_result(FirewallRecord& r, std::chrono::steady_clock::time_point now) {
  r.rule_present = true;
  r.busy = false;
  r.status = tr("firewall.added");
  r.added_at = now;
}

void firewall_remove_result(FirewallRecord& r) {
  r.rule_present = false;
  r.busy = false;
  r.status = tr("firewall.removed");
}

bool firewall_can_add(const FirewallRecord& r) { return r.checked && r.enabled && !r.busy; }
bool firewall_can_remove(const FirewallRecord& r) { return r.checked && r.enabled && !r.busy; }

void start_firewall_check(OffThread& work, const SharedFirewall& fw, bool enabled) {
  work.run([fw, enabled] {
    std::lock_guard lk(fw->m);
    firewall_check_result(fw->r, enabled);
  });
}

namespace {

// Marks the record busy when `can` allows the change, then ends it off the GUI thread:
// `finish(record, now)` under the lock, `now` read before taking it.
template <class Finish>
bool start_firewall_change(OffThread& work, const SharedFirewall& fw, bool (*can)(const FirewallRecord&), Finish finish) {
  {
    std::lock_guard lk(fw->m);
    // Test and mark happen under one lock, so of two quick requests the second finds the record
    // busy and is refused.
    if (!can(fw->r)) return false;
    fw->r.busy = true;
    fw->r.status.reset();
  }
  // The lock is released by now, since the job takes the same mutex; its copy of the shared
  // pointer keeps the record alive until it ends.
  work.run([fw, finish] {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(fw->m);
    finish(fw->r, now);
  });
  return true;
}

}  // namespace

bool add_firewall_rule(OffThread& work, const SharedFirewall& fw) {
  return start_firewall_change(work, fw, firewall_can_add, firewall_add_result);
}

bool remove_firewall_rule(OffThread& work, const SharedFirewall& fw) {
  return start_firewall_change(work, fw, firewall_can_remove, [](FirewallRecord& r, std::chrono::steady_clock::time_point) {
    firewall_remove_result(r);
  });
}

FirewallLineView firewall_line(FirewallRecord& r, std::chrono::steady_clock::time_point now) {
  FirewallLineView v;
  if (r.busy) {
    v.kind = FirewallLine::Adding;
    return v;
  }
  if (r.checked && r.enabled && !r.rule_present && !r.prompt_dismissed) {
    v.kind = FirewallLine::Prompt;
    return v;
  }
  if (r.status) {
    // The limit is exclusive: an add at 10 s still shows at exactly 15 s, and the first call after
    // that clears it.
    if (r.added_at && now - *r.added_at > std::chrono::seconds(5)) {
      r.status.reset();
      r.added_at.reset();
      return v;
    }
    v.kind = FirewallLine::Status;
    v.status = *r.status;
    // The expiry above is only noticed by a later call, so the caller is told to draw again.
    v.repaint_in_1s = true;
  }
  return v;
}

ShieldState shield_state(const FirewallRecord& r) {
  // Stays hidden until the check has finished, so no missing rule is reported before the
  // firewall's state is known.
  if (!(r.checked && r.enabled)) return ShieldState::Hidden;
  if (r.busy) return ShieldState::Busy;
  if (r.rule_present) return ShieldState::Present;
  return ShieldState::Needed;
}

}  // namespace kavri::gui
