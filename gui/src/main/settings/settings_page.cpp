// The settings overlay, the section dispatch and the General, Profile, Branding, Update and
// Help sections.
#include "main/settings/settings_page.hpp"

#include "main/account/account_views.hpp"

#include <imgui.h>

#include <string>

#include <kavri/signal/service_hosts.hpp>

#include "i18n/i18n.hpp"
#include "main/settings/option_controls.hpp"
#include "main/settings/settings_apply.hpp"
#include "main/settings/settings_snapshot.hpp"
#include "main/settings/setting_widgets.hpp"
#include "main/settings/settings_rules.hpp"
#include "main/shell/app.hpp"
#include "main/shell/common_widgets.hpp"
#include "main/shell/framed_box.hpp"
#include "main/shell/widgets.hpp"
#include "update/update_rows.hpp"

namespace kavri::gui {

namespace {

constexpr const char* kAppVersion = "0.28.1";

// Takes a translation key, not finished text.
void section_heading(const char* key) {
  heading(tr(key));
  vspace(6);
}

void general_section(App& app) {
  SettingsState& s = app.settings;
  section_heading("settings.sec_general");
  label(tr("settings.theme"));
  theme_options(s.theme);
  vspace(10);
  label(tr("settings.language"));
  // Set from inside the combo's callback and acted on after the combo is done. It stays false in a
  // frame where the callback does not run or picks nothing, so the language is resolved again only
  // on a change.
  bool changed = false;
  setting_combo("language", language_closed_text(s.language), 280, [&] { changed = language_options(s.language); });
  if (changed) resolve_ui_language(s.language);
  vspace(12);
  units_grid();
  vspace(12);
  label(tr("settings.startup"));
  setting_checkbox(tr("settings.resume_on_start"), s.resume_on_start, "resume_on_start");
  secondary_line(tr("settings.resume_on_start_note"));
  setting_checkbox(tr("start.show_startup_page"), s.show_start_page, "show_start_page");
}

// Returns a copy made under the sign-in mutex, so the lock is released before the caller draws
// anything. No value means there is no account line to show.
std::optional<std::string> account_line(App& app) {
  std::lock_guard lk(app.shared.sign_in->m);
  return app.shared.sign_in->value.account_line;
}

// The account and profile section (main/account).
void profile_section(App& app) { account_profile_section(app); }

void branding_section(App& app) {
  section_heading("settings.sec_branding");
  label(tr("brand.intro"));
  vspace(10);
  // The sign-in notice appears only without an account line; otherwise the section ends after the
  // intro.
  if (!account_line(app)) {
    BoxStyle box;
    box.margin = 10;
    box.fill = ImGui::GetColorU32(ImGuiCol_FrameBg);
    box.stroke = ImGui::GetColorU32(ImGuiCol_Border);
    box.shadow = false;
    framed_box(box, [] { label(tr("brand.signin")); });
  }
}

void update_section(App& app, bool busy) {
  section_heading("settings.sec_update");
  setting_checkbox(tr("settings.auto_update"), app.settings.auto_update, "auto_update");
  vspace(4);
  update_section_rows(app, busy);  // update/update_rows.cpp
}

void help_section(const App& app) {
  section_heading("settings.sec_help");
  // The link is drawn on every frame, but the browser opens only in a frame where hyperlink_text()
  // returns true.
  if (hyperlink_text(tr("settings.help_site"), app.settings.dark_mode)) open_in_browser(signal::kProductSiteUrl);
  vspace(4);
  label(tr("settings.help_body"));
  vspace(18);
  ImGui::Separator();
  vspace(18);
  section_heading("settings.about");
  label(tr_fill("settings.about_version", "", {{"version", kAppVersion}}));
  label(tr("app.tagline"));
  vspace(4);
  secondary_line(tr("settings.about_stack"));
}

}  // namespace

void settings_page(App& app, bool busy) {
  // The stored section is a plain number, which section_to_draw() turns into the enum value to
  // draw. The switch has no default, so a new section needs its own case here or its page stays
  // blank.
  switch (section_to_draw(app.settings_page.section)) {
    case SettingsSection::General: general_section(app); break;
    case SettingsSection::Profile: profile_section(app); break;
    case SettingsSection::Branding: branding_section(app); break;
    case SettingsSection::Connection: connection_settings(app, busy); break;
    case SettingsSection::Security: security_settings(app); break;
    case SettingsSection::Update: update_section(app, busy); break;
    case SettingsSection::Help: help_section(app); break;
  }
}

// Uses the same snapshot function as save_gui_settings(), so a difference seen here is also one
// that the save compares against its last snapshot.
std::string settings_fingerprint(const SettingsState& state) {
  return settings_snapshot(state, read_process_switches());
}

void settings_overlay(App& app, bool busy) {
  // The list is drawn first and may change the section, so the body beside it shows the new choice
  // in the same frame. ImGui requires EndChild() after every BeginChild(), whatever that returned,
  // which is why the result is not tested.
  ImGui::BeginChild("##settings_nav", ImVec2(kSettingsListWidth, 0), false, 0);
  settings_section_list(app.settings_page.section);
  ImGui::EndChild();
  ImGui::SameLine(0, 16);
  // A size of 0 on both axes makes the body fill the space left beside the list.
  ImGui::BeginChild("##settings_body", ImVec2(0, 0), false, 0);
  settings_page(app, busy);
  ImGui::EndChild();
}

}  // namespace kavri::gui
