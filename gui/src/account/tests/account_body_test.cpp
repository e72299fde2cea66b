// The account section and the account menu drawn from their views alone, with no App: what
// each control asks for, and what a view shows.
#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>
#include <vector>

#include <kavri/test_gui/headless.hpp>

#include "account/account_views.hpp"
#include "i18n/i18n.hpp"

namespace kavri::gui {
namespace {

using test_gui::HeadlessGui;

class AccountBodies : public ::testing::Test {
 protected:
  // Every frame draws `body` in a window of its own; the intents of all frames are kept.
  HeadlessGui::Draw draw(std::function<AccountIntent(const AccountView&)> body) {
    return [this, body = std::move(body)] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(700, 900));
      ImGui::Begin("account");
      intents_.push_back(body(view_));
      ImGui::End();
    };
  }
  // Whether any frame asked for what `asked` tests.
  bool asked(const std::function<bool(const AccountIntent&)>& test) const {
    for (const auto& i : intents_)
      if (test(i)) return true;
    return false;
  }
  // Clicks the button `label` in the body and returns whether that asked for `test`.
  bool click_asks(const std::function<AccountIntent(const AccountView&)>& body, const std::string& label,
                  const std::function<bool(const AccountIntent&)>& test) {
    auto d = draw(body);
    gui_.settle(d);
    intents_.clear();
    EXPECT_FALSE(asked(test));
    if (!gui_.click_button(label, d)) {
      ADD_FAILURE() << "no button " << label;
      return false;
    }
    return asked(test);
  }
  static AccountView signed_in() {
    AccountView v;
    v.line = "Ann <ann@example.org>";
    v.plan = PlanLine{"Plus", "50 GB"};
    v.own_tag = "ann";
    v.receive_by_tag = true;
    v.inbox_connected = true;
    return v;
  }

  HeadlessGui gui_;
  AccountView view_;
  std::vector<AccountIntent> intents_;
};

const auto profile = [](const AccountView& v) { return account_profile_body(v); };
const auto menu = [](const AccountView& v) { return account_menu_body(v); };

TEST_F(AccountBodies, EachControlAsksForItsAction) {
  using Test = std::function<bool(const AccountIntent&)>;
  struct Case {
    const char* what;
    AccountView view;
    std::function<AccountIntent(const AccountView&)> body;
    std::string label;
    Test test;
  };
  AccountView out;
  AccountView untagged = signed_in();
  untagged.own_tag.reset();
  untagged.tag_choice_offered = true;
  AccountView locked = signed_in();
  locked.reset_offered = true;
  const Case cases[] = {
      {"section sign-in", out, profile, tr("settings.sign_in"), [](const AccountIntent& i) { return i.sign_in; }},
      {"section sign-out", signed_in(), profile, tr("settings.sign_out"), [](const AccountIntent& i) { return i.sign_out; }},
      {"section plan page", signed_in(), profile, tr("plan.manage"),
       [](const AccountIntent& i) { return i.open_url == std::optional<std::string>(kAccountPageUrl); }},
      {"section sign-in methods", signed_in(), profile, tr("settings.signin_methods"),
       [](const AccountIntent& i) { return i.open_url == std::optional<std::string>(kSignInMethodsUrl); }},
      {"section choose tag", untagged, profile, tr("tag.choose_menu"), [](const AccountIntent& i) { return i.choose_tag; }},
      {"menu sign-in", out, menu, tr("settings.sign_in"), [](const AccountIntent& i) { return i.sign_in; }},
      {"menu copy tag", signed_in(), menu, "@ann",
       [](const AccountIntent& i) { return i.copy_tag == std::optional<std::string>("@ann"); }},
      {"menu two-factor", signed_in(), menu, tr("settings.twofa"), [](const AccountIntent& i) { return i.two_factor; }},
      {"menu start over", locked, menu, tr("account.reset_profile"), [](const AccountIntent& i) { return i.reset_profile; }},
      {"menu choose tag", untagged, menu, tr("tag.choose_menu"), [](const AccountIntent& i) { return i.choose_tag; }},
      {"menu sign-out", signed_in(), menu, tr("settings.sign_out"), [](const AccountIntent& i) { return i.sign_out; }},
  };
  for (const auto& c : cases) {
    view_ = c.view;
    EXPECT_TRUE(click_asks(c.body, c.label, c.test)) << c.what;
  }
}

