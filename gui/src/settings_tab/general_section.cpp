#include "settings_tab/general_section.hpp"

#include <string>

#include "i18n/i18n.hpp"
#include "kit/setting_widgets.hpp"
#include "kit/widgets.hpp"
#include "settings/settings_state.hpp"
#include "settings_tab/option_controls.hpp"
#include "settings_tab/settings_rules.hpp"

namespace kavri::gui {

namespace {

// The language drop-down's entries: "auto" and each language of the translation table by its
// own name; true when one was clicked (also the one already chosen).
bool language_options(std::string& language) {
  bool changed = false;
  if (setting_selectable(tr("settings.language_auto"), language == "auto", "lang_auto")) {
    language = "auto";
    changed = true;
  }
  for (const auto& row : language_table()) {
    if (setting_selectable(row.native_name, language == row.code, row.code)) {
      language = std::string(row.code);
      changed = true;
    }
  }
  return changed;
}

}  // namespace

void general_section(SettingsState& s) {
  heading(tr("settings.sec_general"));
  vspace(6);
  label(tr("settings.theme"));
  theme_options(s.theme);
  vspace(10);
  label(tr("settings.language"));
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

}  // namespace kavri::gui
