// Headless frames of the account section, the reset-profile window and the account menu in
// the App: buttons clicked by their visible labels.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <kavri/auth/session.hpp>
#include <kavri/core/plan.hpp>
#include <kavri/core/token_store.hpp>
#include <kavri/core/userdirs.hpp>
#include <kavri/signal/state.hpp>
#include <kavri/test/scoped_env.hpp>
#include <kavri/tag/client.hpp>
#include <kavri/tag/tasks.hpp>
#include <kavri/test/tag_service.hpp>
#include <kavri/test_gui/empty_store.hpp>
#include <kavri/test_gui/headless.hpp>
#include <kavri/test_gui/headless_app.hpp>
#include <kavri/test_gui/session_status.hpp>

#include "i18n/i18n.hpp"
#include "account/account_tasks.hpp"
#include "account/account_views.hpp"
#include "shell/hosts.hpp"
#include "settings_tab/settings_rules.hpp"

namespace kavri::gui {
namespace {

namespace fs = std::filesystem;
using test_gui::HeadlessGui;
using test_gui::StoredSession;
using window::ItemKind;
using window::Key;

// Waits for a condition the code under test makes true; the limit only guards a hang.
template <class F>
bool test_gui_wait(F f) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct Calls {
  std::atomic<int> sign_outs{0};
  std::atomic<int> logins{0};
  // When set, the keychain delete of a sign-out waits until the test releases it.
  std::atomic<bool> hold_sign_out{false};
  std::promise<void> release_sign_out;
  std::shared_future<void> sign_out_released = release_sign_out.get_future().share();
};

class AccountViews : public test_gui::HeadlessAppTest {
 protected:
  void SetUp() override {
    set_up_profile("account-views");
    prepare();
    auth::set_session_store(store_ ? store_ : std::make_shared<test_gui::NothingStoredThenLocked>());
    AccountOps ops;
    auto calls = calls_;
    auto gate = gate_.get_future().share();
    ops.login = [calls, gate]() -> runtime::Task<Result<AccountTaskOutcome::Account>> {
      ++calls->logins;
      auto wait = [gate] { gate.wait(); };
      co_await runtime::spawn_blocking(std::move(wait));
      co_return fail("the browser step was not finished");
    };
    ops.configure_totp =
        []() -> runtime::Task<Result<std::pair<AccountTaskOutcome::Account, std::optional<std::string>>>> {
      co_return fail("no");
    };
    ops.fresh_token = []() -> runtime::Task<Result<std::string>> { co_return fail("no token"); };
    ops.sign_out = [calls] {
      ++calls->sign_outs;
      if (calls->hold_sign_out) calls->sign_out_released.wait();
    };
    ops.set_signal_token = [](std::optional<std::string>) {};
    set_account_ops_for_tests(ops);
    make_app();
    gui_->settle(draw(), 3);
  }
  void TearDown() override {
    gate_.set_value();
    if (calls_->hold_sign_out) calls_->release_sign_out.set_value();
    HeadlessAppTest::TearDown();
    set_account_ops_for_tests(std::nullopt);
    signal::clear_plan_limit();
    core::set_current_user(std::nullopt);
  }
  // Runs before the App is made, with the configuration root in place.
  virtual void prepare() {}
  void signed_out_page_offers_its_sign_in(Page page, const char* heading);
  HeadlessGui::Draw draw() { return app_draw(); }
  bool click(ItemKind kind, std::string_view label) {
    const auto* it = gui_->find(kind, label);
    if (!it) return false;
    gui_->click_at(it->rect.center(), draw());
    gui_->settle(draw());
    return true;
  }
  void sign_in_as(const char* line, const char* plan) {
    std::lock_guard lk(app_->shared.sign_in->m);
    auto& s = app_->shared.sign_in->value;
    s.account_line = line;
    s.plan = plan;
  }
  void open_profile_section() {
    app_->nav.overlays.settings = true;
    gui_->settle(draw());
    ASSERT_TRUE(click(ItemKind::Selectable, tr("settings.sec_profile")));
  }
  SignInState state() {
    std::lock_guard lk(app_->shared.sign_in->m);
    return app_->shared.sign_in->value;
  }

