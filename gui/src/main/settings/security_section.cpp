// The Security section: the security level, the enforce-verification switch, the usage and
// diagnostics sharing switches, local diagnostics with their summary and the clear button.
#include <imgui.h>

#include <chrono>

#include <kavri/agent/diagnostics.hpp>
#include <kavri/agent/sas_gate.hpp>
#include <kavri/agent/usage.hpp>

#include <kavri/runtime/unix_time.hpp>

#include "i18n/i18n.hpp"
#include "main/sas/security_level.hpp"
#include "main/settings/diagnostics_summary.hpp"
#include "main/settings/setting_widgets.hpp"
#include "main/settings/settings_page.hpp"
#include "main/settings/settings_rules.hpp"
#include "main/shell/app.hpp"
#include "main/shell/widgets.hpp"

namespace kavri::gui {

namespace {

// Radio buttons for the three levels of the level list; viewing the section stores the level
// shown.
void level_list(SettingsState& s) {
  label(tr("security.level"));
  vspace(4);
  // With no stored level, the level in force is the one shown as selected.
  agent::SecurityLevel chosen = s.security_profile.value_or(s.active_security_level);
  for (const auto& o : security_level_options()) {
    agent::SecurityLevel level = security_level_of(o.level);
    // A click changes chosen in the middle of the loop, so the rows after it already compare with
    // the new level, while the rows before it keep what they drew until the next frame.
    if (setting_radio(o.label, chosen == level, "level" + std::to_string(o.level))) chosen = level;
    secondary_line(o.hint);
    vspace(6);
  }
  // True after a click, and also on the first view with nothing stored, when the level in force is
  // stored as it is. The state's two copies and the agent's process-wide level are set together so
  // that they agree.
  if (!s.security_profile || *s.security_profile != chosen) {
    s.security_profile = chosen;
    s.active_security_level = chosen;
    agent::set_security_level(static_cast<std::uint8_t>(chosen));
  }
}

// The summary held, recomputed when it is due.
const DiagnosticsSummary& refresh_summary(App& app) {
  // The steady clock keeps the due check independent of changes to the system time.
  auto now = std::chrono::steady_clock::now();
  auto& held = app.settings_page.diagnostics;
  if (diagnostics_summary_due(held, now)) {
    std::uint64_t pending = pending_diagnostic_rows();
    auto dir = ensure_diagnostics_dir();
    held = compute_diagnostics_summary(dir, pending, dir.has_value(), now);
  }
  // The dereference relies on diagnostics_summary_due() answering true while nothing is held.
  return *held;
}

}  // namespace

void security_settings(App& app) {
  SettingsState& s = app.settings;
  heading(tr("settings.sec_security"));
  vspace(6);
  // Drawn before the controls are computed, since they depend on the active level that a click
  // here may change.
  level_list(s);
  secondary_line(tr("security.sas_always"));
  vspace(12);

  const DiagnosticsSummary& summary = refresh_summary(app);
  // Captures by reference, so each call works from the values as they stand at that moment.
  auto controls = [&] {
    return security_controls(s.active_security_level, agent::enforce_verification(), s.share_usage,
                             summary.total_rows());
  };
  SecurityControls sc = controls();
  ImGui::BeginDisabled(!sc.enforce.enabled);
  // The checkbox toggles this local copy; the flag itself belongs to the agent and changes only
  // through set_enforce_verification().
  bool checked = sc.enforce.checked;
  if (setting_checkbox(tr("settings.enforce_verification"), checked, "enforce") && sc.enforce.enabled) {
    agent::set_enforce_verification(checked);
  }
  hover_text(tr("settings.enforce_verification_hint"));
  ImGui::EndDisabled();
  vspace(4);
  secondary_line(tr(sc.enforce.note_key));
  vspace(12);

  label(tr("settings.privacy"));
  if (setting_checkbox(tr("settings.share_usage"), s.share_usage, "share_usage")) {
    agent::set_share_usage(s.share_usage);
    // Computed again so that the diagnostics switch below is enabled or greyed in this same frame
    // according to the new usage choice.
    sc = controls();
  }
  hover_text(tr("settings.share_usage_hint"));
  ImGui::BeginDisabled(!sc.share_diagnostics_enabled);
  if (setting_checkbox(tr("settings.share_diagnostics"), s.share_diagnostics, "share_diagnostics"))
    agent::set_share_diagnostics(s.share_diagnostics);
  ImGui::EndDisabled();
  vspace(4);
  secondary_line(tr("settings.share_diagnostics_hint"));

  vspace(6);
  if (setting_checkbox(tr("settings.diagnostics"), s.diagnostics_enabled, "diagnostics"))
    agent::diag::set_diagnostics_enabled(s.diagnostics_enabled);
  hover_text(tr("settings.diagnostics_hint"));
  vspace(2);
  secondary_line(diagnostics_summary_text(summary, runtime::unix_seconds()));
  vspace(4);
  // Only raises the flag of the confirmation window; nothing is cleared here.
  if (button(tr("settings.diagnostics_clear"), "diag_clear", sc.clear_enabled)) app.nav.modals.diagnostics_clear = true;
}

}  // namespace kavri::gui
