// The Update section in its states and the update-required banner in the real window under
// Xvfb, captured to PNG artefacts. Each capture is checked for the theme's panel fill, and the
// banner scenes for the banner's own fill.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <kavri/agent/sas_gate.hpp>
#include <kavri/signal/state.hpp>

#include "i18n/i18n.hpp"
#include "kavri/test_gui/session_status.hpp"
#include "kavri/test_gui/shots.hpp"
#include "kavri/test_gui/xvfb.hpp"
#include "kavri/window/capture.hpp"
#include "shell/app.hpp"
#include "update/update_rows.hpp"

using namespace kavri;
using namespace kavri::gui;

namespace {

namespace fs = std::filesystem;

// Sets the status for false as well, so a Connected left by an earlier scene cannot keep the
// buttons of a later one disabled.
void set_busy(App& a, bool busy) {
  test_gui::set_session_status(a, busy ? agent::SessionStatus::Connected : agent::SessionStatus::Idle);
}

// Builds a scene that writes the wanted state straight into the shared record, so no check,
// download or install runs. The lambda copies its arguments, but theme and lang are copied as bare
// pointers: pass literals or other text that outlives the scene.
std::function<void(App&)> update_section(const char* theme, update::UpdateState s, bool busy = false,
                                         const char* lang = "en") {
  return [=](App& a) {
    // An upgrade notice left by a banner scene would draw the banner here too and break the test's
    // count of zero banner pixels.
    signal::clear_server_state();
    set_busy(a, busy);
    a.settings.language = lang;
    a.settings.theme = theme;
    a.nav.overlays.settings = true;
    a.settings_page.section = 5;
    // Stored without the repaint callback's help: the scene repaints itself.
    std::lock_guard lk(a.shared.update->m);
    a.shared.update->value = s;
    resolve_ui_language(a.settings.language);
  };
}

// Builds a scene for a page with an upgrade notice set. With the default empty message
// update_required_view falls back to the translated update.required text, so banner_send_dark
// shows the built-in wording and banner_receive_light the notice's own.
std::function<void(App&)> banner_page(const char* theme, Page page, std::string message = "") {
  return [=](App& a) {
    set_busy(a, false);
    signal::set_upgrade_notice(signal::SignalError{message, "upgradeRequired", "0.30.0", ""});
    a.settings.language = "en";
    a.settings.theme = theme;
    a.set_page(page);
    resolve_ui_language(a.settings.language);
  };
}

KAVRI_TESTS_UNDER_XVFB()

}  // namespace

TEST(UpdateXvfb, UpdateSectionAndBanner) {
  test_gui::ShotProfile profile("update_xvfb");
  test_gui::ShotRun run{.out = fs::path(KAVRI_ARTEFACTS) / "update"};
  run.prepare = [](App& a) { a.settings.show_start_page = false; };

  const update::Asset asset{"linux-amd64", "installer", "kavri-0.29.0-linux-amd64.bin",
                            "https://kavri.app/releases/0.29.0/kavri-0.29.0-linux-amd64.bin", std::string(64, 'a'), ""};
  const update::Available available{"0.29.0", "https://kavri.app/releases/0.29.0", asset};
  // The names steer the checks below: one containing "dark" is checked against the dark theme, any
  // other against the light one, and one starting with "banner" must show the banner. A new
  // scene's name has to agree with the theme and kind it is built with.
  std::vector<test_gui::Scene> scenes = {
      {"update_available_dark", update_section("dark", available)},
      {"update_available_busy_light", update_section("light", available, true)},
      {"update_checking_light", update_section("light", update::Checking{})},
      {"update_downloading_dark", update_section("dark", update::Downloading{})},
      {"update_ready_dark", update_section("dark", update::Ready{"0.29.0", "/home/u/.cache/kavri/updates/0.29.0/kavri-0.29.0-setup.bin"})},
      {"update_ready_busy_light", update_section("light", update::Ready{"0.29.0", "/x"}, true)},
      {"update_failed_dark",
       update_section("dark", update::Failed{"checksum mismatch: expected " + std::string(64, 'a') + ", got " +
                                             update::sha256_hex("x")})},
      {"update_uptodate_de_light", update_section("light", update::UpToDate{}, false, "de")},
      {"update_refused_address_de_dark",
       update_section("dark",
                      update::Failed{"refused", "update.installer_refused",
                                     {{"version", "0.29.0"},
                                      {"url", "http://kavri.app/releases/0.29.0/kavri-0.29.0-linux-amd64.bin"},
                                      {"site", "https://kavri.app/"}}},
                      false, "de")},
      {"update_redirect_light",
       update_section("light", update::Failed{"redirect", "update.redirect",
                                              {{"status", "302"}, {"target", "https://mirror.example/latest"}}})},
      {"banner_send_dark", banner_page("dark", Page::Send)},
      {"banner_receive_light", banner_page("light", Page::Receive, "Kavri 0.28.1 can no longer transfer files. Please install 0.30.0.")},
  };
  auto captures = test_gui::shoot_all(run, scenes);
  // The last scene leaves its upgrade notice in the signal state, which is set without the App, so
  // it is cleared for whatever runs next in this process.
  signal::clear_server_state();
  // Not an ASSERT, so the captures that were made are still checked when one is missing.
  EXPECT_EQ(captures.size(), scenes.size());
  for (const auto& [name, img] : captures) {
    test_gui::expect_panel_fill(img, name.find("dark") != std::string::npos, false, name);
    // The banner's fill (48, 22, 22) covers a band of the page.
    const int fill = test_gui::count_near(img, {48, 22, 22});
    if (name.starts_with("banner")) {
      // 20000 pixels is the area of, for instance, a band 800 wide and 25 high, so a few similar
      // pixels do not pass for the banner.
      EXPECT_GT(fill, 20000) << name;
    } else {
      EXPECT_EQ(fill, 0) << name;
    }
  }
}
