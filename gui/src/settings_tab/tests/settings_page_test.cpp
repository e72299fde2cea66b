// Headless frames of the settings overlay inside the App: controls clicked by their visible
// labels change the settings, which the frame saves; the Connection section locks while a
// session is busy; the Security section's level, enforce and sharing rules; the settings
// windows open, answer and close (buttons, title bar, Escape).
#include <gtest/gtest.h>

#include <algorithm>
#include <imgui.h>
#include <imgui_internal.h>

#include <boost/asio/ip/address.hpp>
#include <filesystem>
#include <thread>

#include <kavri/agent/diagnostics.hpp>
#include <kavri/agent/sas_gate.hpp>
#include <kavri/agent/usage.hpp>
#include <kavri/auth/session.hpp>
#include <kavri/core/token_store.hpp>
#include <kavri/core/userdirs.hpp>
#include <kavri/signal/service_hosts.hpp>
#include <kavri/test/scoped_env.hpp>
#include <kavri/test_gui/headless.hpp>
#include <kavri/test_gui/headless_app.hpp>
#include <kavri/test_gui/session_status.hpp>

#include "i18n/i18n.hpp"
#include "settings/app_settings.hpp"
#include "settings_tab/interface_pickers.hpp"
#include "settings_tab/settings_rules.hpp"
#include "settings/settings_units.hpp"
#include "settings_tab/settings_windows.hpp"
#include "shell/app.hpp"
#include "profile_root.hpp"

namespace kavri::gui {
namespace {

namespace fs = std::filesystem;
using test_gui::HeadlessGui;
using window::ItemKind;
using window::Key;

nat::NetInterface rec(const char* name, const char* addr) {
  return {name, 1, boost::asio::ip::make_address(addr), true, false};
}

class SettingsPage : public test_gui::HeadlessAppTest {
 protected:
  void SetUp() override {
    set_up_profile("settings-page");
    make_app();
    app_->nav.overlays.settings = true;
    gui_->settle(draw(), 3);
  }
  void TearDown() override {
    HeadlessAppTest::TearDown();
    set_process_units(SpeedUnits::Mbps, StorageUnits::MB);
    agent::set_security_level(1);
    agent::set_enforce_verification(false);
    agent::set_share_usage(true);
    agent::set_share_diagnostics(true);
    resolve_ui_language("en");
  }
  HeadlessGui::Draw draw() { return app_draw(); }
  // Clicks the item of this kind and label drawn in the last frame.
  bool click(ItemKind kind, std::string_view label) {
    const auto* it = gui_->find(kind, label);
    if (!it) return false;
    gui_->click_at(it->rect.center(), draw());
    return true;
  }
  const window::DrawnItem* item(ItemKind kind, std::string_view label) { return gui_->find(kind, label); }
  void section(const char* key) {
    ASSERT_TRUE(click(ItemKind::Selectable, tr(key))) << key;
    gui_->settle(draw());
  }
  // Chooses an entry of a combo box showing `closed`.
  bool choose(std::string_view closed, std::string_view entry) {
    if (!click(ItemKind::Other, closed)) return false;
    gui_->settle(draw());  // the popup is placed in the frame after it opened
    return click(ItemKind::Selectable, entry);
  }
  // Frames until the condition holds (work off the GUI thread comes back at a frame); the
  // limit only guards a hang.
  template <class F>
  bool frames_until(F f) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!f()) {
      if (std::chrono::steady_clock::now() > until) return false;
      gui_->frame(draw());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  std::optional<AppSettings> stored() {
    EXPECT_TRUE(settle_settings());
    auto p = root_ / "gui_settings.json";
    if (!fs::exists(p)) return std::nullopt;
    auto r = parse_app_settings(test::slurp(p));
    if (!r) return std::nullopt;
    return *r;
  }
};

TEST_F(SettingsPage, SectionListSwitchesAndUnknownValuesDrawGeneral) {
  EXPECT_TRUE(gui_->has_text(tr("settings.theme")));
  section("settings.sec_help");
  EXPECT_TRUE(gui_->has_text(tr("app.tagline")));
  EXPECT_EQ(app_->settings_page.section, 6);
  app_->settings_page.section = 9;
  gui_->settle(draw());
  EXPECT_TRUE(gui_->has_text(tr("settings.theme")));
}

TEST_F(SettingsPage, ChoosingTheLanguageInForceStillResolvesIt) {
  // The interface language drifted from the setting (as "auto" resolves from the environment).
  resolve_ui_language("de");
  gui_->settle(draw());
  ASSERT_TRUE(choose("English", "English"));
  EXPECT_EQ(app_->settings.language, "en");
  EXPECT_EQ(ui_language(), "en");
}

TEST_F(SettingsPage, ProfileBrandingUpdateAndHelpShowWhatExists) {
  section("settings.sec_profile");
  EXPECT_TRUE(gui_->has_text(tr("settings.not_signed_in")));
  {
    std::lock_guard lk(app_->shared.sign_in->m);
    app_->shared.sign_in->value.account_line = "Ada <ada@example.org>";
  }
  gui_->settle(draw());
  EXPECT_TRUE(gui_->has_text(tr_fill("settings.signed_in_as", "", {{"user", "Ada <ada@example.org>"}})));
  section("settings.sec_branding");
  EXPECT_TRUE(gui_->has_text(tr("brand.intro")));
  EXPECT_FALSE(gui_->has_text(tr("brand.signin")));  // signed in: no sign-in prompt
  {
    std::lock_guard lk(app_->shared.sign_in->m);
    app_->shared.sign_in->value.account_line.reset();
  }
  gui_->settle(draw());
  EXPECT_TRUE(gui_->has_text(tr("brand.signin")));
  section("settings.sec_update");
  EXPECT_TRUE(gui_->has_text(tr_fill("settings.about_version", "", {{"version", "0.28.1"}})));
  ASSERT_TRUE(click(ItemKind::Checkbox, tr("settings.auto_update")));
  gui_->settle(draw());
  auto s = stored();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->auto_update, !default_settings_state("").auto_update);
  section("settings.sec_help");
  EXPECT_TRUE(gui_->has_text(tr("settings.help_site")));
  EXPECT_TRUE(gui_->has_text(tr("settings.about_stack")));
}

// A link that no browser opens (no desktop portal, no xdg-open) says so on the window, with
// its address put on the clipboard, instead of doing nothing.
TEST_F(SettingsPage, ALinkThatOpensNowhereSaysSo) {
  fs::create_directories(root_ / "no-programs");
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_ / "no-bus").string()).c_str());
  test::ScopedEnv path("PATH", (root_ / "no-programs").string().c_str());
  section("settings.sec_help");
  ASSERT_TRUE(click(ItemKind::Button, tr("settings.help_site")));
  const std::string said = tr_fill("common.link_failed", "", {{"url", signal::kProductSiteUrl}});
  ASSERT_TRUE(frames_until([&] { return app_->messages.flash_message && app_->messages.flash_message->text == said; }))
      << "no word on the window";
  EXPECT_STREQ(ImGui::GetClipboardText(), signal::kProductSiteUrl);
}

