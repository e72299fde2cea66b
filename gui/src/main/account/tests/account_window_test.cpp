// Whole run in the real window under Xvfb: kavri signs in from its settings page against
// oidc-provider on loopback (a stand-in xdg-open hands the sign-in address to the test, which
// plays the browser and posts the login form), with gnome-keyring on a private bus as the
// keychain; after a restart it is still signed in from the keychain; the sidebar's account menu
// signs out, and after another restart nobody is signed in (the keychain entry is gone).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <kavri/test_oidc/provider.hpp>
#include <kavri/http/http.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/test/private_session.hpp>
#include <kavri/test_gui/real_window.hpp>

namespace kavri {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_gui::KavriOptions;
using test_gui::KavriWindow;
using test_gui::WindowItems;

using test_oidc::play_browser;
using test_oidc::Provider;

struct EnvGuard {
  explicit EnvGuard(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {
    for (auto& [k, v] : vars_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~EnvGuard() {
    for (auto& [k, v] : vars_) ::unsetenv(k.c_str());
  }
  std::map<std::string, std::string> vars_;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AccountWindow, SignInRestartSignOutFromTheMenu) {
  if (auto why = Provider::missing()) GTEST_SKIP() << "skipped: " << *why;
  test::run_in_child([] {
    test::PrivateSession session(true);
    ASSERT_TRUE(session.ready());
    Provider idp(std::map<std::string, std::string>{{"OIDC_CLIENT_ID", "kavri-test"}});
    ASSERT_FALSE(idp.issuer.empty()) << "the provider did not start";
    const fs::path root = session.dir() / "run";
    const fs::path bin = root / "bin";
    fs::create_directories(bin);
    const fs::path opened = root / "opened-url";
    {
      std::ofstream s(bin / "xdg-open");
      s << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << ".tmp' && mv '" << opened.string() << ".tmp' '"
        << opened.string() << "'\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    KavriOptions o;
    o.exe = KAVRI_EXE;
    o.name = "account";
    o.root = root / "kavri";
    o.env = {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
             {"DBUS_SESSION_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS")},
             {"KAVRI_OIDC_ISSUER", idp.issuer},
             {"KAVRI_OIDC_CLIENT_ID", "kavri-test"},
             {"KAVRI_GUI_PAGE", "settings"}};
    const std::string signed_in = "Signed in: alice <alice@example.test>";
    const fs::path shots = fs::path(KAVRI_ARTEFACTS) / "account";
    fs::create_directories(shots);
    {
      auto w = KavriWindow::start(o);
      ASSERT_TRUE(w) << w.error().message;
      ASSERT_TRUE((*w)->click("Profile")) << (*w)->log();
      ASSERT_TRUE((*w)->click("Sign in", "##central")) << (*w)->log();
      std::string url;
      for (int i = 0; i < 600 && url.empty(); ++i) {
        if (fs::exists(opened)) url = read_all(opened);
        std::this_thread::sleep_for(100ms);
      }
      ASSERT_FALSE(url.empty()) << "the browser was never asked to open the sign-in page\n" << (*w)->log();
      runtime::Runtime rt(2, 2);
      auto page = rt.spawn(play_browser(url, "alice", "wonderland")).wait();
      ASSERT_TRUE(page) << page.error().message;
      auto seen = (*w)->wait_until([&](const WindowItems& i) { return i.has(signed_in); }, "the signed-in account");
      ASSERT_TRUE(seen) << seen.error().message;
      EXPECT_TRUE(seen->find_containing("alice <")) << "the sidebar's account block";
      EXPECT_TRUE((*w)->screenshot(shots / "window_signed_in.png"));
      (*w)->stop();
    }
    {
      auto w = KavriWindow::start(o);
      ASSERT_TRUE(w) << w.error().message;
      ASSERT_TRUE((*w)->click("Profile"));
      auto seen = (*w)->wait_until([&](const WindowItems& i) { return i.has(signed_in); }, "signed in after a restart");
      ASSERT_TRUE(seen) << seen.error().message;
      EXPECT_TRUE(seen->find_containing("alice <")) << "the sidebar's account block after the restart";
      EXPECT_TRUE((*w)->screenshot(shots / "window_restored.png"));
      (*w)->stop();
    }
    // A third start on the General section: sign out from the account menu of the sidebar.
    {
      auto w = KavriWindow::start(o);
      ASSERT_TRUE(w) << w.error().message;
      auto row = (*w)->wait_until([&](const WindowItems& i) { return i.find_containing("alice <") != nullptr; },
                                  "the account row");
      ASSERT_TRUE(row) << row.error().message;
      const auto* r = row->find_containing("alice <");
      ASSERT_TRUE((*w)->click_at(r->cx(), r->cy()));
      ASSERT_TRUE((*w)->click("Sign out"));
      auto out = (*w)->wait_until([&](const WindowItems& i) { return i.has("Not signed in"); }, "signed out",
                                  std::chrono::seconds(60));
      ASSERT_TRUE(out) << out.error().message;
      (*w)->stop();
    }
    {
      auto w = KavriWindow::start(o);
      ASSERT_TRUE(w) << w.error().message;
      auto out = (*w)->wait_until([&](const WindowItems& i) { return i.has("Not signed in"); },
                                  "still signed out after a restart");
      ASSERT_TRUE(out) << out.error().message;
      (*w)->stop();
    }
  });
}

}  // namespace
}  // namespace kavri
