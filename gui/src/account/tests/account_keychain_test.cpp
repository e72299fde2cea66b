// The stored sign-in is read off the GUI thread at start-up, against the real keychain
// (gnome-keyring on a private bus, one child process per scenario): a keychain that owns its
// bus name but never answers (a stopped daemon) does not hold the window, which draws while the
// read waits and signs in once the keychain answers; one that does not answer within its
// deadline, and a locked keyring, are named in the Profile section instead of a bare "Not
// signed in".
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <kavri/auth/session.hpp>
#include <kavri/core/token_store.hpp>
#include <kavri/test/private_session.hpp>
#include <kavri/test_gui/headless_app.hpp>

#include "i18n/i18n.hpp"
#include "settings_tab/settings_rules.hpp"
#include "shell/app.hpp"

namespace kavri::gui {
namespace {

using namespace std::chrono_literals;

class StartUpKeychain : public test_gui::HeadlessAppTest {
 protected:
  void SetUp() override {}  // each scenario builds its App in a child process of its own

  // In the child: a private bus with gnome-keyring holding a stored sign-in, the deadline
  // given (milliseconds), the App's profile, and the real keychain as the session store.
  void prepare(test::PrivateSession& session, const char* deadline_ms) {
    ::setenv("KAVRI_KEYCHAIN_TIMEOUT_MS", deadline_ms, 1);
    ::alarm(120);  // hang guard: a window held by the keychain ends the child
    ASSERT_TRUE(session.ready());
    ASSERT_TRUE(core::token_store()->write("tokens", auth::encode_stored(auth::Stored{
                                                         "rt", "u-1", "ana", "ana@x.org", std::nullopt, "pro",
                                                         "https://issuer.invalid", "c"}))
                    .has_value());
    set_up_profile("startup-keychain");
    auth::set_session_store(core::token_store());
  }
  // The App on its Profile section, in English.
  App& profile_page() {
    App& app = create_app();
    resolve_ui_language("en");
    app.nav.overlays.close_all();
    app.nav.overlays.settings = true;
    app.settings_page.section = static_cast<std::uint8_t>(SettingsSection::Profile);
    return app;
  }
  // Frames until the text is on screen; the limit only guards a hang.
  bool frames_until_text(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!gui_->has_text(text)) {
      if (std::chrono::steady_clock::now() > until) return false;
      gui_->frame(app_draw());
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

const std::string kNotSignedIn = "\xE2\x9A\xA0 Not signed in";

TEST_F(StartUpKeychain, AKeychainThatNeverAnswersDoesNotHoldTheWindow) {
  test::run_in_child([this] {
    test::PrivateSession session(true);
    prepare(session, "600000");  // the deadline would hold the window for ten minutes
    session.stall_keyring();
    App& app = profile_page();
    gui_->settle(app_draw());
    EXPECT_TRUE(gui_->has_text(kNotSignedIn)) << "the window is drawn while the keychain holds the read";
    EXPECT_GT(app.rt.work().in_flight(), 0u) << "the read is still waiting on the keychain";
    session.resume_keyring();
    EXPECT_TRUE(frames_until_text("Signed in: ana <ana@x.org>")) << "the answer signs in once it comes";
  });
}

TEST_F(StartUpKeychain, AKeychainThatDoesNotAnswerInTimeIsNamed) {
  test::run_in_child([this] {
    test::PrivateSession session(true);
    prepare(session, "300");
    session.stall_keyring();
    profile_page();
    EXPECT_TRUE(frames_until_text(tr("settings.keychain_no_answer")));
    EXPECT_TRUE(gui_->has_text(kNotSignedIn));
    session.resume_keyring();
  });
}

TEST_F(StartUpKeychain, ALockedKeyringIsNamed) {
  test::run_in_child([this] {
    test::PrivateSession session(true);
    prepare(session, "10000");
    ASSERT_TRUE(session.lock_keyring());
    profile_page();
    EXPECT_TRUE(frames_until_text(tr("settings.keychain_locked")));
    EXPECT_TRUE(gui_->has_text(kNotSignedIn));
  });
}

}  // namespace
}  // namespace kavri::gui