TEST_F(SettingsPage, GeneralChangesReachTheSettingsAndTheFile) {
  ASSERT_TRUE(click(ItemKind::Selectable, tr("settings.theme_light_opt")));
  EXPECT_EQ(app_->settings.theme, "light");
  ASSERT_TRUE(click(ItemKind::Checkbox, tr("settings.resume_on_start")));
  EXPECT_TRUE(app_->settings.resume_on_start);
  ASSERT_TRUE(click(ItemKind::Selectable, tr("settings.storage_mib")));
  EXPECT_EQ(process_storage_units(), StorageUnits::MiB);
  ASSERT_TRUE(choose("English", "Deutsch"));
  EXPECT_EQ(app_->settings.language, "de");
  EXPECT_EQ(ui_language(), "de");  // resolved in the frame of the choice
  gui_->settle(draw());
  auto s = stored();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->theme, "light");
  EXPECT_EQ(s->resume_on_start, true);
  EXPECT_EQ(s->storage_units, "mib");
  EXPECT_EQ(s->language, "de");
  // The page now draws in German.
  EXPECT_TRUE(gui_->has_text(tr("settings.theme")));
}

// A click in the page reaches the file with no further input: the window itself asks for the
// frames that hand the change to its write (after the quiet time) and take the write's end,
// and then for nothing more.
TEST_F(SettingsPage, AChangeInThePageReachesTheFileWithoutFurtherInput) {
  app_->settings_writes.quiet = std::chrono::milliseconds(50);
  const auto* box = item(ItemKind::Checkbox, tr("settings.resume_on_start"));
  ASSERT_NE(box, nullptr);
  gui_->move_to(box->rect.center());
  gui_->frame(draw());
  gui_->mouse_button(true);
  gui_->frame(draw());
  auto later = window::Clock::now() + std::chrono::hours(1);
  (void)queue_.take_due(later);
  gui_->mouse_button(false);
  gui_->frame(draw());  // the click
  EXPECT_TRUE(app_->settings.resume_on_start);
  const auto file = root_ / "gui_settings.json";
  auto written = [&] {
    if (!fs::exists(file)) return false;
    auto r = parse_app_settings(test::slurp(file));
    return r && r->resume_on_start == true;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // hang guard
  while (!(written() && app_->rt.work().in_flight() == 0 && !app_->settings_writes.holding())) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the window stopped asking for frames";
    ASSERT_TRUE(queue_.sleep_for(window::Clock::now()).has_value() || app_->rt.work().in_flight() > 0)
        << "the change is held, but no frame is asked for";
    if (queue_.take_due(window::Clock::now())) gui_->frame(draw());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The write's end is taken by one more frame; after it the window rests.
  if (queue_.take_due(window::Clock::now())) gui_->frame(draw());
  (void)queue_.take_due(later);
  gui_->frame(draw());
  EXPECT_FALSE(queue_.sleep_for(window::Clock::now()).has_value());  // nothing more to draw
}

// A change made on the Settings page whose save fails is said there, where it was made, and
// not on the Send page; the next save that goes through takes the line away.
TEST_F(SettingsPage, AFailedSaveIsSaidOnTheSettingsPage) {
  section("settings.sec_connection");
  const fs::path file = root_ / "gui_settings.json";
  fs::remove(file);
  fs::create_directories(file / "in-the-way");  // the file's place is taken by a folder
  ASSERT_TRUE(click(ItemKind::Checkbox, tr("settings.allow_fanout")));
  ASSERT_TRUE(settle_settings());
  gui_->settle(draw());
  ASSERT_TRUE(app_->settings_page.save_error.has_value());
  const std::string told = *app_->settings_page.save_error;
  EXPECT_TRUE(told.starts_with(tr_fill("settings.save_failed", "", {{"error", ""}}))) << told;
  EXPECT_TRUE(gui_->has_text("\u2022 " + told)) << "said on the Settings page";
  EXPECT_TRUE(app_->messages.notices.empty()) << "not handed to the Send page";
  app_->nav.overlays.close_all();
  gui_->settle(draw());
  EXPECT_FALSE(gui_->has_text("\u2022 " + told)) << "the Send page does not say it";

  app_->nav.overlays.settings = true;
  fs::remove_all(file);
  gui_->settle(draw());  // the section chosen before
  ASSERT_TRUE(click(ItemKind::Checkbox, tr("settings.allow_fanout")));
  ASSERT_TRUE(settle_settings());
  gui_->settle(draw());
  EXPECT_FALSE(app_->settings_page.save_error.has_value());
  EXPECT_FALSE(gui_->has_text("\u2022 " + told));
}

TEST_F(SettingsPage, ConnectionControlsAndTheirNormalisation) {
  app_->settings.relay = true;
  app_->settings.no_fallback = true;
  section("settings.sec_connection");
  EXPECT_NE(item(ItemKind::Other, tr("settings.route_relay")), nullptr);  // Relay only shown
  EXPECT_FALSE(app_->settings.no_fallback);                               // normalised on drawing
  ASSERT_TRUE(choose(tr("settings.route_relay"), tr("settings.route_turn")));
  EXPECT_TRUE(app_->settings.force_turn);
  EXPECT_FALSE(app_->settings.relay);
  ASSERT_TRUE(click(ItemKind::Checkbox, tr("settings.allow_fanout")));
  EXPECT_TRUE(app_->settings.allow_fanout);
  ASSERT_TRUE(choose(cipher_label(transport::CipherChoice::kAuto), "ChaCha20-Poly1305"));
  EXPECT_EQ(app_->settings.cipher, transport::CipherChoice::kChaCha20);
  EXPECT_EQ(transport::cipher_choice(), transport::CipherChoice::kChaCha20);
  EXPECT_TRUE(gui_->has_text(tr("settings.unlimited")));
  gui_->settle(draw());
  auto s = stored();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->force_turn, true);
  EXPECT_EQ(s->relay, false);
  EXPECT_EQ(s->allow_fanout, true);
  EXPECT_EQ(s->cipher, "chacha20");
  transport::set_cipher_choice(transport::CipherChoice::kAuto);
}

