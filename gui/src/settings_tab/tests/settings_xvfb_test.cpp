// The settings overlay and the settings windows in the real window under Xvfb, captured to PNG
// artefacts: each section in the light and the dark theme, the connection, firewall and
// clear-diagnostics windows. Each capture is checked to hold the theme's panel fill.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <kavri/agent/sas_gate.hpp>

#include "kavri/test_gui/session_status.hpp"
#include "kavri/test_gui/shots.hpp"
#include "kavri/test_gui/xvfb.hpp"
#include "kavri/window/capture.hpp"
#include "i18n/i18n.hpp"
#include "settings_tab/settings_rules.hpp"
#include "settings_tab/settings_windows.hpp"
#include "kit/modal.hpp"
#include "shell/app.hpp"

using namespace kavri;
using namespace kavri::gui;

namespace {

namespace fs = std::filesystem;

struct Scene {
  std::string name;
  std::function<void(App&)> set_up;
  bool bottom = false;  // the page scrolled to its end
  std::function<void()> over = {};  // drawn after the App's frame (a window body shown alone)
};

// Scrolls the settings page's own area to its top or its end.
void scroll_page(bool to_end) {
  for (ImGuiWindow* w : GImGui->Windows)
    if (std::string_view(w->Name).find("##settings_body") != std::string_view::npos) {
      w->ScrollTarget.y = to_end ? 1e6f : 0.0f;  // clamped to the end (FLT_MAX would mean no target)
      w->ScrollTargetCenterRatio.y = 0;
    }
}

// The settings overlay open at each scene's start, scrolled in its first frames, and the
// window body drawn over the App's frame.
test_gui::Scene shot(Scene s) {
  test_gui::Scene t{s.name, s.set_up};
  t.before = [bottom = s.bottom](App&, int frame) {
    if (frame >= 1 && frame < 6) scroll_page(bottom);
  };
  if (s.over)
    t.after = [over = s.over](App&, int) {
      over();
      return true;
    };
  return t;
}

std::function<void(App&)> section(SettingsSection sec, const char* theme, std::function<void(App&)> more = {}) {
  return [=](App& a) {
    test_gui::set_session_status(a, agent::SessionStatus::Idle);
    a.settings.language = "en";
    a.settings.theme = theme;
    a.settings_page.section = static_cast<std::uint8_t>(sec);
    if (more) more(a);
    resolve_ui_language(a.settings.language);
  };
}

KAVRI_TESTS_UNDER_XVFB()

}  // namespace

TEST(SettingsXvfb, SectionsAndWindowsInBothThemes) {
  test_gui::ShotProfile profile("settings_xvfb");
  test_gui::ShotRun run{.out = fs::path(KAVRI_ARTEFACTS) / "settings"};
  run.start = [](App& a) {
    test_gui::ShotRun::clear_windows(a);
    a.nav.overlays.settings = true;
  };

  auto with_ifaces = [](App& a) {
    a.settings.multiconnect = true;
    nat::NetInterface eth{"eth0", 2, boost::asio::ip::make_address("192.168.1.20"), true, false};
    nat::NetInterface wlan{"wlan0", 3, boost::asio::ip::make_address("10.0.0.7"), true, false};
    nat::NetInterface v6{"wwan0", 4, boost::asio::ip::make_address("2001:db8::7"), true, false};
    a.transfer.interfaces = {eth, wlan, v6};
    a.settings.selected_ifaces = {"10.0.0.7"};
    a.transfer.interfaces_at = std::chrono::steady_clock::now() + std::chrono::hours(1);  // no refresh
  };
  std::vector<Scene> scenes = {
      {"general_light", section(SettingsSection::General, "light")},
      {"general_dark", section(SettingsSection::General, "dark")},
      {"connection_light", section(SettingsSection::Connection, "light", with_ifaces)},
      {"connection_dark", section(SettingsSection::Connection, "dark", with_ifaces)},
      {"security_light", section(SettingsSection::Security, "light")},
      {"security_dark", section(SettingsSection::Security, "dark")},
      {"connection_end_light", section(SettingsSection::Connection, "light", with_ifaces), true},
      {"connection_end_dark", section(SettingsSection::Connection, "dark", with_ifaces), true},
      {"security_end_light", section(SettingsSection::Security, "light"), true},
      {"branding_light", section(SettingsSection::Branding, "light")},
      {"update_dark", section(SettingsSection::Update, "dark")},
      {"help_light", section(SettingsSection::Help, "light")},
      {"connection_de_light", section(SettingsSection::Connection, "light", [with_ifaces](App& a) {
         with_ifaces(a);
         a.settings.language = "de";
       }), true},
      {"connection_busy_dark", section(SettingsSection::Connection, "dark", [with_ifaces](App& a) {
         with_ifaces(a);
         a.settings.compress_codec = agent::Codec::kLz4;
         test_gui::set_session_status(a, agent::SessionStatus::Connecting);
       })},
      {"security_uk_dark", section(SettingsSection::Security, "dark", [](App& a) { a.settings.language = "uk"; })},
      {"connection_window_dark",
       section(SettingsSection::Connection, "dark", [](App& a) { a.nav.modals.connection_window = true; })},
      {"connection_window_light",
       section(SettingsSection::General, "light", [](App& a) { a.nav.modals.connection_window = true; })},
      {"firewall_window_dark",
       section(SettingsSection::Security, "dark", [](App& a) { a.nav.modals.firewall_window = true; })},
      {"firewall_window_light",
       section(SettingsSection::Security, "light", [](App& a) { a.nav.modals.firewall_window = true; })},
      {"diagnostics_clear_dark",
       section(SettingsSection::Security, "dark", [](App& a) { a.nav.modals.diagnostics_clear = true; })},
  };
  // The account window's body with a signed-in account (its host shows it only once the cloud
  // pages hold the account's status).
  AccountWindowInputs account;
  account.display = "Ada Lovelace <ada@example.org>";
  account.own_tag = "ada";
  account.plan = "pro";
  account.max_file_size = "10 GB";
  account.storage_used = 120'000'000'000;
  account.storage_cap = 1'000'000'000'000;
  account.month = "December";
  account.upload_used = 3'000'000'000;
  account.upload_cap = 100'000'000'000;
  account.download_used = 40'000'000'000;
  account.shared_links = 3;
  auto account_window = [&account] {
    bool open = true;
    AccountWindowOutputs out;
    modal_window({"account_shot", kWindowBackdropAlpha, "cloud.account_title", &open, false},
                 [&] { account_window_body(account, open, out); });
  };
  scenes.push_back({"account_window_light", section(SettingsSection::General, "light"), false, account_window});
  scenes.push_back({"account_window_dark", section(SettingsSection::General, "dark"), false, account_window});
  std::vector<test_gui::Scene> shots;
  for (const auto& s : scenes) shots.push_back(shot(s));
  auto captures = test_gui::shoot_all(run, shots);
  EXPECT_EQ(captures.size(), scenes.size());
  for (const auto& [name, img] : captures) {
    // The theme's panel fill, darkened by the backdrop while a window is open.
    const bool modal = name.find("window") != std::string::npos || name.find("clear") != std::string::npos;
    test_gui::expect_panel_fill(img, name.find("dark") != std::string::npos, modal, name);
  }
}
