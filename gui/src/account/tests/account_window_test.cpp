// Whole run in the real window under Xvfb: kavri signs in from its settings page against
// oidc-provider on loopback (a stand-in xdg-open hands the sign-in address to the test, which
// plays the browser and posts the login form), with gnome-keyring on a private bus as the
// keychain; after a restart it is still signed in from the keychain; the Profile section's Sign
// out signs out, and after another restart nobody is signed in (the keychain entry is gone);
// signed in again, the sidebar's account menu signs out the same way.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <kavri/test_oidc/provider.hpp>
#include <kavri/http/http.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/core/userdirs.hpp>
#include <kavri/test/private_session.hpp>
#include <kavri/test/scoped_env.hpp>
#include <kavri/test_gui/real_window.hpp>
#include <kavri/test_gui/two_accounts.hpp>

namespace kavri {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_gui;

using test_oidc::Provider;

// Alice's own settings ("sub-alice" at the provider), in place before she first signs in: the
// window's signalling address, the standard profile, no start page, English.
void write_alice_settings(const KavriOptions& o) {
  test::ScopedEnv cfg("KAVRI_CONFIG_ROOT", (o.root / "config").c_str());
  core::set_current_user("sub-alice");
  const fs::path dir = core::user_state_dir().value();
  fs::create_directories(dir);
  std::ofstream(dir / "gui_settings.json") << R"({"signal": ")" << o.signal_url
                                           << R"(", "security_profile": "standard", "show_start_page": false, )"
                                           << R"("language": "en"})";
  core::set_current_user(std::nullopt);
}

TEST(AccountWindow, SignInRestartSignOutFromTheSectionAndTheMenu) {
  if (auto why = Provider::missing()) GTEST_SKIP() << "skipped: " << *why;
  test::run_in_child([] {
    test::PrivateSession session(true);
    ASSERT_TRUE(session.ready());
    Provider idp(std::map<std::string, std::string>{{"OIDC_CLIENT_ID", "kavri-test"}});
    ASSERT_FALSE(idp.issuer.empty()) << "the provider did not start";
    const fs::path root = session.dir() / "run";
    const test_gui::StandInOpener opener(root);
    KavriOptions o;
    o.exe = KAVRI_EXE;
    o.name = "account";
    o.root = root / "kavri";
    o.env = {{"PATH", opener.path()},
             {"DBUS_SESSION_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS")},
             {"KAVRI_OIDC_ISSUER", idp.issuer},
             {"KAVRI_OIDC_CLIENT_ID", "kavri-test"},
             {"KAVRI_GUI_PAGE", "settings"}};
    // No step of the window may reach the service's real hosts: the signalling address is a
    // closed loopback port, for nobody and for alice ("sub-alice" at the provider), whose
    // settings file is in place before she first signs in.
    o.signal_url = "ws://127.0.0.1:1/ws";
    write_alice_settings(o);
    const std::string signed_in = "Signed in: alice <alice@example.test>";
    const fs::path shots = fs::path(KAVRI_ARTEFACTS) / "account";
    fs::create_directories(shots);
    // Signs in from the Profile section: the test plays the browser on the URL the stand-in
    // xdg-open hands over.
    auto sign_in = [&](KavriWindow& w, const fs::path& shot) {
      opener.forget();
      auto profile = w.click("Profile");
      ASSERT_TRUE(profile) << profile.error().message << "\n" << w.log();
      ASSERT_TRUE(w.click("Sign in", "##central")) << w.log();
      ASSERT_NO_FATAL_FAILURE(opener.sign_in(w, "alice"));
      auto seen = w.wait_until([&](const WindowItems& i) { return i.has(signed_in); }, "the signed-in account");
      ASSERT_TRUE(seen) << seen.error().message;
      EXPECT_TRUE(seen->find_containing("alice <")) << "the sidebar's account block";
      EXPECT_TRUE(w.screenshot(shot));
    };
    auto signed_out = [&](KavriWindow& w, const char* what) {
      auto out = w.wait_until([&](const WindowItems& i) { return i.find_containing("Not signed in") != nullptr; }, what,
                              std::chrono::seconds(60));
      ASSERT_TRUE(out) << out.error().message;
    };
    {
      auto w = KavriWindow::start(o);
      ASSERT_TRUE(w) << w.error().message;
      sign_in(**w, shots / "window_signed_in.png");
      (*w)->stop();
    }
    // Restarted: still signed in from the keychain; the Profile section's Sign out.
    {
      auto w = KavriWindow::start(o);
      ASSERT_TRUE(w) << w.error().message;
      auto profile = (*w)->click("Profile");
      ASSERT_TRUE(profile) << profile.error().message << "\n" << (*w)->log();
      auto seen = (*w)->wait_until([&](const WindowItems& i) { return i.has(signed_in); }, "signed in after a restart");
      ASSERT_TRUE(seen) << seen.error().message;
      EXPECT_TRUE(seen->find_containing("alice <")) << "the sidebar's account block after the restart";
      EXPECT_TRUE((*w)->screenshot(shots / "window_restored.png"));
      ASSERT_TRUE((*w)->click("Sign out", "##central"));
      signed_out(**w, "signed out from the section");
      EXPECT_TRUE((*w)->screenshot(shots / "window_section_signed_out.png"));
      (*w)->stop();
    }
    // The keychain entry went with it: signed out after a restart. Sign in again, then sign
    // out from the account menu of the sidebar.
    {
      auto w = KavriWindow::start(o);
      ASSERT_TRUE(w) << w.error().message;
      signed_out(**w, "still signed out after a restart");
      sign_in(**w, shots / "window_signed_in_again.png");
      const auto items = (*w)->items();
      const auto* r = items.find_containing("alice <");
      ASSERT_TRUE(r);
      ASSERT_TRUE((*w)->click_at(r->cx(), r->cy()));
      // The menu's Sign out (the section's own is on the page behind it).
      auto menu = (*w)->wait_until(
          [&](const WindowItems& i) {
            return std::any_of(i.items.begin(), i.items.end(), [](const auto& it) {
              return it.label == "Sign out" && it.window.starts_with("##Popup");
            });
          },
          "the account menu");
      ASSERT_TRUE(menu) << menu.error().message;
      const auto it = std::find_if(menu->items.begin(), menu->items.end(), [](const auto& x) {
        return x.label == "Sign out" && x.window.starts_with("##Popup");
      });
      // Clicked once it stays put: a pop-up sized to its contents moves after its first frame.
      const std::string menu_window = it->window;
      auto clicked = (*w)->click("Sign out", menu_window);
      ASSERT_TRUE(clicked) << clicked.error().message;
      signed_out(**w, "signed out from the menu");
      (*w)->stop();
    }
    {
      auto w = KavriWindow::start(o);
      ASSERT_TRUE(w) << w.error().message;
      signed_out(**w, "still signed out after a restart");
      (*w)->stop();
    }
  });
}

}  // namespace
}  // namespace kavri

