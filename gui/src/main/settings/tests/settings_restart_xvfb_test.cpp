// The real kavri under Xvfb keeps a setting changed in its window across a restart: the light
// theme chosen with a click on the settings overlay is written to gui_settings.json and the
// next start opens in it, where the status bar opens the connection window and Escape closes
// it. The screenshots stay in the build folder as artefacts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace {

struct Run {
  int status = -1;
  std::string output;
};

Run run(const std::string& cmd) {
  Run r;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::map<std::string, std::string> lines(const std::string& text) {
  std::map<std::string, std::string> kv;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto sp = line.find(' ');
    if (sp != std::string::npos) kv[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return kv;
}

}  // namespace

TEST(SettingsRestartXvfb, ALightThemeChosenInTheWindowSurvivesARestart) {
  auto home = fs::temp_directory_path() / fmt::format("kavri_settings_restart_{}", getpid());
  fs::remove_all(home);
  fs::create_directories(home / "kavri");
  // A level is chosen already, so the first-start chooser does not cover the page.
  std::ofstream(home / "kavri" / "gui_settings.json") << R"({"settings_rev": 1, "security_profile": "standard"})";
  fs::path out = fs::path(KAVRI_ARTEFACTS) / "settings_restart";
  fs::remove_all(out);
  fs::create_directories(out);
  auto r = run(fmt::format(
      "env KAVRI_GUI_PAGE=settings HOME={0} XDG_DATA_HOME={0}/data XDG_CONFIG_HOME={0}/config "
      "KAVRI_CONFIG_ROOT={0}/kavri xvfb-run -a -n {4} -s '-screen 0 1600x1000x24' bash {1} {2} {3} {0}/kavri",
      home.string(), KAVRI_RESTART_SCRIPT, KAVRI_EXE, out.string(), 300 + getpid() % 600));
  auto kv = lines(r.output);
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
  fs::remove_all(home);
}