TEST_F(SettingsPage, MulticonnectChoosesQuicAndListsBondableAddresses) {
  app_->transfer.interfaces = {rec("eth0", "192.168.1.20"), rec("eth0", "2001:db8::1"), rec("wwan0", "2001:db8::7")};
  app_->transfer.interfaces_at = std::chrono::steady_clock::now() + std::chrono::hours(1);  // no refresh, however slow the frames
  section("settings.sec_connection");
  EXPECT_EQ(item(ItemKind::Checkbox, "eth0  192.168.1.20"), nullptr);  // list hidden while off
  ASSERT_TRUE(click(ItemKind::Checkbox, tr("settings.multiconnect")));
  EXPECT_TRUE(app_->settings.multiconnect);
  EXPECT_EQ(app_->settings.transport, TransportChoice::Quic);
  EXPECT_EQ(item(ItemKind::Checkbox, "eth0  2001:db8::1"), nullptr);  // the IPv4 line only
  ASSERT_TRUE(click(ItemKind::Checkbox, "wwan0  2001:db8::7"));
  ASSERT_TRUE(click(ItemKind::Checkbox, "eth0  192.168.1.20"));
  EXPECT_EQ(app_->settings.selected_ifaces, (std::vector<std::string>{"2001:db8::7", "192.168.1.20"}));
  ASSERT_TRUE(click(ItemKind::Checkbox, "wwan0  2001:db8::7"));
  EXPECT_EQ(app_->settings.selected_ifaces, (std::vector<std::string>{"192.168.1.20"}));
  gui_->settle(draw());
  auto s = stored();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->selected_ifaces, (std::vector<std::string>{"192.168.1.20"}));
  EXPECT_EQ(s->transport, "quic");
}