  std::shared_ptr<core::TokenStore> store_;  // the keychain's stored sign-in; none: empty
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
  std::promise<void> gate_;
};

// The keychain delete of a sign-out runs off the GUI thread: with the keychain held at a step
// the test controls, the window keeps drawing, already signed out, and the account poll signs
// nobody in until the delete has ended.
TEST_F(AccountViews, SigningOutDrawsFramesWhileTheKeychainDeleteHangs) {
  sign_in_as("Ada <ada@x.org>", "Pro");
  open_profile_section();
  calls_->hold_sign_out = true;
  ASSERT_TRUE(click(ItemKind::Button, tr("settings.sign_out")));
  ASSERT_TRUE(test_gui_wait([&] { return calls_->sign_outs.load() == 1; })) << "no keychain delete began";
  for (int i = 0; i < 5; ++i) {
    gui_->frame(draw());
    EXPECT_TRUE(gui_->has_text("\xE2\x9A\xA0 " + tr("settings.not_signed_in")));
  }
  EXPECT_TRUE(state().signing_out);
  calls_->release_sign_out.set_value();
  calls_->hold_sign_out = false;
  ASSERT_TRUE(settle_work(draw()));
  EXPECT_FALSE(state().signing_out);
  EXPECT_FALSE(state().account_line);
}

TEST_F(AccountViews, SectionSignsOutAndClearsTheServersLimits) {
  core::set_paid_plan_names({"plus", "pro", "team"});
  sign_in_as("Ada <ada@x.org>", "Pro");
  open_profile_section();
  EXPECT_TRUE(gui_->has_text("Signed in: Ada <ada@x.org>"));
  EXPECT_TRUE(gui_->has_text("Plan: pro · max unlimited"));
  EXPECT_TRUE(gui_->find(ItemKind::Button, tr("plan.manage")));
  signal::set_plan_limit("Pro", 0);
  gui_->settle(draw());
  EXPECT_TRUE(gui_->has_text("Plan: Pro · max " + tr("plan.unlimited")));

  ASSERT_TRUE(click(ItemKind::Button, tr("settings.sign_out")));
  ASSERT_TRUE(settle_work(draw()));
  EXPECT_EQ(calls_->sign_outs.load(), 1);
  EXPECT_FALSE(signal::current_plan_limit()) << "no account's limit outlives its sign-out";
  auto s = state();
  EXPECT_FALSE(s.account_line);
  EXPECT_EQ(s.generation, 1u);
  EXPECT_TRUE(gui_->has_text("\xE2\x9A\xA0 " + tr("settings.not_signed_in")));
  EXPECT_FALSE(gui_->find(ItemKind::Button, tr("plan.manage")));
  EXPECT_FALSE(gui_->has_text("Plan: pro · max unlimited")) << "no plan line without plan and limit";
}

TEST_F(AccountViews, SignInShowsSigningInUntilTheTaskEnds) {
  open_profile_section();
  ASSERT_TRUE(click(ItemKind::Button, tr("settings.sign_in")));
  EXPECT_TRUE(gui_->has_text(tr("settings.signing_in")));
  EXPECT_FALSE(gui_->find(ItemKind::Button, tr("settings.sign_in"))) << "not offered again while it runs";
  ASSERT_TRUE(test_gui_wait([&] { return calls_->logins.load() == 1; })) << "one task, started on the runtime";
  gate_.set_value();
  gate_ = std::promise<void>();
  ASSERT_TRUE(test_gui_wait([&] { return !state().in_flight; }));
  gui_->settle(draw());
  // The failure in words; its own text is the line's tooltip and in the log.
  EXPECT_TRUE(gui_->has_text(tr("settings.sign_in_failed")));
  EXPECT_FALSE(gui_->has_text("the browser step was not finished"));
  EXPECT_TRUE(gui_->find(ItemKind::Button, tr("settings.sign_in")));
}

// An account page while signed out: only its own sign-in prompt, whose button starts the
// sign-in; signed in, the page goes to its service. Each page in a window of its own, so one
// page's load after its sign-in cannot reach the other's.
void AccountViews::signed_out_page_offers_its_sign_in(Page page, const char* heading) {
  app_->set_page(page);
  gui_->settle(draw());
  ASSERT_TRUE(gui_->has_text(tr(heading)));
  ASSERT_TRUE(click(ItemKind::Button, tr("cloud.signin_button")));
  ASSERT_TRUE(test_gui_wait([&] { return calls_->logins.load() == 1; })) << "the button starts the sign-in";
  gate_.set_value();
  gate_ = std::promise<void>();
  ASSERT_TRUE(test_gui_wait([&] { return !state().in_flight; }));
  {
    std::lock_guard lk(app_->shared.sign_in->m);
    app_->shared.sign_in->value.account_id = "sub-pages";
  }
  gui_->settle(draw());
}

TEST_F(AccountViews, TheSkyvelPageSignedOutOffersItsSignIn) {
  signed_out_page_offers_its_sign_in(Page::Cloud, "cloud.signin_needed");
  // Signed in, the Skyvel page asks its service; it offers the sign-in again only when the
  // service says the account is not signed in (here it has no token), not before.
  EXPECT_TRUE(app_->cloud.last_status_request) << "signed in: the page connects";
}

TEST_F(AccountViews, TheRequestPageSignedOutOffersItsSignIn) {
  signed_out_page_offers_its_sign_in(Page::Requests, "request.signin_needed");
  // The request page loads at once; without a token its service turns it down, and the page
  // then offers the sign-in again, so the prompt may be back by now.
  EXPECT_TRUE(app_->requests.tab.last_attempt.has_value()) << "signed in: the page loads";
}

TEST_F(AccountViews, ResetWindowCancelEscapeAndANotLockedProfile) {
  app_->nav.modals.profile_reset = true;
  gui_->settle(draw());
  EXPECT_TRUE(gui_->has_text(tr("account.reset_profile_body")));
  ASSERT_TRUE(click(ItemKind::Button, tr("common.cancel")));
  EXPECT_FALSE(app_->nav.modals.profile_reset);
  EXPECT_FALSE(gui_->has_text(tr("account.reset_profile_body")));

  app_->nav.modals.profile_reset = true;
  gui_->settle(draw());
  gui_->press_key(Key::Escape, {}, draw());
  gui_->settle(draw());
  EXPECT_FALSE(app_->nav.modals.profile_reset);
  EXPECT_TRUE(app_->messages.notices.empty());

  app_->nav.modals.profile_reset = true;
  gui_->settle(draw());
  ASSERT_TRUE(click(ItemKind::Button, tr("account.reset_profile_confirm")));
  EXPECT_FALSE(app_->nav.modals.profile_reset);
  ASSERT_TRUE(test_gui_wait([&] {  // the reset works off the GUI thread; its answer comes at a frame
    gui_->frame(draw());
    return !app_->messages.notices.empty();
  }));
  ASSERT_EQ(app_->messages.notices.size(), 1u);
  EXPECT_EQ(app_->messages.notices[0], "the profile is not locked — nothing to reset");
}

TEST_F(AccountViews, AccountMenuOffersStartOverOnlyForALockedProfile) {
  sign_in_as("Ada <ada@x.org>", "free");
  gui_->settle(draw());
  const auto* row = gui_->find(ItemKind::Text, "Ada <ada@x.org>");
  ASSERT_TRUE(row);
  gui_->click_at(row->rect.center(), draw());
  gui_->settle(draw());
  EXPECT_TRUE(gui_->find(ItemKind::Button, tr("settings.twofa")));
  EXPECT_TRUE(gui_->has_text("ada@x.org"));
  EXPECT_FALSE(gui_->find(ItemKind::Button, tr("account.reset_profile"))) << "nobody is current";

  // A current account whose folder is sealed and whose key is not here (the settings are
  // reloaded for it; the popup is opened again afterwards).
  core::set_current_user("sub-1");
  const fs::path dir = core::user_state_dir().value();
  fs::create_directories(dir);
  std::ofstream(dir / ".sealed") << R"({"gen":1,"signal":"ws://127.0.0.1:1/ws","v":1})";
  ASSERT_TRUE(core::profile_is_sealed());
  ASSERT_TRUE(settle_work(draw()));  // the settings read, off the GUI thread, looks at the seal
  app_->settings.security_profile = agent::SecurityLevel::Standard;
  gui_->settle(draw());
  if (!gui_->find(ItemKind::Button, tr("settings.twofa"))) {
    row = gui_->find(ItemKind::Text, "Ada <ada@x.org>");
    ASSERT_TRUE(row);
    gui_->click_at(row->rect.center(), draw());
    gui_->settle(draw());
  }
  ASSERT_TRUE(click(ItemKind::Button, tr("account.reset_profile")));
  EXPECT_TRUE(app_->nav.modals.profile_reset);
}

TEST_F(AccountViews, AnAccountChangeDropsThePreviousAccountsOffersToastsAndIdlePeer) {
  auto change_account = [&](const char* id) {
    std::lock_guard lk(app_->shared.sign_in->m);
    app_->shared.sign_in->value.account_id = id;
  };
  auto set_peer = [&] {
    std::lock_guard lk(app_->transfer.control.peer_identity->m);
    app_->transfer.control.peer_identity->value = PeerIdentity{"bob", std::nullopt, true};
  };
  auto peer = [&] {
    std::lock_guard lk(app_->transfer.control.peer_identity->m);
    return app_->transfer.control.peer_identity->value.has_value();
  };
  push_toast(app_->messages.toasts, "t", "b", NotifyTarget::offers(), std::chrono::steady_clock::now());
  app_->transfer.control.accepted_offer = AcceptedOffer{};
  app_->transfer.control.offer_send = true;
  app_->tag.offers.offer_request = true;
  app_->tag.offers.recipient = "bob";
  app_->tag.offers.outgoing_offer = OwnOffer{};
  app_->tag.offer_sender_seen = OfferSenderSeen{"carol", true};
  {
    std::lock_guard lk(app_->avatar.slot->m);
    app_->avatar.slot->value = AvatarSlot{"https://pictures.example/a.png", window::RgbaImage{}};
  }
  set_peer();
  change_account("sub-a");
  gui_->frame(draw());
  EXPECT_TRUE(app_->messages.toasts.items.empty());
  EXPECT_FALSE(app_->transfer.control.accepted_offer);
  EXPECT_FALSE(app_->transfer.control.offer_send);
  EXPECT_FALSE(app_->tag.offers.offer_request);
  EXPECT_FALSE(app_->tag.offers.recipient);
  EXPECT_FALSE(app_->tag.offers.outgoing_offer);
  EXPECT_FALSE(app_->tag.offer_sender_seen) << "the previous account's sender choice goes";
  {
    std::lock_guard lk(app_->avatar.slot->m);
    EXPECT_FALSE(app_->avatar.slot->value.url) << "no picture of the previous account is picked up";
  }
  EXPECT_FALSE(peer()) << "idle: the session peer goes";
  EXPECT_EQ(app_->profile.last_account_id, "sub-a");
  {
    std::lock_guard lk(app_->shared.profile_key_fetch->m);
    EXPECT_FALSE(std::holds_alternative<ProfileKeyFetch::Failed>(app_->shared.profile_key_fetch->value.state));
  }

  // While a transfer runs, its peer record stays through the reload.
  set_peer();
  test_gui::set_session_status(*app_, agent::SessionStatus::Connected);
  change_account("sub-b");
  gui_->frame(draw());
  EXPECT_TRUE(peer());
  test_gui::set_session_status(*app_, agent::SessionStatus::Idle);
}

TEST_F(AccountViews, AReloadForTheSameAccountAlsoDropsTheOfferRecords) {
  // After a profile reset the account stays the same: the tag state is not reset by its own
  // account check, so the reload itself must drop the offer records.
  app_->tag.offers.offer_request = true;
  app_->tag.offers.recipient = "bob";
  app_->tag.offers.outgoing_offer = OwnOffer{};
  app_->transfer.control.offer_send = true;
  app_->tag.picker.input = "bo";
  app_->tag.picker.lookup_running = true;
  const auto lookup_generation = app_->tag.picker.lookup_generation;
  app_->hosts->account.reload_user_state(app_->profile.last_account_id);
  EXPECT_TRUE(app_->tag.picker.input.empty()) << "the Send page's recipient text is emptied";
  EXPECT_FALSE(app_->tag.picker.lookup_running);
  EXPECT_GT(app_->tag.picker.lookup_generation, lookup_generation) << "a running lookup's answer is dropped";
  EXPECT_FALSE(app_->tag.offers.offer_request);
  EXPECT_FALSE(app_->tag.offers.recipient);
  EXPECT_FALSE(app_->tag.offers.outgoing_offer);
  EXPECT_FALSE(app_->transfer.control.offer_send);
}

TEST_F(AccountViews, AReloadForTheSameAccountStartsTheRequestPageAfresh) {
  // A profile reset keeps the account: the request page's own account check sees no change,
  // so the reload itself gives the page a fresh state (no portals, packages or notices of the
  // profile that was reset).
  app_->requests.built_for = app_->profile.last_account_id;
  app_->requests.tab.portals.push_back(Portal{});
  app_->requests.tab.notified_ids.insert("pkg-1");
  app_->requests.tab.portals_loaded = true;
  app_->requests.tab.error = "earlier failure";
  app_->hosts->account.reload_user_state(app_->profile.last_account_id);
  EXPECT_TRUE(app_->requests.tab.portals.empty());
  EXPECT_TRUE(app_->requests.tab.notified_ids.empty());
  EXPECT_FALSE(app_->requests.tab.portals_loaded);
  EXPECT_FALSE(app_->requests.tab.error);
  EXPECT_EQ(app_->requests.built_for, app_->profile.last_account_id);
}

TEST_F(AccountViews, ALockedProfileWhoseFetchFailsGetsTheNoticeOnce) {
  // A signed-in account whose folder is sealed and whose key service cannot be reached (no
  // access token: nothing is sent).
  core::set_current_user("sub-l");
  const fs::path dir = core::user_state_dir().value();
  fs::create_directories(dir);
  std::ofstream(dir / ".sealed") << R"({"gen":1,"signal":"ws://127.0.0.1:1/ws","v":1})";
  auth::clear_access_token_cache();
  {
    std::lock_guard lk(app_->shared.sign_in->m);
    app_->shared.sign_in->value.account_id = "sub-l";
  }
  auto fetch_failed = [&] {
    std::lock_guard lk(app_->shared.profile_key_fetch->m);
    return std::holds_alternative<ProfileKeyFetch::Failed>(app_->shared.profile_key_fetch->value.state);
  };
  gui_->frame(draw());
  ASSERT_TRUE(settle_work(draw()));  // the settings read, off the GUI thread, looks at the seal
  EXPECT_TRUE(app_->profile.locked);
  ASSERT_TRUE(test_gui_wait([&] { return fetch_failed(); }));
  for (int i = 0; i < 6; ++i) gui_->frame(draw());
  const std::string notice = tr("account.profile_locked");
  auto count = [&] { return std::count(app_->messages.notices.begin(), app_->messages.notices.end(), notice); };
  EXPECT_EQ(count(), 1) << "once, however many frames follow";
  // The poll re-arms a failed fetch: a new fetch runs, and still no second notice.
  {
    std::lock_guard lk(app_->shared.profile_key_fetch->m);
    EXPECT_TRUE(rearm_fetch(app_->shared.profile_key_fetch->value, true));
  }
  gui_->frame(draw());
  ASSERT_TRUE(test_gui_wait([&] { return fetch_failed(); }));
  for (int i = 0; i < 3; ++i) gui_->frame(draw());
  EXPECT_EQ(count(), 1);
  // Signing out resets the fetch and the notice flag.
  {
    std::lock_guard lk(app_->shared.sign_in->m);
    app_->shared.sign_in->value.account_id.reset();
  }
  gui_->frame(draw());
  EXPECT_FALSE(app_->profile.locked_notice_shown);
  std::lock_guard lk(app_->shared.profile_key_fetch->m);
  EXPECT_TRUE(std::holds_alternative<ProfileKeyFetch::NotStarted>(app_->shared.profile_key_fetch->value.state));
}

// Whether the profile is sealed is looked at with the settings read after a change of
// account (off the GUI thread), never by the frame: a seal marker that appears behind the
// window's back changes nothing, frame after frame, until the next change of account reads
// the folder again; until that read has ended the seal is not known and start-over is not
// offered.
TEST_F(AccountViews, TheSealIsLookedAtWithTheSettingsReadNotEveryFrame) {
  core::set_current_user("sub-s");
  ASSERT_TRUE(settle_work(draw()));
  EXPECT_EQ(app_->profile.sealed, std::optional<bool>(false));
  EXPECT_FALSE(app_->profile.locked);
  const fs::path dir = core::user_state_dir().value();
  std::ofstream(dir / ".sealed") << R"({"gen":1,"signal":"ws://127.0.0.1:1/ws","v":1})";
  ASSERT_TRUE(core::profile_is_sealed());
  for (int i = 0; i < 5; ++i) {
    gui_->frame(draw());
    EXPECT_EQ(app_->profile.sealed, std::optional<bool>(false));
    EXPECT_FALSE(profile_reset_offered(app_->profile));
  }
  // Away and back: the folder is read again, and now it is sealed and locked.
  core::set_current_user(std::nullopt);
  ASSERT_TRUE(settle_work(draw()));
  EXPECT_EQ(app_->profile.sealed, std::optional<bool>(false)) << "nobody signed in";
  std::promise<void> release;
  auto released = release.get_future().share();
  // A failed check still lets the read go on (the App's end waits for it).
  struct Release {
    std::promise<void>& p;
    ~Release() {
      try {
        p.set_value();
      } catch (const std::future_error&) {
      }
    }
  } release_at_end{release};
  auto real = app_->settings_writes.reader;
  app_->settings_writes.reader = [released, real](const std::optional<std::string>& owner,
                                                  const std::optional<std::uint32_t>& key) {
    released.wait();
    return real(owner, key);
  };
  core::set_current_user("sub-s");
  for (int i = 0; i < 3; ++i) gui_->frame(draw());
  EXPECT_FALSE(app_->profile.sealed.has_value()) << "not known while the read runs";
  EXPECT_FALSE(profile_reset_offered(app_->profile));
  release.set_value();
  ASSERT_TRUE(settle_work(draw()));
  EXPECT_EQ(app_->profile.sealed, std::optional<bool>(true));
  EXPECT_TRUE(app_->profile.locked);
  EXPECT_TRUE(profile_reset_offered(app_->profile));
}

// The keychain holds a stored sign-in of "u-1" (so the App starts signed in, as after a
// restart); the account's settings name the tag-service double as the signalling server and
// its access token is cached, so the tag steps of the frame talk to the double.
class TagGroup : public AccountViews {
 protected:
  explicit TagGroup(std::string tag = "ada", bool receiving = true) : tag_(std::move(tag)), receiving_(receiving) {}
  void prepare() override {
    core::set_paid_plan_names({});  // the App's start-up names them
    svc_.emplace(rt_);
    svc_->add_account("tok-1", "u-1", tag_);
    auth::cache_access_token("tok-1", auth::now_seconds() + 3600);
    if (!receiving_) {
      // Receiving by tag switched off at the service beforehand (another device of the account).
      auto ch = runtime::unbounded_channel<tag::TagMsg>();
      rt_.spawn(tag::tag_settings_task(tag::tag_client_new(url()), tag::TagPost{ch.first, [] {}, 0}, false)).wait();
    }
    core::set_current_user("u-1");
    const fs::path dir = core::user_state_dir().value();
    fs::create_directories(dir);
    std::ofstream(dir / "gui_settings.json")
        << R"({"settings_rev": 1, "security_profile": "standard", "tag_enabled": )" << (receiving_ ? "true" : "false")
        << R"(, "signal": ")" + url() + R"("})";
    core::set_current_user(std::nullopt);
    store_ = std::make_shared<StoredSession>(auth::encode_stored(
        auth::Stored{"rt", "u-1", "ana", "ana@x.org", std::nullopt, "pro", "https://issuer.invalid", "c"}));
  }
  void TearDown() override {
    AccountViews::TearDown();
    auth::clear_access_token_cache();
  }
  std::string url() const { return "ws://" + svc_->origin().substr(7) + "/ws"; }
  // Frames until the condition holds (the tag replies come through the runtime).
  template <class F>
  bool frames_until(F f) {
    return test_gui_wait([&] {
      gui_->frame(draw());
      return f();
    });
  }
  std::vector<std::string> settings_puts() const {
    std::vector<std::string> out;
    for (const auto& r : svc_->requests())
      if (r.method == "PUT" && r.target == "/tag/settings") out.push_back(r.body);
    return out;
  }
  bool switch_on() const { return app_->settings.tag_enabled; }