namespace kavri {
namespace {

// The window as it signs in while the keychain holds the sign-in (its unlock prompt open: the
// test stops the keyring daemon) and when the keychain refuses it (the keyring locked, nobody
// to answer its prompt): signed out on the Skyvel page, the user presses its Sign in button.
// The page keeps drawing its content with the signing-in state above it; the failure is said
// on the page in words, never as the keychain's own text with its D-Bus names. One keyring and
// one window per scenario.
void on_the_skyvel_page(const std::string& name, const std::function<void(test::PrivateSession&, const test_gui::StandInOpener&,
                                                                            test_gui::KavriWindow&, const fs::path&)>& scenario) {
  test::run_in_child([&] {
    test::PrivateSession session(true);
    ASSERT_TRUE(session.ready());
    test_oidc::Provider idp(std::map<std::string, std::string>{{"OIDC_CLIENT_ID", "kavri-test"}});
    ASSERT_FALSE(idp.issuer.empty()) << "the provider did not start";
    const fs::path root = session.dir() / "run";
    const test_gui::StandInOpener opener(root);
    test_gui::KavriOptions o;
    o.exe = KAVRI_EXE;
    o.name = name;
    o.root = root / "kavri";
    o.signal_url = "ws://127.0.0.1:1/ws";
    o.env = {{"PATH", opener.path()},
             {"DBUS_SESSION_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS")},
             {"KAVRI_OIDC_ISSUER", idp.issuer},
             {"KAVRI_OIDC_CLIENT_ID", "kavri-test"},
             {"KAVRI_GUI_PAGE", "cloud"},
             {"KAVRI_CLOUD_URL", "http://127.0.0.1:1/storage"}};
    // No step of the window may reach the service's real hosts: alice's own settings, read once
    // she is signed in, name the same closed loopback port.
    write_alice_settings(o);
    const fs::path shots = fs::path(KAVRI_ARTEFACTS) / "account";
    fs::create_directories(shots);
    auto w = test_gui::KavriWindow::start(o);
    ASSERT_TRUE(w) << w.error().message;
    test_gui::KavriWindow& win = **w;
    auto prompt = win.wait_until([](const test_gui::WindowItems& i) { return i.has("Sign in to your kavri account to use cloud storage."); },
                                 "the Skyvel page's sign-in prompt");
    ASSERT_TRUE(prompt) << prompt.error().message << "\n" << win.log();
    scenario(session, opener, win, shots);
    win.stop();
  });
}

TEST(AccountWindow, ASignInTheKeychainHoldsKeepsThePageAndGoesOnWhenLetGo) {
  if (auto why = test_oidc::Provider::missing()) GTEST_SKIP() << "skipped: " << *why;
  on_the_skyvel_page("account_held", [](test::PrivateSession& session, const test_gui::StandInOpener& opener,
                                      test_gui::KavriWindow& win, const fs::path& shots) {
    // Held: the keyring does not answer (its prompt open) until the test lets it.
    session.stall_keyring();
    ASSERT_TRUE(win.click("Sign in", "##central")) << win.log();
    auto held = win.wait_until(
        [](const test_gui::WindowItems& i) {
          return i.find("Signing in…", "##central") != nullptr;
        },
        "the page's signing-in state", std::chrono::seconds(30));
    EXPECT_TRUE(win.screenshot(shots / "window_signing_in_held.png"));
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_TRUE(held->has("Sign in to your kavri account to use cloud storage.")) << "the page keeps its content";
    // Let go, the sign-in goes on: the browser step, then the account.
    opener.forget();
    session.resume_keyring();
    ASSERT_NO_FATAL_FAILURE(opener.sign_in(win, "alice"));
    auto in = win.wait_until([](const test_gui::WindowItems& i) { return i.find_containing("alice <") != nullptr; },
                             "the signed-in account");
    ASSERT_TRUE(in) << in.error().message << "\n" << win.log();
    EXPECT_FALSE(in->find("Signing in…", "##central")) << "the line went with the sign-in";
  });
}

TEST(AccountWindow, ASignInTheKeychainRefusesIsSaidOnThePageInWords) {
  if (auto why = test_oidc::Provider::missing()) GTEST_SKIP() << "skipped: " << *why;
  on_the_skyvel_page("account_refused", [](test::PrivateSession& session, const test_gui::StandInOpener&,
                                         test_gui::KavriWindow& win, const fs::path& shots) {
    // Refused: the keyring is locked and nobody answers its unlock prompt.
    ASSERT_TRUE(session.lock_keyring());
    auto said = [](const test_gui::WindowItems& i) {
      return i.find("Signing in…", "##central") == nullptr && i.find("Sign in", "##central") != nullptr &&
             i.has("\u2715 Signing in failed: the keychain is locked. Unlock it, then sign in again.");
    };
    ASSERT_TRUE(win.click("Sign in", "##central")) << win.log();
    auto refused = win.wait_until(said, "the failure said on the page", std::chrono::seconds(60));
    EXPECT_TRUE(win.screenshot(shots / "window_signing_in_refused.png"));
    ASSERT_TRUE(refused) << refused.error().message << "\n" << win.log();
    for (const auto& it : refused->items) {
      EXPECT_EQ(it.label.find("/org/freedesktop"), std::string::npos) << "drawn: " << it.label;
      EXPECT_EQ(it.label.find("keychain write"), std::string::npos) << "drawn: " << it.label;
    }
    EXPECT_TRUE(refused->has("Sign in to your kavri account to use cloud storage.")) << "the page keeps its content";
    ASSERT_TRUE(win.click("Dismiss", "##central")) << win.log();
    auto gone = win.wait_until([](const test_gui::WindowItems& i) { return i.find_containing("\u2715 ") == nullptr; },
                               "the failure dismissed");
    EXPECT_TRUE(gone) << gone.error().message;
  });
}

}  // namespace
}  // namespace kavri