TEST_F(SettingsPage, SpeedLimitDragStaysInItsRange) {
  section("settings.sec_connection");
  auto drag = [&](float dx) {
    // Half a second apart: two presses closer together are a double click (text entry).
    gui_->settle(draw(), 30);
    const auto* f = item(ItemKind::Other, "speed_limit");
    ASSERT_NE(f, nullptr);
    window::Vec2 c = f->rect.center();
    gui_->move_to(c);
    gui_->frame(draw());
    gui_->mouse_button(true);
    gui_->frame(draw());
    for (int i = 1; i <= 5; ++i) {
      gui_->move_to({c.x + dx * i / 5, c.y});
      gui_->frame(draw());
    }
    gui_->mouse_button(false);
    gui_->frame(draw());
  };
  EXPECT_TRUE(gui_->has_text(tr("settings.unlimited")));
  drag(-60);
  EXPECT_EQ(app_->settings.bandwidth_mbps, 0);
  drag(40);
  EXPECT_GT(app_->settings.bandwidth_mbps, 0);
  gui_->settle(draw());
  EXPECT_FALSE(gui_->has_text(tr("settings.unlimited")));
  app_->settings.bandwidth_mbps = 99990;
  drag(80);
  EXPECT_EQ(app_->settings.bandwidth_mbps, kSpeedLimitMax);
  gui_->settle(draw());
  auto s = stored();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->bandwidth_mbps, kSpeedLimitMax);
}

// One click on the field and the typed figure is taken; a double click is not needed.
TEST_F(SettingsPage, TheSpeedLimitTakesTypingAfterOneClick) {
  section("settings.sec_connection");
  gui_->settle(draw(), 30);
  const auto* f = item(ItemKind::Other, "speed_limit");
  ASSERT_NE(f, nullptr);
  gui_->click_at(f->rect.center(), draw());
  gui_->settle(draw());
  gui_->press_key(window::Key::A, {.ctrl = true}, draw());
  gui_->type("25");
  gui_->frame(draw());
  gui_->press_key(window::Key::Enter, {}, draw());
  gui_->settle(draw());
  EXPECT_EQ(app_->settings.bandwidth_mbps, 25);
}

TEST_F(SettingsPage, CompressionRestoresTheRememberedCodec) {
  app_->settings.compress_codec = agent::Codec::kNone;
  app_->settings.remembered_codec = agent::Codec::kLz4;
  section("settings.sec_connection");
  const auto* codec = item(ItemKind::Other, "lz4");
  ASSERT_NE(codec, nullptr);
  EXPECT_FALSE(codec->enabled);  // greyed while off
  ASSERT_TRUE(click(ItemKind::Checkbox, tr("settings.compress")));
  EXPECT_EQ(app_->settings.compress_codec, agent::Codec::kLz4);
  ASSERT_TRUE(choose("lz4", "zstd"));
  ASSERT_TRUE(click(ItemKind::Checkbox, tr("settings.compress")));
  EXPECT_EQ(app_->settings.compress_codec, agent::Codec::kNone);
  ASSERT_TRUE(click(ItemKind::Checkbox, tr("settings.compress")));
  EXPECT_EQ(app_->settings.compress_codec, agent::Codec::kZstd);
}

