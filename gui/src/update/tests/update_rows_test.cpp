// The Update section's rows and the update-required banner in headless frames of the App:
// what each state shows, which buttons are enabled, and what a click starts.
#include <gtest/gtest.h>
#include <imgui.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <kavri/auth/session.hpp>
#include <kavri/core/token_store.hpp>
#include <kavri/signal/state.hpp>
#include <kavri/test/scoped_env.hpp>
#include <kavri/test/temp_dir.hpp>
#include <kavri/test_gui/headless.hpp>
#include <kavri/test_gui/empty_store.hpp>
#include <kavri/test_gui/headless_app.hpp>
#include <kavri/test_gui/session_status.hpp>

#include "i18n/i18n.hpp"
#include "shell/app.hpp"
#include "shell/router.hpp"
#include "update/staging.hpp"
#include "update/update_rows.hpp"
#include <fmt/format.h>

namespace kavri::gui {
namespace {

namespace fs = std::filesystem;
using test_gui::HeadlessGui;
using window::ItemKind;
using namespace update;

// Drives the Update section and the update-required banner by writing states into shared data,
// drawing headless frames and reading back the text and buttons that were drawn. The fixture
// builds a whole App with the settings overlay open. A state goes in through set_state and is
// drawn until the frames settle, then items are looked up by their translated label. Clicks can
// start tasks that store an outcome from elsewhere, so those tests poll the shared state with a
// time limit. The plain tests further down hand-build a view, a notice or a settings file instead
// of using the fixture.
Asset off_site_asset() {
  // Refused by the download before any network access.
  return Asset{"linux-amd64", "installer", "kavri-0.29.0-linux.bin", "https://elsewhere.example/k.bin",
               std::string(64, 'a'), ""};
}

class UpdateRows : public test_gui::HeadlessAppTest {
 protected:
  // The profile is set up before the App is made. The staged installer is held outside the App, so
  // it is cleared here; otherwise one left by an earlier test could satisfy an install that ought
  // to fail.
  void SetUp() override {
    set_up_profile("update-rows");
    make_app();
    app_->nav.overlays.settings = true;
    app_->settings_page.section = 5;  // Update
    set_staged_installer(std::nullopt);
    gui_->settle(draw(), 3);
  }
  // The upgrade notice lives in process-wide signal state, not in the App, so it would show up in
  // the next test if it were not cleared here.
  void TearDown() override {
    HeadlessAppTest::TearDown();
    signal::clear_server_state();
  }
  // One call of the returned function is one frame of the App. The frame object is gone when the
  // call ends, so the close request is copied into closed_.
  HeadlessGui::Draw draw() {
    return [this] {
      window::Frame f(queue_.handle());
      app_->update(f);
      closed_ = closed_ || f.close_cmd;
    };
  }
  // Writes the state directly, without any task, and then draws, so that lookups made afterwards
  // see rows for this state and not the previous one.
  void set_state(UpdateState s) {
    store(*app_->shared.update, std::move(s));
    gui_->settle(draw());
  }
  UpdateState state() { return load(*app_->shared.update); }
  // Frames until the state is no longer `s` (a task stored its outcome).
  UpdateState wait_until_not(const std::function<bool(const UpdateState&)>& still) {
    // At most 2000 waits of 5 ms, about 10 s, with no frame drawn meanwhile. On a timeout the
    // unchanged state is returned and the caller's check of its type fails. The draw that follows
    // brings the rows up to date with the outcome.
    for (int i = 0; i < 2000 && still(state()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    gui_->settle(draw());
    return state();
  }
  // Null when no such button was drawn, so callers assert the pointer before they read enabled
  // from it. The key is translated first, which ties the lookup to the current language.
  const window::DrawnItem* button(std::string_view key) { return gui_->find(ItemKind::Button, tr(key)); }
  // Busy is not a flag of its own here: a connected session is what makes the section hold its
  // buttons, and an idle one releases them.
  void set_busy(bool busy) {
    test_gui::set_session_status(*app_, busy ? agent::SessionStatus::Connected : agent::SessionStatus::Idle);
  }

  // Stays true once a frame has asked to close, however many frames follow.
  bool closed_ = false;
};

TEST_F(UpdateRows, EachStateShowsItsLines) {
  struct Case {
    const char* name;
    UpdateState s;
    // False for Checking and Downloading, the two states in which work is already running.
    bool check_enabled;
    std::vector<std::string> shown;
    std::vector<std::string> buttons;  // enabled buttons besides Check now
  };
  const Available avail{"0.29.0", "https://kavri.app/notes/0.29.0", off_site_asset()};
  const Case cases[] = {
      {"idle", Idle{}, true, {}, {}},
      {"checking", Checking{}, false, {tr("update.checking")}, {}},
      {"up to date", UpToDate{}, true, {tr("update.up_to_date")}, {}},
      {"available", avail, true,
       {tr_fill("update.available", "", {{"version", "0.29.0"}}), "kavri-0.29.0-linux.bin", tr("update.whats_new")},
       {"update.install"}},
      {"downloading", Downloading{}, false, {tr("update.downloading")}, {}},
      {"ready", Ready{"0.29.0", "/x/kavri-0.29.0-setup.bin"}, true,
       {tr_fill("update.ready", "", {{"version", "0.29.0"}})}, {"update.install_now"}},
      {"failed", Failed{"checksum mismatch"}, true, {tr_fill("update.failed", "", {{"error", "checksum mismatch"}})}, {}},
  };
  // The states are set one after another on the same App, so each row also shows that nothing
  // needed by the next state is lost. The case name is added to each message to tell the rows
  // apart.
  for (const auto& c : cases) {
    set_state(c.s);
    // The running version, 0.28.1, is expected beside every state, also when 0.29.0 is on offer or
    // ready.
    EXPECT_TRUE(gui_->has_text(tr_fill("settings.about_version", "", {{"version", "0.28.1"}}))) << c.name;
    const auto* check = button("settings.check_now");
    ASSERT_TRUE(check) << c.name;
    EXPECT_EQ(check->enabled, c.check_enabled) << c.name;
    for (const auto& t : c.shown) EXPECT_TRUE(gui_->has_text(t)) << c.name << ": " << t;
    for (const auto& b : c.buttons) {
      ASSERT_TRUE(button(b)) << c.name << ": " << b;
      EXPECT_TRUE(button(b)->enabled) << c.name << ": " << b;
    }
    // No session was made busy in this test, so the line that explains held buttons must be absent
    // in every state.
    EXPECT_FALSE(gui_->has_text(tr("update.busy"))) << c.name;
  }
  // Without release notes there is no What's new link.
  set_state(Available{"0.29.0", "", off_site_asset()});
  EXPECT_FALSE(gui_->has_text(tr("update.whats_new")));
}

TEST_F(UpdateRows, ARefusedAddressOrARedirectIsSaidInTheWindowsLanguage) {
  // A Failed carries the English message, a translation key and the values to fill in. The key and
  // the values let the window rebuild the sentence in another language.
  const Failed redirect{"the server answered with a redirect (HTTP 302) to https://m.example/; redirects are not followed",
                        "update.redirect",
                        {{"status", "302"}, {"target", "https://m.example/"}}};
  const Failed refused{"Kavri 0.29.0 is announced, …", "update.installer_refused",
                       {{"version", "0.29.0"}, {"url", "http://kavri.app/k.bin"}, {"site", "https://kavri.app/"}}};
  // Drawn before any language change, this failure shows its English message unchanged.
  set_state(redirect);
  EXPECT_TRUE(gui_->has_text(tr_fill("update.failed", "", {{"error", redirect.message}})));
  for (const char* lang : {"de", "ru"}) {
    // The language applies beyond this App, so it is switched before the state is drawn and put
    // back to English at the end for the tests that follow.
    resolve_ui_language(lang);
    for (const Failed& f : {redirect, refused}) {
      set_state(f);
      const std::string shown = failed_text(f);
      EXPECT_NE(shown, f.message) << lang;
      for (const auto& [name, value] : f.fills) EXPECT_NE(shown.find(value), std::string::npos) << lang << " " << name;
      EXPECT_TRUE(gui_->has_text(tr_fill("update.failed", "", {{"error", shown}}))) << lang;
    }
  }
  resolve_ui_language("en");
}

TEST_F(UpdateRows, ATransferInProgressHoldsDownloadAndInstall) {
  set_busy(true);
  set_state(Available{"0.29.0", "", off_site_asset()});
  ASSERT_TRUE(button("update.install"));
  EXPECT_FALSE(button("update.install")->enabled);
  EXPECT_TRUE(gui_->has_text(tr("update.busy")));
  set_state(Ready{"0.29.0", "/x/kavri-0.29.0-setup.bin"});
  ASSERT_TRUE(button("update.install_now"));
  EXPECT_FALSE(button("update.install_now")->enabled);
  EXPECT_TRUE(gui_->has_text(tr("update.busy")));
  // click_button reports false for a button that is drawn but disabled, and the state stays Ready,
  // so no install was started.
  EXPECT_FALSE(gui_->click_button(tr("update.install_now"), draw()));
  EXPECT_TRUE(std::holds_alternative<Ready>(state()));
}

TEST_F(UpdateRows, DownloadButtonStartsTheDownload) {
  set_state(Available{"0.29.0", "", off_site_asset()});
  ASSERT_TRUE(gui_->click_button(tr("update.install"), draw()));
  // The click stored Downloading; the task then refused the off-site address.
  auto s = wait_until_not([](const UpdateState& v) { return std::holds_alternative<Downloading>(v); });
  // The asset has a checksum of full length, 64 digits, so the refusal comes from its address and
  // not from a missing checksum.
  ASSERT_TRUE(std::holds_alternative<Failed>(s));
  EXPECT_EQ(std::get<Failed>(s).message, "release asset is not hosted on the official site");
  EXPECT_TRUE(gui_->has_text(tr_fill("update.failed", "", {{"error", "release asset is not hosted on the official site"}})));
}

TEST_F(UpdateRows, InstallWithoutAStagedInstallerFails) {
  // SetUp cleared the staged installer, so this path is only a claim in the state. Ready alone is
  // not enough to start a file.
  set_state(Ready{"0.29.0", "/x/kavri-0.29.0-setup.bin"});
  ASSERT_TRUE(gui_->click_button(tr("update.install_now"), draw()));
  auto s = wait_until_not([](const UpdateState& v) { return std::holds_alternative<Ready>(v); });
  ASSERT_TRUE(std::holds_alternative<Failed>(s));
  EXPECT_EQ(std::get<Failed>(s).message, "installer was not staged by this session");
  // The window closes only after a successful start; here it has to stay open so that the failure
  // can be read.
  EXPECT_FALSE(closed_);
}

TEST_F(UpdateRows, InstallStartsTheStagedInstallerAndClosesTheWindow) {
  // An installer staged the way the download stages one: a script that leaves a marker.
  const fs::path base = root_ / "cache";
  fs::create_directories(base);
  // Staging refuses a base folder that everyone can write to, so the mode is set outright instead
  // of being left to the umask.
  fs::permissions(base, fs::perms::owner_all);
  const std::string body = fmt::format("#!/bin/sh\necho started > '{}'\n", (root_ / "marker").string());
  // Same order as a real download: create the file, write the bytes, keep it. Only then is its
  // path recorded as staged.
  auto file = StagingFile::create(base.string(), "0.29.0");
  ASSERT_TRUE(file) << file.error().message;
  ASSERT_TRUE(file->write(body));
  ASSERT_TRUE(file->keep());
  // The digest must be that of the bytes written, because the start hashes the file again and
  // refuses it on a difference.
  set_staged_installer(StagedInstaller{file->path(), sha256_hex(body)});
  // The path in the state has to equal the recorded one, or the start is refused as not staged by
  // this session.
  set_state(Ready{"0.29.0", file->path()});
  ASSERT_TRUE(gui_->click_button(tr("update.install_now"), draw()));
  // Frames are drawn inside the loop because closed_ is set only while drawing. A plain wait would
  // never see the close request.
  for (int i = 0; i < 2000 && !closed_; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    gui_->frame(draw());
  }
  EXPECT_TRUE(closed_);
  EXPECT_TRUE(std::holds_alternative<Ready>(state()));
  // The installer runs on its own; wait for its marker (the program does not wait for it).
  for (int i = 0; i < 2000 && !fs::exists(root_ / "marker"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(fs::exists(root_ / "marker"));
}

TEST_F(UpdateRows, ChecksStartOnlyFromIdleUpToDateOrFailed) {
  // A check replaces the state at once (Checking); these states are left alone by the
  // server's update notice.
  const UpdateState kept[] = {Checking{}, Available{"0.29.0", "", off_site_asset()}, Downloading{},
                              Ready{"0.29.0", "/x/y"}};
  for (const auto& s : kept) {
    store(*app_->shared.update, s);
    check_updates_if_idle(*app_);
    // Compares which alternative is held, not its contents. Available, for example, must not have
    // turned into Checking.
    EXPECT_EQ(state().index(), s.index());
  }
  // From Failed the notice starts one: the failure text is replaced.
  store(*app_->shared.update, Failed{"before"});
  check_updates_if_idle(*app_);
  auto now = state();
  // The check runs on its own and may already have ended when the state is read. Checking passes,
  // and so does a Failed with a new text; only the old text "before" shows that no check was
  // started.
  EXPECT_FALSE(std::holds_alternative<Failed>(now) && std::get<Failed>(now).message == "before");
}

TEST_F(UpdateRows, CheckNowReplacesTheState) {
  set_state(Failed{"before"});
  ASSERT_TRUE(gui_->click_button(tr("settings.check_now"), draw()));
  // Read right after the click without waiting, as the click itself replaces the state before the
  // check has an answer.
  auto now = state();
  EXPECT_FALSE(std::holds_alternative<Failed>(now) && std::get<Failed>(now).message == "before");
}

// The section drawn from its view alone, with no App: each button asks for its own step of the
// state shown, and while a transfer runs Install and Install now ask for nothing.
TEST(UpdateSectionBody, EachButtonAsksForItsStep) {
  test_gui::HeadlessGui gui;
  UpdateView view;
  bool busy = false;
  std::vector<UpdateIntent> asked;
  // view and busy are captured by reference, so a change made between clicks takes effect in the
  // next frame. Frames that ask for nothing are not recorded.
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(700, 600));
    ImGui::Begin("update");
    UpdateIntent i = update_section_rows(view, busy, true);
    if (i.check || i.download || i.install) asked.push_back(i);
    ImGui::End();
  };
  auto click = [&](const std::string& label) {
    asked.clear();
    gui.settle(draw);
    // Drawing alone must ask for nothing; a request seen here would be mistaken for the click's
    // own.
    EXPECT_TRUE(asked.empty());
    gui.click_button(label, draw);
    gui.frame(draw);
    // Exactly one request counts. If two frames both reported the click, the empty intent is
    // returned and the expectation on the step fails.
    return asked.size() == 1 ? asked[0] : UpdateIntent{};
  };
  view.state = update::UpToDate{};
  EXPECT_TRUE(click(tr("settings.check_now")).check);
  update::Available a;
  a.version = "9.9.9";
  a.asset.file = "kavri-9.9.9.run";
  view.state = a;
  EXPECT_TRUE(click(tr("update.install")).download);
  view.state = update::Ready{"9.9.9", "/tmp/kavri-9.9.9.run"};
  EXPECT_TRUE(click(tr("update.install_now")).install);
  // The state is still Ready from the step before, so the busy flag is the only difference from
  // the click that asked for an install.
  busy = true;
  const UpdateIntent held = click(tr("update.install_now"));
  EXPECT_FALSE(held.install);
  view.state = a;
  EXPECT_FALSE(click(tr("update.install")).download);
}

TEST(UpdateStartUp, AutomaticUpdatesStartACheckAtStartUp) {
  for (bool on : {false, true}) {
    // Each pass gets its own folder, so the settings file of the first cannot decide the second.
    test::TempDir tmp("update-startup");
    const fs::path root = tmp.path;
    // Set before app_new, which reads its settings from this root; the file below must be in place
    // by then too.
    test::ScopedEnv env("KAVRI_CONFIG_ROOT", root.c_str());
    auth::set_session_store(std::make_shared<test_gui::EmptyTokenStore>());
    {
      std::ofstream f(root / "gui_settings.json");
      f << (on ? R"({"auto_update": true})" : R"({"auto_update": false})");
    }
    HeadlessGui gui;
    window::RepaintQueue queue;
    window::CreationContext ctx{gui.context(), queue.handle(), 1.0f};
    auto app = app_new(ctx, Nothing{});
    EXPECT_EQ(app->settings.auto_update, on);
    // Idle stays only without automatic updates; with them the check replaced it at once.
    EXPECT_EQ(std::holds_alternative<Idle>(load(*app->shared.update)), !on);
    // The App ends before the queue, the GUI context and the folder it was built on.
    app.reset();
  }
}

TEST(UpdateBanner, ViewOfTheNotice) {
  resolve_ui_language("en");
  // With no notice there is no view at all, rather than a view with empty text.
  EXPECT_FALSE(update_required_view(std::nullopt));
  struct Case {
    signal::SignalError notice;
    std::string link;
    std::string text;
  };
  // Built from the word for the latest version instead of a number, so a notice asking for 0.30.0
  // gives the same text as one without a minimum.
  const std::string fallback = tr_fill("update.required", "", {{"min", tr("update.required_latest")}});
  const Case cases[] = {
      {{"", "upgradeRequired", "0.30.0", ""}, "https://kavri.app/download", fallback},
      {{"Please update.", "upgradeRequired", "", "https://kavri.app/get/0.30"}, "https://kavri.app/get/0.30", "Please update."},
      {{"", "upgradeRequired", "", "https://evil.example/kavri.bin"}, "https://kavri.app/download", fallback},
      {{"", "upgradeRequired", "", "http://kavri.app/x"}, "https://kavri.app/download", fallback},
      {{"", "upgradeRequired", "", "https://kavri.app.evil.example/"}, "https://kavri.app/download", fallback},
  };
  for (const auto& c : cases) {
    auto v = update_required_view(c.notice);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->link, c.link) << c.notice.update_url;
    EXPECT_EQ(v->text, c.text) << c.notice.update_url;
  }
  EXPECT_EQ(fallback.find("0.30.0"), std::string::npos);  // minApp is not shown
}

TEST(UpdateBanner, DrawnWithItsButton) {
  resolve_ui_language("en");
  HeadlessGui gui;
  std::optional<signal::SignalError> notice;
  bool clicked = false;
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(800, 400));
    ImGui::Begin("page");
    // The banner call stands on the left of the "or" on purpose: with clicked first, a true value
    // would skip the call and the banner would no longer be drawn.
    clicked = update_required_banner(notice, false) || clicked;
    ImGui::End();
  };
  gui.settle(draw);
  EXPECT_FALSE(gui.has_text(tr("update.required_title")));
  // Picked up by the next frame through the reference in draw; the same window goes from no banner
  // to a banner without being rebuilt.
  notice = signal::SignalError{"", "upgradeRequired", "0.30.0", ""};
  gui.settle(draw);
  EXPECT_TRUE(gui.has_text(tr("update.required_title")));
  EXPECT_TRUE(gui.has_text(tr_fill("update.required", "", {{"min", tr("update.required_latest")}})));
  ASSERT_TRUE(gui.click_button(tr("update.required_action"), draw));
  EXPECT_TRUE(clicked);
}

TEST_F(UpdateRows, BannerOnTheSendPage) {
  signal::set_upgrade_notice(signal::SignalError{"", "upgradeRequired", "0.30.0", ""});
  // SetUp opened the settings overlay, so it is closed to leave the Send page itself in view.
  app_->nav.overlays.close_all();
  app_->set_page(Page::Send);
  gui_->settle(draw(), 3);
  EXPECT_TRUE(gui_->has_text(tr("update.required_title")));
  EXPECT_TRUE(button("update.required_action"));
}

}  // namespace
}  // namespace kavri::gui
