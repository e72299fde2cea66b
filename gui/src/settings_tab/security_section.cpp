// The Security section: the security level, the enforce-verification switch, the usage and
// diagnostics sharing switches, local diagnostics with their summary and the clear button.
#include <imgui.h>

#include <chrono>

#include <kavri/agent/diagnostics.hpp>
#include <kavri/agent/sas_gate.hpp>
#include <kavri/agent/usage.hpp>

#include <kavri/runtime/unix_time.hpp>

#include "i18n/i18n.hpp"
#include "sas/security_level.hpp"
#include "settings_tab/diagnostics_summary.hpp"
#include "kit/setting_widgets.hpp"
#include "settings_tab/settings_page.hpp"
#include "settings_tab/settings_rules.hpp"
#include "settings/settings_state.hpp"
#include "kit/widgets.hpp"

namespace kavri::gui {

namespace {

// Radio buttons for the three levels of the level list; viewing the section stores the level
// shown.
void level_list(SettingsState& s) {
  label(tr("security.level"));
  vspace(4);
  agent::SecurityLevel chosen = s.security_profile.value_or(s.active_security_level);
  for (const auto& o : security_level_options()) {
    agent::SecurityLevel level = security_level_of(o.level);
    if (setting_radio(o.label, chosen == level, "level" + std::to_string(o.level))) chosen = level;
    secondary_line(o.hint);
    vspace(6);
  }
  if (!s.security_profile || *s.security_profile != chosen) {
    s.security_profile = chosen;
    s.active_security_level = chosen;
    agent::set_security_level(static_cast<std::uint8_t>(chosen));
  }
}

// The summary held; when it is due, the folder is scanned (and its records opened) off the GUI
// thread and the new summary is taken at a later frame. Until the first scan ends, the rows
// still in memory.
DiagnosticsSummary refresh_summary(SettingsPageState& page, OffThread& work) {
  auto now = std::chrono::steady_clock::now();
  const std::uint64_t pending = pending_diagnostic_rows();
  if (diagnostics_summary_due(page.diagnostics, now) && !page.diagnostics_scanning) {
    page.diagnostics_scanning = true;
    work.run(
        [pending, now] {
          auto dir = ensure_diagnostics_dir();
          return compute_diagnostics_summary(dir, pending, dir.has_value(), now);
        },
        [&page, generation = page.diagnostics_generation](DiagnosticsSummary summary) {
          page.diagnostics_scanning = false;
          if (generation == page.diagnostics_generation) page.diagnostics = std::move(summary);
        });
  }
  if (page.diagnostics) return *page.diagnostics;
  DiagnosticsSummary in_memory;
  in_memory.computed_at = now;
  in_memory.pending_rows = pending;
  in_memory.directory_available = true;
  return in_memory;
}

}  // namespace

SecurityIntent security_settings(SecuritySectionContext& c) {
  SecurityIntent intent;
  SettingsState& s = c.settings;
  heading(tr("settings.sec_security"));
  vspace(6);
  level_list(s);
  secondary_line(tr("security.sas_always"));
  vspace(12);

  const DiagnosticsSummary summary = refresh_summary(c.page, c.work);
  auto controls = [&] {
    return security_controls(s.active_security_level, agent::enforce_verification(), s.share_usage,
                             summary.total_rows());
  };
  SecurityControls sc = controls();
  ImGui::BeginDisabled(!sc.enforce.enabled);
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
  if (button(tr("settings.diagnostics_clear"), "diag_clear", sc.clear_enabled)) intent.clear_diagnostics = true;
  return intent;
}

}  // namespace kavri::gui
