// The settings overlay, the section dispatch and the Profile, Branding, Update and Help
// sections (General: general_section.cpp, Connection and Security: their own files).
#include "settings_tab/settings_page.hpp"
#include "shell/notices.hpp"

#include "account/account_tasks.hpp"
#include "account/account_views.hpp"

#include <imgui.h>

#include <string>

#include <kavri/signal/service_hosts.hpp>

#include "i18n/i18n.hpp"
#include "settings_tab/branding_section.hpp"
#include "settings_tab/general_section.hpp"
#include "settings_tab/option_controls.hpp"
#include "settings/settings_apply.hpp"
#include "settings/settings_snapshot.hpp"
#include "kit/setting_widgets.hpp"
#include "settings_tab/settings_rules.hpp"
#include "shell/app.hpp"
#include "kit/common_widgets.hpp"
#include "kit/framed_box.hpp"
#include "kit/widgets.hpp"
#include "update/update_rows.hpp"

namespace kavri::gui {

namespace {

constexpr const char* kAppVersion = "0.28.1";

void section_heading(const char* key) {
  heading(tr(key));
  vspace(6);
}

// The account and profile section (account/).
void update_section(SettingsHost& h, bool busy) {
  section_heading("settings.sec_update");
  setting_checkbox(tr("settings.auto_update"), h.settings.auto_update, "auto_update");
  vspace(4);
  // Drawing and applying share this one view, so the intent is carried out against the same state
  // the user saw when clicking. Taking a second view for the apply step could pair a click with a
  // state that was not on screen.
  const UpdateView view = update_view(h.update);
  const UpdateIntent intent = update_section_rows(view, busy, h.settings.dark_mode);  // update/update_rows.cpp
  apply_update_intent(h.work.runtime, h.update, view, intent);
}

// The lock covers just this read and the caller gets a plain bool, so the Branding section is
// drawn without holding the sign-in mutex.
bool signed_in(Guarded<SignInState>& sign_in) {
  std::lock_guard lk(sign_in.m);
  return sign_in.value.account_line.has_value();
}

void branding_settings(SettingsHost& h) {
  const BrandingView view{h.branding, signed_in(*h.sign_in), h.settings.dark_mode};
  const BrandingIntent intent = branding_section(view);  // branding_section.cpp
  if (intent.sign_in) h.account.start_sign_in();
  // The context is built after drawing and holds what the actions need: the runtime, the
  // off-thread work, the signal settings and the repaint hook. Sign-in is not part of it and is
  // started above through the account host.
  BrandingContext c{h.branding, h.work.runtime, h.work.work, h.settings.signal, h.work.repaint};
  apply_branding_intent(c, intent);
}

void help_section(bool dark_mode) {
  section_heading("settings.sec_help");
  if (hyperlink(tr("settings.help_site"), dark_mode)) open_in_browser(signal::kProductSiteUrl);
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

void SettingsHost::section_page(bool busy) {
  // section_to_draw turns an out-of-range byte into General, so the switch has a case for each
  // value it can get and needs no default. A new section needs its enumerator, its key, a higher
  // count and a case here.
  switch (section_to_draw(page.section)) {
    case SettingsSection::General: general_section(settings); break;
    case SettingsSection::Profile: account_profile_section(account); break;  // account/
    case SettingsSection::Branding: branding_settings(*this); break;
    case SettingsSection::Connection: {
      const ConnectionView view{settings, interfaces, busy};
      apply_connection_intent(connection_settings(view));
      break;
    }
    case SettingsSection::Security: {
      SecuritySectionContext c{settings, page, work.work};
      // The flag is set here and not cleared when the button is idle, because the window stays
      // open over many frames; diagnostics_clear_step clears it on an answer.
      if (security_settings(c).clear_diagnostics) modals.diagnostics_clear = true;
      break;
    }
    case SettingsSection::Update: update_section(*this, busy); break;
    case SettingsSection::Help: help_section(settings.dark_mode); break;
  }
}

std::string settings_fingerprint(const SettingsState& state) {
  return settings_snapshot(state, read_process_switches());
}

void SettingsHost::overlay(bool busy) {
  // ImGui needs EndChild after each BeginChild whatever it returned, so the results are ignored. A
  // height of 0 takes the space left.
  ImGui::BeginChild("##settings_nav", ImVec2(kSettingsListWidth, 0), false, 0);
  settings_section_list(page.section);
  ImGui::EndChild();
  ImGui::SameLine(0, 16);
  ImGui::BeginChild("##settings_body", ImVec2(0, 0), false, 0);
  if (page.save_error) {
    // The failed save, where the change was made; dismissed like any notice.
    std::vector<std::string> told{*page.save_error};
    notices_panel(told);
    if (told.empty()) page.save_error.reset();
  }
  section_page(busy);
  ImGui::EndChild();
}

PageSlot SettingsHost::page_slot() {
  // The callback captures this host by pointer, so the slot must not be used after the host is
  // gone. It returns an empty intent since the sections apply their own changes.
  return {NavTarget::Settings, "settings.title", PageHead::Title, [this](PageContext& c) {
            overlay(c.session_busy);
            return PageIntent{};
          }};
}

}  // namespace kavri::gui
