// The real kavri under Xvfb keeps a setting changed in its window across a restart: the light
// theme chosen with a click on the settings overlay is written to gui_settings.json and the
// next start opens in it, where the status bar opens the connection window and Escape closes
// it. The screenshots stay in the build folder as artefacts.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>
#include <kavri/test/temp_dir.hpp>
#include <kavri/test_gui/real_window.hpp>

namespace fs = std::filesystem;
using namespace kavri::test_gui;

TEST(SettingsRestartXvfb, ALightThemeChosenInTheWindowSurvivesARestart) {
  kavri::test::TempDir tmp("settings-restart");
  const fs::path home = tmp.path;
  // A level is chosen already, so the first-start chooser does not cover the page.
  const fs::path cfg = write_gui_settings(home / "kavri", R"({"settings_rev": 1, "security_profile": "standard"})");
  const fs::path out = emptied_folder(fs::path(KAVRI_ARTEFACTS) / "settings_restart");
  auto r = run_under_xvfb(fmt::format("bash {} {} {} {}", KAVRI_RESTART_SCRIPT, KAVRI_EXE, out.string(), cfg.string()),
                          home, fmt::format("KAVRI_GUI_PAGE=settings KAVRI_CONFIG_ROOT={}", cfg.string()));
  auto kv = output_values(r.output);
  ASSERT_NE(kv["window-first"], "none") << r.output;
  EXPECT_EQ(kv["first"], "202020") << r.output;  // dark until changed
  EXPECT_EQ(kv["saved"], R"("theme": "light")") << r.output;
  EXPECT_EQ(kv["changed"], "F3F6FB") << r.output;
  EXPECT_EQ(kv["exit-first"], "0") << r.output;
  ASSERT_NE(kv["window-second"], "none") << r.output;
  EXPECT_EQ(kv["restarted"], "F3F6FB") << r.output;  // read back at the restart
  EXPECT_NE(kv["dimmed"], "F3F6FB") << r.output;      // the window's backdrop dims the page
  EXPECT_NE(kv["connection"], kv["dimmed"]) << r.output;  // and the window is drawn over it
  EXPECT_EQ(kv["closed"], "F3F6FB") << r.output;      // Escape closed it
  EXPECT_EQ(kv["exit-second"], "0") << r.output;
  EXPECT_EQ(kv["final"], R"("theme": "light")") << r.output;
}