TEST_F(SettingsPage, ConnectionLocksWhileASessionIsBusy) {
  section("settings.sec_connection");
  test_gui::set_session_status(*app_, agent::SessionStatus::Connecting);
  gui_->settle(draw());
  EXPECT_TRUE(gui_->has_text(tr("settings.locked_during_transfer")));
  const auto* fanout = item(ItemKind::Checkbox, tr("settings.allow_fanout"));
  ASSERT_NE(fanout, nullptr);
  EXPECT_FALSE(fanout->enabled);
  ASSERT_TRUE(click(ItemKind::Checkbox, tr("settings.allow_fanout")));
  EXPECT_FALSE(app_->settings.allow_fanout);
  ASSERT_TRUE(click(ItemKind::Checkbox, tr("settings.multiconnect")));
  EXPECT_FALSE(app_->settings.multiconnect);
  test_gui::set_session_status(*app_, agent::SessionStatus::Error);
  gui_->settle(draw());
  EXPECT_FALSE(gui_->has_text(tr("settings.locked_during_transfer")));
  ASSERT_TRUE(click(ItemKind::Checkbox, tr("settings.allow_fanout")));
  EXPECT_TRUE(app_->settings.allow_fanout);
}

TEST_F(SettingsPage, SecurityLevelEnforceAndSharing) {
  section("settings.sec_security");
  app_->settings.security_profile.reset();
  gui_->settle(draw());
  // Viewing stores the level in use.
  EXPECT_EQ(app_->settings.security_profile, agent::SecurityLevel::Standard);
  ASSERT_TRUE(click(ItemKind::Selectable, tr("security.paranoid")));
  EXPECT_EQ(app_->settings.security_profile, agent::SecurityLevel::Paranoid);
  EXPECT_EQ(agent::security_level(), 2);
  gui_->settle(draw());
  const auto* enforce = item(ItemKind::Checkbox, tr("settings.enforce_verification"));
  ASSERT_NE(enforce, nullptr);
  EXPECT_FALSE(enforce->enabled);
  EXPECT_TRUE(gui_->has_text(tr("settings.enforce_verification_locked")));
  ASSERT_TRUE(click(ItemKind::Checkbox, tr("settings.enforce_verification")));
  EXPECT_FALSE(agent::enforce_verification());
  ASSERT_TRUE(click(ItemKind::Selectable, tr("security.standard")));
  ASSERT_TRUE(click(ItemKind::Checkbox, tr("settings.enforce_verification")));
  EXPECT_TRUE(agent::enforce_verification());
  // Sharing: diagnostics follow usage, their value kept.
  ASSERT_TRUE(click(ItemKind::Checkbox, tr("settings.share_usage")));
  EXPECT_FALSE(agent::share_usage());
  EXPECT_FALSE(item(ItemKind::Checkbox, tr("settings.share_diagnostics"))->enabled);
  EXPECT_TRUE(app_->settings.share_diagnostics);
  gui_->settle(draw());
  auto s = stored();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->security_profile, "standard");
  EXPECT_EQ(s->enforce_verification, true);
  EXPECT_EQ(s->share_usage, false);
  EXPECT_EQ(s->share_diagnostics, true);
  // Nothing recorded: the clear button is greyed.
  EXPECT_TRUE(gui_->has_text(tr("settings.diagnostics_empty")));
  const auto* clear = item(ItemKind::Button, tr("settings.diagnostics_clear"));
  ASSERT_NE(clear, nullptr);
  EXPECT_FALSE(clear->enabled);
}

TEST_F(SettingsPage, ClearDiagnosticsWindowCancelEscapeAndConfirm) {
  section("settings.sec_security");
  app_->nav.modals.diagnostics_clear = true;
  gui_->settle(draw());
  std::string body = diagnostics_clear_text(0, 0);
  EXPECT_TRUE(gui_->has_text(body));
  ASSERT_TRUE(gui_->click_button(tr("common.cancel"), draw()));
  EXPECT_FALSE(app_->nav.modals.diagnostics_clear);
  app_->nav.modals.diagnostics_clear = true;
  gui_->settle(draw());
  gui_->press_key(Key::Escape, {}, draw());
  EXPECT_FALSE(app_->nav.modals.diagnostics_clear);
  EXPECT_TRUE(app_->nav.overlays.settings);  // Escape went to the window, not the overlay
  app_->nav.modals.diagnostics_clear = true;
  gui_->settle(draw());
  ASSERT_TRUE(gui_->click_button(tr("settings.diagnostics_clear"), draw()));
  EXPECT_FALSE(app_->nav.modals.diagnostics_clear);
  ASSERT_TRUE(frames_until([&] { return !app_->messages.notices.empty(); }));
  EXPECT_EQ(app_->messages.notices.back(), tr("settings.diagnostics_cleared"));
}

