// Signing in from the window against a real OpenID Connect provider (oidc-provider from npm
// on loopback) with the real keychain (gnome-keyring on a private bus): the test plays the
// browser through the loopback redirect and posts the provider's login form; the account
// block shows the name; a second App (a restart) is still signed in from the keychain; the
// sign-out removes the keychain entry.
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
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <kavri/test/scoped_env.hpp>
#include <kavri/test_oidc/provider.hpp>
#include <kavri/auth/session.hpp>
#include <kavri/auth/signin.hpp>
#include <kavri/core/keychain.hpp>
#include <kavri/http/http.hpp>
#include <kavri/test/private_session.hpp>
#include <kavri/test_gui/headless.hpp>

#include "i18n/i18n.hpp"
#include "account/account_tasks.hpp"
#include "settings_tab/settings_rules.hpp"
#include "shell/app.hpp"

namespace kavri::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using window::ItemKind;

using test_oidc::play_browser;
using test_oidc::Provider;

template <class F>
bool eventually(F f) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::optional<std::string> keychain_session() {
  auto e = core::KeychainEntry::open("kavri.auth", auth::kSessionAccount);
  if (!e) return std::nullopt;
  auto r = e->read();
  if (!r || !*r) return std::nullopt;
  return **r;
}

// An App as a start leaves it (past the security-level chooser), in English, on the settings'
// Profile section.
std::unique_ptr<App> profile_section_app(test_gui::HeadlessGui& gui, window::RepaintQueue& queue) {
  window::CreationContext ctx{gui.context(), queue.handle(), 1.0f};
  auto app = app_new(ctx, Nothing{});
  resolve_ui_language("en");
  app->settings.language = "en";
  app->settings.security_profile = agent::SecurityLevel::Standard;
  app->nav.overlays.close_all();
  app->nav.overlays.settings = true;
  app->settings_page.section = static_cast<std::uint8_t>(SettingsSection::Profile);
  return app;
}

// One frame of that App.
test_gui::HeadlessGui::Draw frame_of(App& app, window::RepaintQueue& queue) {
  return [&app, &queue] {
    window::Frame f(queue.handle());
    app.update(f);
  };
}

TEST(AccountSignIn, FromTheWindowRestoredAfterARestartAndGoneAfterSignOut) {
  if (auto why = Provider::missing()) GTEST_SKIP() << "skipped: " << *why;
  test::run_in_child([] {
    test::PrivateSession session(true);
    ASSERT_TRUE(session.ready());
    ::setenv("KAVRI_CONFIG_ROOT", (session.dir() / "config").c_str(), 1);
    Provider idp(std::map<std::string, std::string>{{"OIDC_CLIENT_ID", "kavri-test"}});
    ASSERT_FALSE(idp.issuer.empty()) << "the provider did not start";
    kavri::test::ScopedEnv env0("KAVRI_OIDC_ISSUER", idp.issuer.c_str());
    kavri::test::ScopedEnv env1("KAVRI_OIDC_CLIENT_ID", "kavri-test");
    runtime::Runtime browser_rt(2, 2);
    std::promise<Result<std::string>> page;
    auto page_f = page.get_future();
    auth::set_browser_opener([&](const std::string& url) {
      auto h = browser_rt.spawn(play_browser(url, "alice", "wonderland"));
      std::thread([h, &page]() mutable { page.set_value(h.wait()); }).detach();
    });

    const std::string line = "alice <alice@example.test>";
    window::RepaintQueue queue;
    {
      test_gui::HeadlessGui gui;
      auto app = profile_section_app(gui, queue);
      auto draw = frame_of(*app, queue);
      gui.settle(draw, 3);
      ASSERT_TRUE(gui.click_button(tr("settings.sign_in"), draw));
      ASSERT_EQ(page_f.wait_for(90s), std::future_status::ready) << "the browser was never opened";
      auto p = page_f.get();
      ASSERT_TRUE(p) << p.error().message;
      ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(app->shared.sign_in->m);
        return app->shared.sign_in->value.account_line.has_value() || app->shared.sign_in->value.error.has_value();
      }));
      gui.settle(draw);
      EXPECT_TRUE(gui.has_text("Signed in: " + line)) << "the section shows the account";
      bool in_sidebar = false;  // the row shows the line cut to its width, with an ellipsis
      for (const auto& t : gui.texts())
        if (t.starts_with("alice <") && t != "Signed in: " + line) in_sidebar = true;
      EXPECT_TRUE(in_sidebar) << "and so does the sidebar's account block";
      EXPECT_TRUE(keychain_session()) << "the session is in the keychain";
    }
    // A restart: a new App restores the account from the keychain.
    auth::clear_access_token_cache();
    {
      test_gui::HeadlessGui gui;
      auto app = profile_section_app(gui, queue);
      auto draw = frame_of(*app, queue);
      gui.settle(draw, 3);
      EXPECT_TRUE(gui.has_text("Signed in: " + line)) << "still signed in after the restart";
      ASSERT_TRUE(gui.click_button(tr("settings.sign_out"), draw));
      // The keychain delete runs off the GUI thread: the entry goes once it has ended.
      EXPECT_TRUE(eventually([&] { return !keychain_session(); })) << "the keychain entry is gone";
      gui.settle(draw);
      EXPECT_TRUE(gui.find(ItemKind::Button, tr("settings.sign_in")));
    }
    auth::set_browser_opener({});
  });
}

}  // namespace
}  // namespace kavri::gui