TEST_F(AccountBodies, TheReceiveByTagSwitchAsksForTheOtherValue) {
  view_ = signed_in();
  auto d = draw(profile);
  gui_.settle(d);
  const window::DrawnItem* sw = gui_.find(window::ItemKind::Checkbox, tr("tag.settings_enable"));
  ASSERT_NE(sw, nullptr);
  intents_.clear();
  gui_.click_at(sw->rect.center(), d);
  EXPECT_TRUE(asked([](const AccountIntent& i) { return i.receive_by_tag == std::optional<bool>(false); }));
}

TEST_F(AccountBodies, WhatEachViewShows) {
  // Signed in: the plan and both links; start over only for a locked profile.
  view_ = signed_in();
  gui_.settle(draw(menu));
  EXPECT_TRUE(gui_.has_text(tr_fill("plan.line", "", {{"plan", "Plus"}, {"limit", "50 GB"}})));
  EXPECT_EQ(gui_.find(window::ItemKind::Button, tr("account.reset_profile")), nullptr);
  // Signing in: the spinner's row asks for the next frame soon.
  view_ = AccountView{};
  view_.busy = true;
  intents_.clear();
  gui_.settle(draw(menu));
  EXPECT_TRUE(gui_.has_text(tr("settings.signing_in")));
  EXPECT_TRUE(asked([](const AccountIntent& i) { return i.repaint_after.has_value(); }));
  // Signed out with a locked keychain: the note under "Not signed in", in both.
  view_ = AccountView{};
  view_.keychain = KeychainNote::Locked;
  gui_.settle(draw(menu));
  EXPECT_TRUE(gui_.has_text(tr("settings.keychain_locked")));
  gui_.settle(draw(profile));
  EXPECT_TRUE(gui_.has_text(tr("settings.keychain_locked")));
  // Nothing is asked for while nobody clicks.
  intents_.clear();
  gui_.settle(draw(profile), 3);
  EXPECT_FALSE(asked([](const AccountIntent& i) {
    return i.sign_in || i.sign_out || i.two_factor || i.choose_tag || i.reset_profile || i.receive_by_tag || i.copy_tag ||
           i.open_url;
  }));
}

// A failed sign-in is said in words in the section and the menu; the keychain's own text, with
// its D-Bus names, is never drawn as a line of its own (it is the line's tooltip and in the log).
TEST_F(AccountBodies, AFailedSignInIsSaidInWords) {
  const struct {
    std::string error;
    const char* key;
  } cases[] = {
      {"keychain write: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name org.freedesktop.secrets "
       "was not provided by any .service files /org/freedesktop/secrets\nNo usable OS keychain on this host.",
       "settings.sign_in_failed_no_keychain"},
      {"keychain read: the keyring holding this entry is locked", "settings.sign_in_failed_locked"},
      {"keychain write: Cannot create an item in a locked collection\nNo usable OS keychain on this host.",
       "settings.sign_in_failed_locked"},
      {"the OS secret store (kavri.auth) did not answer within 3000 ms", "settings.sign_in_failed_no_answer"},
      {"discovery: connect to 127.0.0.1:1: Connection refused", "settings.sign_in_failed_unreachable"},
      {"redirect: no answer from the browser within 300 s", "settings.sign_in_failed"},
  };
  for (const char* lang : {"en", "de", "uk"}) {
    resolve_ui_language(lang);
    for (const auto& c : cases)
      for (const auto& body : {std::function<AccountIntent(const AccountView&)>(profile),
                               std::function<AccountIntent(const AccountView&)>(menu)}) {
        view_ = AccountView{};
        view_.error = c.error;
        gui_.settle(draw(body));
        EXPECT_TRUE(gui_.has_text(tr(c.key))) << lang << ": " << c.error;
        for (const auto& t : gui_.texts()) {
          EXPECT_EQ(t.find("/org/freedesktop"), std::string::npos) << lang << ": drawn: " << t;
          EXPECT_NE(t, c.error) << lang;
        }
      }
  }
  resolve_ui_language("en");
}

}  // namespace
}  // namespace kavri::gui