TEST_F(SettingsPage, RecordedRowsAreCountedAndClearedThroughTheRecorder) {
  agent::diag::clear_diagnostics_memory();
  agent::diag::ConnectRow row;
  row.ts = 1;
  row.role = "sender";
  row.transport = "quic-direct";
  row.net = "0011223344556677";
  agent::diag::record_diag_row(row);  // signed out: held in memory
  ASSERT_EQ(agent::diag::diag_row_count(), 1u);
  app_->settings_page.diagnostics.reset();
  section("settings.sec_security");
  bool counted = false;
  for (const auto& t : gui_->texts()) counted = counted || t.starts_with("1 record(s)");
  EXPECT_TRUE(counted);
  // The section's Clear button opens the confirmation window, on top of the page.
  const std::string title = tr("settings.diagnostics_clear_title");
  auto window_shown = [&] {
    auto open = gui_->open_windows();
    return std::find(open.begin(), open.end(), title) != open.end();
  };
  EXPECT_FALSE(window_shown());
  ASSERT_TRUE(click(ItemKind::Button, tr("settings.diagnostics_clear")));
  gui_->settle(draw());
  ASSERT_TRUE(window_shown());
  ASSERT_TRUE(gui_->click_button(tr("settings.diagnostics_clear"), draw()));
  ASSERT_TRUE(frames_until([&] { return !app_->messages.notices.empty(); }));
  EXPECT_EQ(agent::diag::diag_row_count(), 0u);
  EXPECT_EQ(app_->messages.notices.back(), tr("settings.diagnostics_cleared"));
  gui_->settle(draw());
  EXPECT_TRUE(gui_->has_text(tr("settings.diagnostics_empty")));
}

TEST_F(SettingsPage, ConnectionWindowPicksTheTransportAndCloses) {
  app_->nav.modals.connection_window = true;
  gui_->settle(draw());
  EXPECT_TRUE(gui_->has_text(tr_fill("net.current", "", {{"path", tr("statusbar.net_idle")}})));
  ASSERT_TRUE(click(ItemKind::Selectable, tr("settings.transport_https")));
  EXPECT_EQ(app_->settings.transport, TransportChoice::Https);
  ASSERT_TRUE(gui_->click_button(tr("common.ok"), draw()));
  EXPECT_FALSE(app_->nav.modals.connection_window);
  // While a transfer runs the options are locked, with the note.
  test_gui::set_session_status(*app_, agent::SessionStatus::Connected);
  app_->nav.modals.connection_window = true;
  gui_->settle(draw());
  EXPECT_TRUE(gui_->has_text(tr("settings.applies_next_transfer")));
  ASSERT_TRUE(click(ItemKind::Selectable, tr("settings.transport_quic")));
  EXPECT_EQ(app_->settings.transport, TransportChoice::Https);
  gui_->press_key(Key::Escape, {}, draw());
  EXPECT_FALSE(app_->nav.modals.connection_window);
  EXPECT_TRUE(app_->nav.overlays.settings);
}

TEST_F(SettingsPage, AWindowInItsFirstFrameAsksForTheNext) {
  ASSERT_TRUE(settle_work(draw()));  // the start-up's jobs are done
  auto later = window::Clock::now() + std::chrono::hours(1);
  // The settings windows and the stop confirmation: the frame's rule covers every window.
  for (bool ModalFlags::*flag : {&ModalFlags::connection_window, &ModalFlags::firewall_window,
                                 &ModalFlags::diagnostics_clear, &ModalFlags::stop_confirm}) {
    (void)queue_.take_due(later);
    app_->nav.modals.*flag = true;
    gui_->frame(draw());  // measured, not shown yet
    auto due = queue_.sleep_for(window::Clock::now());
    ASSERT_TRUE(due.has_value());
    EXPECT_EQ(*due, window::Clock::duration::zero());
    gui_->settle(draw(), 3);
    (void)queue_.take_due(later);
    gui_->frame(draw());  // shown: nothing more to draw
    EXPECT_FALSE(queue_.sleep_for(window::Clock::now()).has_value());
    app_->nav.modals.*flag = false;
    gui_->settle(draw(), 40);  // past the window's next appearance and a double-click interval
  }
}

