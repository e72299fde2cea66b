// The desktop entry: the run command's registration for the user (kavri.desktop under
// ~/.local/share with the icon, the handler of kavri:// links as xdg-mime reports it), a link
// opened with xdg-open reaching the Receive page with its code, and `cmake --install` putting
// the same files under the prefix. Each runs in a private home with private system folders.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <kavri/test/temp_dir.hpp>
#include <kavri/test_gui/real_window.hpp>

#include "kavri/window/capture.hpp"
#include "launch/icon.hpp"

namespace fs = std::filesystem;
using namespace kavri;
using namespace kavri::test_gui;

namespace {

const std::string kCode = "ABCDEFGHJKMNPQRSTVWXYZ2345";

std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool has_line(const std::string& text, const std::string& line) {
  for (const auto& l : lines_of(text))
    if (l == line) return true;
  return false;
}

// A home of its own: HOME, its XDG folders at their default places, and system data and
// configuration folders that hold nothing (no entry installed on this machine answers).
struct PrivateHome {
  test::TempDir tmp{"desktop-entry"};
  fs::path root = tmp.path;
  fs::path home = root / "home";
  fs::path data = home / ".local/share";
  fs::path config = home / ".config";
  fs::path system_data = root / "system-data";
  fs::path system_config = root / "system-config";
  PrivateHome() {
    for (const auto& d : {home, system_data, system_config}) fs::create_directories(d);
  }
  // The environment for env(1): no desktop named, so xdg-utils take their generic path.
  std::string env() const {
    return fmt::format("env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION "
                       "-u KDE_FULL_SESSION -u GNOME_DESKTOP_SESSION_ID -u BROWSER HOME={} XDG_DATA_DIRS={} "
                       "XDG_CONFIG_DIRS={}",
                       quoted(home), quoted(system_data), quoted(system_config));
  }
  CommandResult run(const std::string& cmd) const { return run_command(env() + " " + cmd); }
  CommandResult register_entry() const {
    return run(fmt::format("bash {} {} {}", quoted(KAVRI_REGISTER_SCRIPT), quoted(KAVRI_EXE), quoted(KAVRI_ICON_PNG)));
  }
};

void expect_icon_is_the_windows(const fs::path& png) {
  auto img = window::read_png(png.string());
  ASSERT_TRUE(img) << png << ": " << img.error().message;
  EXPECT_EQ(img->width, gui::kIconSize);
  EXPECT_EQ(img->height, gui::kIconSize);
  EXPECT_TRUE(img->rgba == gui::make_window_icon()) << png;
}

// The processes started by `pid` and by them, newest last.
std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> out{pid};
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::ifstream in(fmt::format("/proc/{}/task/{}/children", out[i], out[i]));
    for (pid_t c; in >> c;) out.push_back(c);
  }
  out.erase(out.begin());
  return out;
}

}  // namespace

TEST(DesktopEntry, TheRunCommandRegistersKavriAsTheHandlerOfItsLinks) {
  PrivateHome h;
  auto r = h.register_entry();
  ASSERT_EQ(r.status, 0) << r.output;

  const fs::path entry = h.data / "applications/kavri.desktop";
  ASSERT_TRUE(fs::is_regular_file(entry)) << r.output;
  const std::string text = read_text(entry);
  EXPECT_TRUE(has_line(text, "[Desktop Entry]")) << text;
  EXPECT_TRUE(has_line(text, "Type=Application")) << text;
  EXPECT_TRUE(has_line(text, "Exec=" + fs::canonical(KAVRI_EXE).string() + " %u")) << text;
  EXPECT_TRUE(has_line(text, "MimeType=x-scheme-handler/kavri;")) << text;
  EXPECT_TRUE(has_line(text, "Icon=kavri")) << text;
  auto valid = run_command("desktop-file-validate " + quoted(entry));
  EXPECT_EQ(valid.status, 0) << valid.output;
  expect_icon_is_the_windows(h.data / "icons/hicolor/64x64/apps/kavri.png");

  auto handler = h.run("xdg-mime query default x-scheme-handler/kavri");
  EXPECT_EQ(handler.status, 0) << handler.output;
  EXPECT_EQ(handler.output, "kavri.desktop\n");

  // Registering again (every run does) leaves one entry, still the handler.
  ASSERT_EQ(h.register_entry().status, 0);
  EXPECT_EQ(read_text(entry), text);
  EXPECT_EQ(h.run("xdg-mime query default x-scheme-handler/kavri").output, "kavri.desktop\n");
}