  std::string tag_;
  bool receiving_ = true;
  runtime::Runtime rt_{1};
  std::optional<test::TagService> svc_;
};

TEST_F(TagGroup, SectionShowsTheTagAndTheSwitchTellsTheService) {
  ASSERT_EQ(app_->settings.signal, url()) << "the account's settings were loaded";
  open_profile_section();
  ASSERT_TRUE(frames_until([&] { return gui_->has_text("Your tag: @ada"); }));
  EXPECT_TRUE(gui_->has_text("Plan: pro · max unlimited")) << "a stored paid plan shows as paid";
  EXPECT_TRUE(app_->settings.tag_enabled);
  EXPECT_TRUE(gui_->has_text(tr("tag.inbox_offline"))) << "the double has no live inbox";
  EXPECT_FALSE(gui_->find(ItemKind::Button, tr("tag.choose_menu")));

  ASSERT_TRUE(click(ItemKind::Checkbox, tr("tag.settings_enable")));
  EXPECT_FALSE(app_->settings.tag_enabled);
  EXPECT_FALSE(app_->tag.enabled_on_server);
  EXPECT_FALSE(app_->tag.inbox_task) << "switching off stops the live inbox";
  EXPECT_FALSE(gui_->has_text(tr("tag.inbox_offline"))) << "not shown while receiving is off";
  ASSERT_TRUE(test_gui_wait([&] { return settings_puts().size() == 1; }));
  EXPECT_EQ(settings_puts()[0], R"({"enabled":false})");
  // The service's answer comes back through the tag results and keeps the switch off.
  for (int i = 0; i < 4; ++i) gui_->frame(draw());
  EXPECT_FALSE(app_->settings.tag_enabled);
  EXPECT_FALSE(app_->tag.inbox_task);
}

class ReceivingOff : public TagGroup {
 protected:
  ReceivingOff() : TagGroup("ada", false) {}
};

TEST_F(ReceivingOff, SwitchingOnTellsTheServiceAndStartsTheInbox) {
  open_profile_section();
  ASSERT_TRUE(frames_until([&] { return gui_->has_text("Your tag: @ada"); }));
  EXPECT_FALSE(app_->settings.tag_enabled) << "as the service has it";
  EXPECT_FALSE(app_->tag.inbox_task);
  EXPECT_FALSE(gui_->has_text(tr("tag.inbox_offline")));
  const auto puts_before = settings_puts().size();

  ASSERT_TRUE(click(ItemKind::Checkbox, tr("tag.settings_enable")));
  EXPECT_TRUE(app_->settings.tag_enabled);
  ASSERT_TRUE(test_gui_wait([&] { return settings_puts().size() == puts_before + 1; }));
  EXPECT_EQ(settings_puts().back(), R"({"enabled":true})");
  ASSERT_TRUE(frames_until([&] { return app_->tag.enabled_on_server && app_->tag.inbox_task.has_value(); }))
      << "on: the live inbox is started";
  gui_->settle(draw());
  EXPECT_TRUE(gui_->has_text(tr("tag.inbox_offline"))) << "the double has no live inbox";
}

TEST_F(TagGroup, MenuShowsTheTagFirstAndCopiesIt) {
  ASSERT_TRUE(frames_until([&] { return app_->tag.own_tag.has_value(); }));
  gui_->settle(draw());
  const auto* row = gui_->find(ItemKind::Text, "@ada");  // the sidebar's row names the claimed tag
  ASSERT_TRUE(row);
  gui_->click_at(row->rect.center(), draw());
  gui_->settle(draw());
  const auto* first = gui_->find(ItemKind::Heading, "@ada");
  ASSERT_TRUE(first) << "the tag is the strong label";
  const auto* name = gui_->find(ItemKind::Text, "ana");
  ASSERT_TRUE(name) << "name and address weak under the tag";
  EXPECT_LT(first->rect.min.y, name->rect.min.y);
  EXPECT_FALSE(gui_->find(ItemKind::Heading, "ana"));
  ASSERT_TRUE(click(ItemKind::Button, "@ada"));
  const char* copied = ImGui::GetClipboardText();
  ASSERT_TRUE(copied);
  EXPECT_STREQ(copied, "@ada");
  ASSERT_TRUE(app_->messages.flash_message);
  EXPECT_EQ(app_->messages.flash_message->text, tr("tag.copy_toast"));
}

class NoTagYet : public TagGroup {
 protected:
  NoTagYet() : TagGroup("") {}
};

TEST_F(NoTagYet, ChooseButtonsOpenTheClaimWindowAndTheSwitchSendsNothing) {
  ASSERT_TRUE(frames_until([&] { return app_->tag.profile_loaded; }));
  gui_->settle(draw());
  EXPECT_TRUE(gui_->has_text(tr("tag.claim_body"))) << "receiving on and no tag: the claim prompt comes up";
  app_->tag.claim_marks.claim_dismissed = true;  // answered "Later"
  open_profile_section();
  EXPECT_TRUE(gui_->has_text(tr("tag.settings_unclaimed")));
  EXPECT_FALSE(gui_->has_text(tr("tag.inbox_offline"))) << "no tag, no inbox line";
  // Switching off without a tag changes the setting and the mirror only.
  ASSERT_TRUE(click(ItemKind::Checkbox, tr("tag.settings_enable")));
  EXPECT_FALSE(app_->settings.tag_enabled);
  EXPECT_FALSE(app_->tag.enabled_on_server);
  for (int i = 0; i < 3; ++i) gui_->frame(draw());
  EXPECT_TRUE(settings_puts().empty());

  ASSERT_TRUE(click(ItemKind::Button, tr("tag.choose_menu")));
  EXPECT_TRUE(app_->tag.claim_marks.claim_requested);
  EXPECT_TRUE(gui_->has_text(tr("tag.claim_body"))) << "the claim window is up";
}

TEST_F(NoTagYet, MenuOffersChooseYourTag) {
  ASSERT_TRUE(frames_until([&] { return app_->tag.profile_loaded; }));
  app_->tag.claim_marks.claim_dismissed = true;  // the start-up prompt was answered "Later"
  gui_->settle(draw());
  const auto* row = gui_->find(ItemKind::Text, "ana <ana@x.org>");
  ASSERT_TRUE(row);
  gui_->click_at(row->rect.center(), draw());
  gui_->settle(draw());
  EXPECT_TRUE(gui_->find(ItemKind::Heading, "ana")) << "without a tag the name is the strong label";
  ASSERT_TRUE(click(ItemKind::Button, tr("tag.choose_menu")));
  EXPECT_TRUE(app_->tag.claim_marks.claim_requested);
}

// The account window (opened from the status bar's plan line) offers "Choose your @tag…" too;
// it gives way to the claim window.
TEST_F(NoTagYet, TheAccountWindowOffersChooseYourTagAndGivesWayToTheClaimWindow) {
  ASSERT_TRUE(frames_until([&] { return app_->tag.profile_loaded; }));
  app_->tag.claim_marks.claim_dismissed = true;  // the start-up prompt was answered "Later"
  app_->cloud.status = cloud::CloudStatus{};
  app_->cloud.status->plan = "pro";
  app_->nav.modals.account_window = true;
  gui_->settle(draw());
  ASSERT_TRUE(gui_->has_text(tr_fill("cloud.plan_line", "", {{"plan", "PRO"}}))) << "the account window is up";
  EXPECT_FALSE(gui_->has_text(tr("tag.claim_body")));
  ASSERT_TRUE(click(ItemKind::Button, tr("tag.choose_menu")));
  gui_->settle(draw());
  EXPECT_FALSE(app_->nav.modals.account_window);
  EXPECT_TRUE(app_->tag.claim_marks.claim_requested);
  EXPECT_TRUE(gui_->has_text(tr("tag.claim_body"))) << "the claim window is up";
}

TEST_F(AccountViews, MenuShowsASpinnerWhileSigningIn) {
  {
    std::lock_guard lk(app_->shared.sign_in->m);
    app_->shared.sign_in->value.in_flight = true;
  }
  gui_->settle(draw());
  const auto* row = gui_->find(ItemKind::Text, tr("settings.not_signed_in"));
  if (!row) row = gui_->find(ItemKind::Text, tr("settings.signing_in"));
  ASSERT_TRUE(row);
  gui_->click_at(row->rect.center(), draw());
  gui_->settle(draw());
  const auto& items = gui_->record().items;
  auto in_menu = [&](ItemKind kind, const std::string& label) {
    return std::any_of(items.begin(), items.end(), [&](const window::DrawnItem& it) {
      return it.kind == kind && it.label == label && it.window.starts_with("##Popup");
    });
  };
  EXPECT_TRUE(in_menu(ItemKind::Text, tr("settings.signing_in"))) << "the menu's signing-in row";
  EXPECT_FALSE(in_menu(ItemKind::Button, tr("settings.sign_in"))) << "no button follows the row";
  EXPECT_FALSE(in_menu(ItemKind::Text, tr("settings.sign_in_hint")));
  {
    std::lock_guard lk(app_->shared.sign_in->m);
    app_->shared.sign_in->value.in_flight = false;
  }
}

}  // namespace
}  // namespace kavri::gui