TEST_F(SettingsPage, ToolWindowsCloseFromTheirTitleBar) {
  for (bool ModalFlags::*flag : {&ModalFlags::connection_window, &ModalFlags::firewall_window}) {
    app_->nav.modals.*flag = true;
    gui_->settle(draw());
    const char* title = flag == &ModalFlags::connection_window ? "settings.sec_connection" : "firewall.modal_title";
    ImGuiWindow* w = nullptr;
    {
      ImGuiContext* prev = ImGui::GetCurrentContext();
      ImGui::SetCurrentContext(gui_->context());
      w = ImGui::FindWindowByName(tr(title).c_str());
      ImGui::SetCurrentContext(prev);
    }
    ASSERT_NE(w, nullptr) << title;
    // The close control sits at the right end of the title bar.
    ImRect bar = w->TitleBarRect();
    float h = bar.GetHeight();
    gui_->click_at({bar.Max.x - h / 2 - 2, bar.Min.y + h / 2}, draw());
    EXPECT_FALSE(app_->nav.modals.*flag) << title;
    EXPECT_TRUE(app_->nav.overlays.settings);
  }
}

TEST_F(SettingsPage, TheSignallingAddressIsStoredAsTyped) {
  section("settings.sec_connection");
  const auto* field = item(ItemKind::TextField, "signal_url");
  ASSERT_NE(field, nullptr);
  gui_->click_at(field->rect.center(), draw());
  gui_->type(" /x ");
  gui_->settle(draw());
  EXPECT_EQ(app_->settings.signal, std::string(default_signal_url()) + " /x ");
  gui_->press_key(Key::Backspace, {}, draw());
  gui_->press_key(Key::Backspace, {}, draw());
  EXPECT_EQ(app_->settings.signal, std::string(default_signal_url()) + " /");
  gui_->settle(draw());
  auto s = stored();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->signal, std::string(default_signal_url()) + " /");
}

TEST_F(SettingsPage, FirewallWindowOffersNoChangeWhileTheFirewallIsOff) {
  {
    std::lock_guard lk(app_->shared.firewall->m);
    firewall_check_result(app_->shared.firewall->r);
  }
  app_->nav.modals.firewall_window = true;
  gui_->settle(draw());
  EXPECT_TRUE(gui_->has_text(tr("firewall.disabled_line")));
  EXPECT_TRUE(gui_->has_text(tr("firewall.rule_line_absent")));
  EXPECT_TRUE(gui_->has_text(tr("firewall.ports_note")));
  const auto* add = item(ItemKind::Button, tr("firewall.add_button"));
  ASSERT_NE(add, nullptr);
  EXPECT_FALSE(add->enabled);
  EXPECT_FALSE(gui_->click_button(tr("firewall.add_button"), draw()));
  {
    std::lock_guard lk(app_->shared.firewall->m);
    EXPECT_FALSE(app_->shared.firewall->r.busy);
    EXPECT_FALSE(app_->shared.firewall->r.rule_present);
    EXPECT_NE(app_->shared.firewall->r.status, std::optional<std::string>(tr("firewall.added")));
  }
  gui_->press_key(Key::Escape, {}, draw());
  EXPECT_FALSE(app_->nav.modals.firewall_window);
  app_->nav.modals.firewall_window = true;
  gui_->settle(draw());
  ASSERT_TRUE(gui_->click_button(tr("common.close"), draw()));
  EXPECT_FALSE(app_->nav.modals.firewall_window);
}

// The firewall on (a state this program's probe never reports): the window adds, shows the
// busy text while the worker runs, then offers the removal; the start indicator follows.
TEST_F(SettingsPage, FirewallWindowWithTheFirewallOn) {
  {
    std::lock_guard lk(app_->shared.firewall->m);
    app_->shared.firewall->r.checked = true;
    app_->shared.firewall->r.enabled = true;
  }
  app_->nav.modals.firewall_window = true;
  gui_->settle(draw());
  EXPECT_TRUE(gui_->has_text(tr("firewall.enabled_line")));
  ASSERT_TRUE(gui_->click_button(tr("firewall.add_button"), draw()));
  for (int i = 0; i < 6000; ++i) {  // the worker is a thread of its own: wait (up to 30 s) for its result
    std::lock_guard lk(app_->shared.firewall->m);
    if (!app_->shared.firewall->r.busy) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  gui_->settle(draw());
  EXPECT_TRUE(gui_->has_text(tr("firewall.rule_line_present")));
  EXPECT_NE(item(ItemKind::Button, tr("firewall.remove_button")), nullptr);
}

TEST_F(SettingsPage, AccountWindowWithoutAnAccountStatusClosesAtOnce) {
  app_->nav.modals.account_window = true;
  gui_->frame(draw());
  EXPECT_FALSE(app_->nav.modals.account_window);
}

// The start page footer's firewall indicator drawn alone: hidden while the firewall is off;
// with it on, a click opens the firewall window.
TEST(FirewallStartIndicator, HiddenWhileOffAndOpensTheWindow) {
  HeadlessGui gui;
  resolve_ui_language("en");
  auto fw = std::make_shared<FirewallState>();
  bool open = false;
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(10, 10));
    ImGui::SetNextWindowSize(ImVec2(600, 200));
    ImGui::Begin("footer");
    firewall_start_indicator(fw, open);
    ImGui::End();
  };
  {
    std::lock_guard lk(fw->m);
    firewall_check_result(fw->r);  // this program's probe: the firewall is off
  }
  gui.settle(draw);
  EXPECT_FALSE(gui.has_text(tr("start.fw_action")));
  {
    std::lock_guard lk(fw->m);
    fw->r.enabled = true;
  }
  gui.settle(draw);
  const auto* t = gui.find(ItemKind::Text, tr("start.fw_action"));
  ASSERT_NE(t, nullptr);
  gui.click_at(t->rect.center(), draw);
  EXPECT_TRUE(open);
}

