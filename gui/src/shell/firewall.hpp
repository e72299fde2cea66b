// The firewall exception record and its workers. This program has no step that probes or
// changes a host firewall: the start-up check reports the firewall as off (a window test may
// have it report on, KAVRI_TEST_FIREWALL_ENABLED, to reach the views of that state), and an exception
// is only added or removed while the record says the firewall is on, so no view ever reports
// an exception that nothing added. Each worker is a short job off the GUI thread that locks the
// record once to store its result.
#pragma once

#include "offthread/off_thread.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kavri::gui {

struct FirewallRecord {
  std::optional<std::string> status;  // last outcome, translated; empty while a change runs
  std::optional<std::chrono::steady_clock::time_point> added_at;
  bool checked = false;       // the start-up check has finished
  bool enabled = false;       // the host firewall is on
  bool rule_present = false;  // the program's exception exists
  bool busy = false;          // a change is running
  bool prompt_dismissed = false;
};

struct FirewallState {
  std::mutex m;
  FirewallRecord r;
};
using SharedFirewall = std::shared_ptr<FirewallState>;

// What the workers store, as plain steps on the record.
void firewall_check_result(FirewallRecord& r, bool enabled = false);
void firewall_add_result(FirewallRecord& r, std::chrono::steady_clock::time_point now);
void firewall_remove_result(FirewallRecord& r);
// A change may start only while the firewall is on and no change runs.
bool firewall_can_add(const FirewallRecord& r);
bool firewall_can_remove(const FirewallRecord& r);

// Starts the check worker (at start-up); `enabled` is the result it stores (false but in tests).
void start_firewall_check(OffThread& work, const SharedFirewall& fw, bool enabled = false);
// Marks the record busy and starts the add (or remove) worker; false, and nothing changed,
// when the firewall is off or a change already runs.
bool add_firewall_rule(OffThread& work, const SharedFirewall& fw);
bool remove_firewall_rule(OffThread& work, const SharedFirewall& fw);

// What the router's firewall line shows this frame.
enum class FirewallLine { None, Adding, Prompt, Status };
struct FirewallLineView {
  FirewallLine kind = FirewallLine::None;
  std::string status;
  bool repaint_in_1s = false;
};
// Reads the record (clearing a status more than 5 s after its add) and says what to show.
FirewallLineView firewall_line(FirewallRecord& r, std::chrono::steady_clock::time_point now);

// The status bar's shield: shown only while checked and enabled.
enum class ShieldState { Hidden, Busy, Present, Needed };
ShieldState shield_state(const FirewallRecord& r);

}  // namespace kavri::gui