TEST(DesktopEntry, AProgramPathWithBlanksAndQuotesIsQuotedInExec) {
  PrivateHome h;
  const fs::path odd = h.root / "my apps" / "it's \"kavri\"";
  fs::create_directories(odd.parent_path());
  fs::copy_file("/bin/true", odd);
  auto r = h.run(fmt::format("bash {} {} {}", quoted(KAVRI_REGISTER_SCRIPT), quoted(odd), quoted(KAVRI_ICON_PNG)));
  ASSERT_EQ(r.status, 0) << r.output;
  const fs::path entry = h.data / "applications/kavri.desktop";
  const std::string text = read_text(entry);
  // In double quotes, the inner quote escaped, and that backslash doubled by the value's own escaping.
  EXPECT_TRUE(has_line(text, "Exec=\"" + (h.root / "my apps").string() + "/it's \\\\\"kavri\\\\\"\" %u")) << text;
  auto valid = run_command("desktop-file-validate " + quoted(entry));
  EXPECT_EQ(valid.status, 0) << valid.output;
}

TEST(DesktopEntry, XdgOpenOfAReceiveLinkOpensTheReceivePageWithTheCode) {
  PrivateHome h;
  ASSERT_EQ(h.register_entry().status, 0);
  const fs::path out = emptied_folder(fs::path(KAVRI_ARTEFACTS) / "desktop_entry");

  // kavri started by xdg-open as the desktop would: the window's own home is the one the
  // entry was registered in.
  KavriOptions o;
  o.exe = "xdg-open";
  o.name = "xdg-open";
  o.root = h.root;
  o.args = {"kavri://r/" + kCode};
  o.env = {{"XDG_DATA_DIRS", h.system_data.string()}, {"XDG_CONFIG_DIRS", h.system_config.string()},
           {"XDG_CURRENT_DESKTOP", ""}, {"DESKTOP_SESSION", ""}, {"BROWSER", ""}};
  auto w = KavriWindow::start(o);
  ASSERT_TRUE(w) << w.error().message;
  auto shown = (*w)->wait_until(
      [](const WindowItems& items) {
        const auto* code = items.find(kCode, "##central");
        return code && code->enabled && items.find("Receive", "##central");
      },
      "the Receive page with the link's code");
  EXPECT_TRUE(shown) << (shown ? "" : shown.error().message) << "\n" << (*w)->log();
  EXPECT_TRUE((*w)->settled_screenshot(out / "receive_from_link.png", shown ? shown->frame : 0));

  // xdg-open waits for the program it started: the window ends first, then xdg-open.
  for (pid_t p : descendants((*w)->pid())) ::kill(p, SIGTERM);
  (*w)->stop();
}

TEST(DesktopEntry, CmakeInstallPutsTheEntryAndIconUnderThePrefix) {
  test::TempDir tmp("desktop-install");
  const fs::path prefix = tmp.path / "prefix";
  auto r = run_command(fmt::format("{} --install {} --prefix {} --component desktop", quoted(KAVRI_CMAKE),
                                   quoted(KAVRI_BUILD_DIR), quoted(prefix)));
  ASSERT_EQ(r.status, 0) << r.output;
  const fs::path entry = prefix / "share/applications/kavri.desktop";
  ASSERT_TRUE(fs::is_regular_file(entry)) << r.output;
  const std::string text = read_text(entry);
  EXPECT_TRUE(has_line(text, "Exec=" + (prefix / "bin/kavri").string() + " %u")) << text;
  EXPECT_TRUE(has_line(text, "MimeType=x-scheme-handler/kavri;")) << text;
  EXPECT_TRUE(has_line(text, "Icon=kavri")) << text;
  auto valid = run_command("desktop-file-validate " + quoted(entry));
  EXPECT_EQ(valid.status, 0) << valid.output;
  expect_icon_is_the_windows(prefix / "share/icons/hicolor/64x64/apps/kavri.png");
}