// The account window's body drawn alone with its inputs.
TEST(AccountWindowBody, RowsAndCloseButton) {
  HeadlessGui gui;
  resolve_ui_language("en");
  AccountWindowInputs in;
  in.plan = "pro";
  in.storage_used = 1;
  in.storage_cap = 1'000'000'000'000;
  in.download_cap = 10'000'000'000;
  in.shared_links = 3;
  bool open = true;
  AccountWindowOutputs out;
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(10, 10));
    ImGui::SetNextWindowSize(ImVec2(700, 800));
    ImGui::Begin("account");
    account_window_body(in, open, out);
    ImGui::End();
  };
  gui.settle(draw);
  EXPECT_TRUE(gui.has_text(tr_fill("cloud.plan_line", "", {{"plan", "PRO"}})));
  EXPECT_TRUE(gui.has_text(tr_fill("cloud.shared_links_count", "", {{"n", "3"}})));
  EXPECT_FALSE(gui.has_text("Ada"));  // signed out: no identity rows
  in.display = "Ada Lovelace <ada@example.org>>";
  in.tag_claim_offered = true;
  gui.settle(draw);
  EXPECT_TRUE(gui.has_text("Ada Lovelace"));
  EXPECT_TRUE(gui.has_text("ada@example.org"));
  ASSERT_TRUE(gui.click_button(tr("tag.choose_menu"), draw));
  EXPECT_TRUE(out.claim_requested);
  EXPECT_FALSE(open);
  open = true;
  ASSERT_TRUE(gui.click_button(tr("common.close"), draw));
  EXPECT_FALSE(open);
}

// The pickers drawn alone: ticks follow the selection; an empty one ticks nothing.
TEST(InterfacePickers, EmptySelectionTicksNothingAndClicksAppendInOrder) {
  HeadlessGui gui;
  std::vector<nat::NetInterface> ifs = {rec("eth0", "192.168.1.20"), rec("wlan0", "10.0.0.7")};
  for (bool speedtest : {true, false}) {
    std::vector<std::string> sel;
    auto draw = [&] {
      ImGui::Begin("pickers");
      if (speedtest)
        speedtest_iface_picker(ifs, sel);
      else
        storage_iface_picker(ifs, sel);
      ImGui::End();
    };
    gui.settle(draw);
    for (const char* l : {"wlan0  10.0.0.7", "eth0  192.168.1.20"}) {
      const auto* box = gui.find(ItemKind::Checkbox, l);
      ASSERT_NE(box, nullptr) << l;
      gui.click_at(box->rect.center(), draw);
    }
    EXPECT_EQ(sel, (std::vector<std::string>{"10.0.0.7", "192.168.1.20"}));
    sel.push_back("172.16.0.9");  // an address no record carries stays
    gui.click_at(gui.find(ItemKind::Checkbox, "wlan0  10.0.0.7")->rect.center(), draw);
    EXPECT_EQ(sel, (std::vector<std::string>{"192.168.1.20", "172.16.0.9"}));
  }
  std::vector<std::string> sel;
  std::vector<nat::NetInterface> none = {{"docker0", 1, boost::asio::ip::make_address("172.17.0.1"), true, true}};
  gui.settle([&] {
    ImGui::Begin("pickers");
    storage_iface_picker(none, sel);
    ImGui::End();
  });
  EXPECT_TRUE(gui.has_text(tr("settings.no_bondable_ifaces")));
}

}  // namespace
}  // namespace kavri::gui
