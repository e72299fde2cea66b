// The tour's windows that need a signed-in account: kavri under Xvfb signs in from its settings
// against a test identity provider (with its own keyring on a private session bus) and the
// tag-service double, with the test signalling server as its inbox. The profile of the account
// is sealed on this device and the service holds no key for it, so the profile is locked: the
// account menu offers to start it over. The account has no @tag yet: the claim window invites
// it to choose one, and the menu offers it again. Each window is kept as a PNG artefact and
// checked: its title drawn, nothing past the right edge, the screen not empty, and it closes by
// its own answer.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <kavri/runtime/runtime.hpp>
#include <kavri/support/signal_server.hpp>
#include <kavri/test/private_session.hpp>
#include <kavri/test/tag_service.hpp>
#include <kavri/test_gui/real_window.hpp>
#include <kavri/test_gui/two_accounts.hpp>
#include <kavri/test_oidc/provider.hpp>

#include "tour_checks.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_gui::KavriOptions;
using test_gui::KavriWindow;
using test_gui::WindowItem;
using test_gui::WindowItems;
using test_oidc::play_browser;
using test_oidc::Provider;
using tour::Catalog;
using tour::colours_in;
using test_gui::read_all;
using test_gui::subject_of;

class SignedInTour : public ::testing::TestWithParam<std::string> {};

TEST_P(SignedInTour, ResetAndClaimWindowsInBothThemes) {
  if (auto why = Provider::missing()) GTEST_SKIP() << "skipped: " << *why;
  const std::string lang = GetParam();
  test::run_in_child([lang] {
    const Catalog t(lang);
    const char* path_env = std::getenv("PATH");
    const std::string path = path_env ? path_env : "/usr/bin:/bin";
    runtime::Runtime rt(2, 2);
    test::TagService svc(rt);
    svc.add_account("unused-ann", "sub-ann");  // no @tag claimed yet, no profile key held
    support::SignalServerOptions so;
    so.on_connect = {R"({"type":"limits","code":"","payload":{"plan":"free","serverCaps":["tag"]}})"};
    auto sig = support::SignalServer::start(so);
    ASSERT_TRUE(sig) << sig.error().message;
    test::PrivateSession session(true);
    ASSERT_TRUE(session.ready());
    const std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    Provider idp({{"OIDC_CLIENT_ID", "kavri-test"}, {"OIDC_USER", "ann"}});
    ASSERT_FALSE(idp.issuer.empty()) << "the provider did not start";
    const std::string issuer = idp.issuer;
    svc.set_token_resolver([issuer](const std::string& token) { return subject_of(issuer, token); });
    const fs::path dir = fs::path(KAVRI_ARTEFACTS) / "tour" / lang;

    for (const std::string theme : {"dark", "light"}) {
      SCOPED_TRACE(theme);
      const fs::path root = session.dir() / ("run_" + theme);
      const fs::path bin = root / "bin";
      fs::create_directories(bin);
      const fs::path opened = root / "opened-url";
      {
        std::ofstream sh(bin / "xdg-open");
        sh << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << ".tmp' && mv '" << opened.string() << ".tmp' '"
           << opened.string() << "'\n";
      }
      fs::permissions(bin / "xdg-open", fs::perms::owner_all);
      // The account's profile was sealed on this device at an earlier start.
      fs::create_directories(root / "kavri" / "config" / "users" / "sub-ann");
      std::ofstream(root / "kavri" / "config" / "users" / "sub-ann" / ".sealed") << "";

      KavriOptions o;
      o.exe = KAVRI_EXE;
      o.name = fmt::format("tour_signed_in_{}_{}", lang, theme);
      o.root = root / "kavri";
      o.language = lang;
      o.settings = {fmt::format("\"theme\": \"{}\"", theme), "\"share_usage\": false"};
      o.signal_url = (*sig)->url();
      // A locked profile's own settings cannot be read: its language is the system's.
      o.env = {{"PATH", bin.string() + ":" + path},
               {"DBUS_SESSION_BUS_ADDRESS", bus},
               {"LANGUAGE", lang},
               {"KAVRI_OIDC_ISSUER", issuer},
               {"KAVRI_OIDC_CLIENT_ID", "kavri-test"},
               {"KAVRI_TAG_URL", svc.base()},
               {"KAVRI_GUI_PAGE", "settings"}};
      auto started = KavriWindow::start(o);
      ASSERT_TRUE(started) << started.error().message;
      auto& win = **started;
      auto size = win.size();
      ASSERT_TRUE(size) << size.error().message;
      auto check = [&](const std::string& name, const WindowItems& seen) {
        const fs::path png = dir / fmt::format("{}_{}.png", name, theme);
        ASSERT_TRUE(win.settled_screenshot(png, seen.frame)) << name;
        EXPECT_GT(colours_in(png), 50) << png;
        for (const auto& p : tour::past_right_edge(win.items(), size->first)) ADD_FAILURE() << name << ": " << p;
      };
      // An item drawn inside the window of that title.
      auto in_window = [&](const WindowItems& i, const std::string& title_key, const std::string& key) {
        const std::string title = t(title_key);
        const WindowItem* it = i.find(t(key), title);
        return it != nullptr && it->window.find(title) != std::string::npos;
      };
      auto closed = [&](const std::string& title_key, const std::string& key, const std::string& how) {
        return win.wait_until([&](const WindowItems& i) { return !in_window(i, title_key, key); },
                              fmt::format("\"{}\" closed by {}", t(title_key), how), 60s);
      };

      // Sign in from the profile section; the test's browser answers the provider's page.
      ASSERT_TRUE(win.click(t("settings.sec_profile"), "##central", 60s)) << win.log();
      ASSERT_TRUE(win.click(t("settings.sign_in"), "##central", 60s)) << win.log();
      std::string url;
      for (int i = 0; i < 600 && url.empty(); ++i) {
        if (fs::exists(opened)) url = read_all(opened);
        if (url.empty()) std::this_thread::sleep_for(100ms);
      }
      ASSERT_FALSE(url.empty()) << "the browser was never asked to open the sign-in page\n" << win.log();
      {
        runtime::Runtime browser(2, 2);
        auto page = browser.spawn(play_browser(url, "ann", "wonderland")).wait();
        ASSERT_TRUE(page) << page.error().message;
      }
      // The account row at the foot of the sidebar names the account.
      const WindowItem* row = nullptr;
      auto signed_in = win.wait_until(
          [&](const WindowItems& i) {
            for (const auto& it : i.items)
              if (it.window.find("##sidebar") != std::string::npos && it.label.starts_with("ann")) return true;
            return false;
          },
          "the signed-in account row", 120s);
      ASSERT_TRUE(signed_in) << signed_in.error().message << win.log();
      for (const auto& it : signed_in->items)
        if (it.window.find("##sidebar") != std::string::npos && it.label.starts_with("ann")) row = &it;
      ASSERT_NE(row, nullptr);
      const std::string row_label = row->label;

      // No @tag yet: the claim window invites the account to choose one; Later closes it.
      auto claim = win.wait_until([&](const WindowItems& i) { return in_window(i, "tag.claim_title", "tag.later"); },
                                  "the tag claim window", 60s);
      ASSERT_TRUE(claim) << claim.error().message;
      check("tag_claim", *claim);
      ASSERT_TRUE(win.click(t("tag.later"), t("tag.claim_title"), 60s)) << win.log();
      auto claim_closed = closed("tag.claim_title", "tag.later", "Later");
      ASSERT_TRUE(claim_closed) << claim_closed.error().message;

      // The account menu of a locked profile offers to start it over: the reset window.
      auto open_menu_item = [&](const std::string& key) -> Result<void> {
        if (auto r = win.click(row_label, "##sidebar", 60s); !r) return r;
        return win.click(t(key), {}, 120s);
      };
      ASSERT_TRUE(open_menu_item("account.reset_profile")) << win.log();
      auto reset = win.wait_until(
          [&](const WindowItems& i) { return in_window(i, "account.reset_profile_title", "account.reset_profile_confirm"); },
          "the reset-profile window", 60s);
      ASSERT_TRUE(reset) << reset.error().message;
      check("profile_reset", *reset);
      ASSERT_TRUE(win.key("Escape"));
      auto reset_closed = closed("account.reset_profile_title", "account.reset_profile_confirm", "Escape");
      ASSERT_TRUE(reset_closed) << reset_closed.error().message;
      EXPECT_TRUE(fs::exists(o.root / "config" / "users" / "sub-ann" / ".sealed")) << "Escape reset the profile";
      ASSERT_TRUE(open_menu_item("account.reset_profile")) << win.log();
      ASSERT_TRUE(win.click(t("common.cancel"), t("account.reset_profile_title"), 60s)) << win.log();
      reset_closed = closed("account.reset_profile_title", "account.reset_profile_confirm", "Cancel");
      ASSERT_TRUE(reset_closed) << reset_closed.error().message;

      // The account menu's choice opens the claim window again; Escape closes it.
      ASSERT_TRUE(open_menu_item("tag.choose_menu")) << win.log();
      claim = win.wait_until([&](const WindowItems& i) { return in_window(i, "tag.claim_title", "tag.later"); },
                             "the tag claim window from the menu", 60s);
      ASSERT_TRUE(claim) << claim.error().message;
      ASSERT_TRUE(win.key("Escape"));
      claim_closed = closed("tag.claim_title", "tag.later", "Escape");
      EXPECT_TRUE(claim_closed) << claim_closed.error().message;

      // Signed out again (the keyring is the next theme's too).
      ASSERT_TRUE(open_menu_item("settings.sign_out")) << win.log();
      auto out = win.wait_until(
          [&](const WindowItems& i) {
            for (const auto& it : i.items)
              if (it.window.find("##sidebar") != std::string::npos && it.label.starts_with("ann")) return false;
            return true;
          },
          "signed out", 60s);
      EXPECT_TRUE(out) << out.error().message;

      win.stop();
    }
  });
}

// English, a language of long words, and one in Cyrillic: the sign-in set-up is long.
INSTANTIATE_TEST_SUITE_P(Languages, SignedInTour, ::testing::Values("en", "de", "uk"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kavri
