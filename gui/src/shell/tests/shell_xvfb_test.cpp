// The shell in the real window (Mesa's software OpenGL under Xvfb): the status bar in each
// session state with the firewall shield, the sidebar expanded and collapsed with its account
// popup, in the light and the dark theme; and one page with everything the shell draws on it
// in each of the nine languages. Every frame is captured to a PNG artefact; the test checks
// known pixels of the palette in each, and that none is an empty frame. Popups are opened by
// clicks sent through xdotool, as a person would open them.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "i18n/i18n.hpp"
#include "kavri/test_gui/shots.hpp"
#include "kavri/test_gui/xvfb.hpp"
#include "kavri/window/capture.hpp"
#include "settings_tab/settings_rules.hpp"
#include "shell/app.hpp"
#include "shell/flash.hpp"
#include "kit/theme.hpp"
#include "kit/widget_rules.hpp"

using namespace kavri;
using namespace kavri::gui;
namespace fs = std::filesystem;

namespace {

// Where a click goes, in window coordinates, worked out from the panels of the last frame.
enum class Gesture { None, AccountRow, Multiconnect };

// Scenes name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
struct Scene {
  std::string name;
  bool dark = true;
  bool collapsed = false;
  std::function<void(App&, window::Frame&)> set;  // once, at the scene's start
  Gesture gesture = Gesture::None;
  // Colours (exact, opaque) that must be, or must not be, in the left part of the status bar.
  std::vector<Rgb> bar_has, bar_lacks;
  std::function<void(App&, window::Frame&)> every;  // before each of the scene's frames
};

struct SessionView {
  SessionView() = default;
  SessionView(agent::SessionStatus st, std::string code = "", bool lan_ = false, bool relayed_ = false,
              std::uint8_t kind_ = 0, bool ipv6_ = false)
      : status(st), sas(std::move(code)), lan(lan_), relayed(relayed_), kind(kind_), ipv6(ipv6_) {}
  agent::SessionStatus status = agent::SessionStatus::Idle;
  std::string sas;
  bool lan = false, relayed = false;
  std::uint8_t kind = 0;
  bool ipv6 = false;
};

void set_session(App& app, const SessionView& v, std::optional<Page> session_page) {
  std::lock_guard lk(app.transfer.session->m);
  auto& s = *app.transfer.session;
  s.status = v.status;
  s.sas = v.sas;
  s.lan = v.lan;
  s.relayed = v.relayed;
  s.route_kind = v.kind;
  s.ipv6 = v.ipv6 ? 1 : 2;
  app.nav.session_page = session_page;
}

enum class Fw { Off, Needed, Busy, Present };

void set_firewall(App& app, Fw f) {
  std::lock_guard lk(app.shared.firewall->m);
  auto& r = app.shared.firewall->r;
  r.checked = true;
  r.enabled = f != Fw::Off;
  r.busy = f == Fw::Busy;
  r.rule_present = f == Fw::Present;
  r.status.reset();
  r.added_at.reset();
}

void set_account(App& app, std::optional<std::string> line) {
  std::lock_guard lk(app.shared.sign_in->m);
  app.shared.sign_in->value.account_line = std::move(line);
}

void set_peer(App& app, std::optional<PeerIdentity> peer) {
  std::lock_guard lk(app.transfer.control.peer_identity->m);
  app.transfer.control.peer_identity->value = std::move(peer);
}

bool popup_open() { return ImGui::GetCurrentContext()->OpenPopupStack.Size > 0; }

void click(window::Vec2 p) {
  // The pointer moves, then clicks; xdotool returns once the X server has both events.
  std::string cmd = fmt::format("xdotool mousemove --sync {:.0f} {:.0f} click 1", p.x, p.y);
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
}

// Runs the scenes one after another: set the state, let the layout settle, click where the
// scene asks and wait for its popup, capture, close the popup with a click on an empty spot.
class Shots final : public window::Application {
 public:
  Shots(std::unique_ptr<App> app, std::vector<Scene> scenes, fs::path out, std::map<std::string, bool>& popup_seen)
      : popup_seen(popup_seen), app_(std::move(app)), scenes_(std::move(scenes)), out_(std::move(out)) {}

  std::map<std::string, bool>& popup_seen;  // the scenes whose click opened their popup

  void update(window::Frame& frame) override {
    frame.viewport.focused = true;  // toasts only, no desktop notifications
    frame.request_repaint_after(std::chrono::milliseconds(20));
    // The start-up firewall check must not overwrite a scene's firewall state.
    if (!started_) {
      std::lock_guard lk(app_->shared.firewall->m);
      started_ = app_->shared.firewall->r.checked;
    }
    if (!started_ || i_ >= scenes_.size()) {
      app_->update(frame);
      if (started_) frame.close();
      return;
    }
    const Scene& sc = scenes_[i_];
    if (step_ == 0) {
      app_->settings.theme = sc.dark ? "dark" : "light";
      app_->nav.sidebar_collapsed = sc.collapsed;
      app_->settings.multiconnect = false;
      app_->nav.page = Page::Send;  // each scene starts on the Send page with no overlay
      app_->nav.overlays.close_all();
      app_->settings_page.section = 0;
      app_->messages.toasts.items.clear();
      app_->messages.flash_message.reset();
      app_->messages.notices.clear();
      set_session(*app_, {}, std::nullopt);
      set_firewall(*app_, Fw::Off);
      set_account(*app_, std::nullopt);
      set_peer(*app_, std::nullopt);
      resolve_ui_language("en");
      if (sc.set) sc.set(*app_, frame);
    }
    if (sc.every) sc.every(*app_, frame);
    app_->update(frame);
    origin_ = frame.viewport.inner_rect ? frame.viewport.inner_rect->min : window::Vec2{};
    ++step_;
    if (step_ == 4 && sc.gesture != Gesture::None) {
      click(target(sc.gesture));
    }
    if (step_ >= 4 && sc.gesture != Gesture::None && !popup_seen[sc.name]) {
      // Wait (a bounded number of frames, against a broken setup) for the popup.
      if (popup_open() && ++open_frames_ >= 2) popup_seen[sc.name] = true;
      if (step_ < 400 && !popup_seen[sc.name]) return;
    }
    if (!captured_ && step_ >= 4) {
      frame.capture_to_png((out_ / (sc.name + ".png")).string());
      captured_ = true;
      return;
    }
    if (captured_) {
      if (popup_open() && closing_ < 200) {
        if (closing_++ == 0) click({origin_.x + 700, origin_.y + 420});
        return;
      }
      ++i_;
      step_ = 0;
      open_frames_ = 0;
      closing_ = 0;
      captured_ = false;
    }
  }
  std::array<float, 4> clear_color(const ImGuiStyle& s) const override { return app_->clear_color(s); }

 private:
  window::Vec2 target(Gesture g) const {
    if (g == Gesture::AccountRow) {
      ImGuiWindow* w = ImGui::FindWindowByName("##sidebar");
      float bottom = w->Pos.y + w->Size.y - 16;
      float x = app_->nav.sidebar_collapsed ? w->Pos.x + w->Size.x / 2 : w->Pos.x + 14 + 12;
      float h = app_->nav.sidebar_collapsed ? 28 : 24;
      return {origin_.x + x, origin_.y + bottom - h / 2};
    }
    ImGuiWindow* w = ImGui::FindWindowByName("##status_bar");
    // The chain glyph at the right end of the multiconnect indicator, on the bar's middle
    // line (the bar's window may reach below the display: ImGui's least window height).
    float bottom = ImGui::GetIO().DisplaySize.y;
    return {origin_.x + w->Pos.x + w->Size.x - 8 - 11, origin_.y + (w->Pos.y + bottom) / 2};
  }

  std::unique_ptr<App> app_;
  std::vector<Scene> scenes_;
  fs::path out_;
  bool started_ = false;
  std::size_t i_ = 0;
  int step_ = 0, open_frames_ = 0, closing_ = 0;
  bool captured_ = false;
  window::Vec2 origin_;
};

using Px = test_gui::Rgb8;

Px px(const window::RgbaImage& img, int x, int y) {
  auto* p = &img.rgba[(static_cast<std::size_t>(y) * img.width + x) * 4];
  return {p[0], p[1], p[2]};
}
Px px_of(Rgba c) { return {c.r, c.g, c.b}; }
Px px_of(Rgb c) { return {c.r, c.g, c.b}; }

using test_gui::count_near;

// Pixels of text: the theme's text colour, give or take the edges of small glyphs.
int ink(const window::RgbaImage& img, int x0, int y0, int x1, int y1, const Palette& pal) {
  return count_near(img, x0, y0, x1, y1, px_of(pal.text), 48);
}

struct ShotRun {
  fs::path out;
  std::map<std::string, bool> popups;
  std::string error;
};

constexpr window::Vec2 kWindowSize{1280, 800};

ShotRun run_scenes(const std::string& dir, std::vector<Scene> scenes) {
  ShotRun run;
  test_gui::ShotProfile profile("shell_xvfb_" + dir);
  run.out = fs::path(KAVRI_ARTEFACTS) / dir;
  fs::remove_all(run.out);
  fs::create_directories(run.out);
  auto r = test_gui::run_app(
      kWindowSize,
      [](App& app) {
        app.nav.overlays.close_all();
        app.settings.show_start_page = true;
      },
      [&](std::unique_ptr<App> app) -> std::unique_ptr<window::Application> {
        return std::make_unique<Shots>(std::move(app), std::move(scenes), run.out, run.popups);
      });
  if (!r) run.error = r.error().message;
  resolve_ui_language("en");
  return run;
}

KAVRI_TESTS_UNDER_XVFB()

}  // namespace

TEST(ShellXvfb, StatusBarInEachStateAndTheSidebarInBothThemes) {
  using S = agent::SessionStatus;
  const std::string sas = "4821 9376";
  auto session = [](SessionView v, std::optional<Page> owner, Fw fw = Fw::Off) {
    return [v, owner, fw](App& app, window::Frame&) {
      set_session(app, v, owner);
      set_firewall(app, fw);
    };
  };
  std::vector<Scene> scenes = {
      {"status_idle_dark", true, false, session({}, std::nullopt), Gesture::None, {kGrey}, {kAmber, kGreen, kRed}},
      {"status_connecting_firewall_needed_dark", true, false, session({S::Connecting, sas}, Page::Send, Fw::Needed),
       Gesture::None, {kAmber, kRed}, {kGreen}},
      {"status_hosting_quic_ipv6_firewall_busy_dark", true, false,
       session({S::Connected, sas, false, false, 1, true}, Page::Send, Fw::Busy), Gesture::None, {kGreen, kAmber},
       {kRed}},
      {"status_receiving_lan_firewall_present_light", false, false,
       session({S::Connected, sas, true, true, 1}, Page::Receive, Fw::Present), Gesture::None, {kGreen}, {kAmber, kRed}},
      {"status_relayed_light", false, false, session({S::Connected, sas, false, true, 1}, Page::Receive), Gesture::None,
       {kGreen, kRed}, {kAmber}},
      {"status_https_dark", true, false, session({S::Connected, "", false, false, 2}, Page::Send), Gesture::None,
       {kGreen, kAmber}, {kRed}},
      {"status_negotiating_light", false, false, session({S::Connected, sas, false, false, 0}, Page::Send), Gesture::None,
       {kGreen, kGrey}, {kAmber, kRed}},
      {"status_verified_peer_dark", true, false,
       [](App& app, window::Frame&) {
         set_session(app, {S::Connected, "4821 9376", false, false, 1}, Page::Send);
         set_peer(app, PeerIdentity{"alice", std::nullopt, true});
       },
       Gesture::None, {kGreen}, {kAmber, kRed}},
      {"status_disconnected_light", false, false, session({S::Disconnected}, std::nullopt), Gesture::None, {kGrey},
       {kAmber, kGreen, kRed}},
      {"status_error_dark", true, false, session({S::Error}, std::nullopt), Gesture::None, {kRed}, {kAmber, kGreen}},
      {"status_multiconnect_panel_dark", true, false, session({S::Connected, sas, false, false, 1}, Page::Receive),
       Gesture::Multiconnect, {kGreen}, {}},
      {"status_multiconnect_panel_idle_light", false, false,
       [](App& app, window::Frame&) { app.settings.multiconnect = true; }, Gesture::Multiconnect, {kGrey}, {}},
      {"sidebar_expanded_dark", true, false, nullptr, Gesture::AccountRow, {}, {}},
      {"sidebar_collapsed_dark", true, true,
       [](App& app, window::Frame&) { set_account(app, "Anna Kowalska <anna@example.org>"); }, Gesture::AccountRow, {},
       {}},
      {"sidebar_expanded_light", false, false,
       [](App& app, window::Frame&) {
         set_account(app, "Anna Kowalska <anna@example.org>");
         set_session(app, {S::Connected, ""}, Page::Receive);
         app.set_page(Page::Receive);
       },
       Gesture::AccountRow, {}, {}},
      {"sidebar_collapsed_light", false, true,
       [](App& app, window::Frame&) {
         set_session(app, {S::Connected, ""}, Page::Send);
         app.nav.overlays.open_only(Overlay::Activity);
       },
       Gesture::None, {}, {}},
  };
  std::vector<Scene> copy = scenes;
  ShotRun run = run_scenes("shell", std::move(scenes));
  ASSERT_TRUE(run.error.empty()) << run.error;

  for (const Scene& sc : copy) {
    SCOPED_TRACE(sc.name);
    auto shot = test_gui::read_capture(run.out / (sc.name + ".png"), kWindowSize);
    ASSERT_TRUE(shot.has_value());
    const auto& img = *shot;
    const Palette& pal = palette_for(sc.dark);
    const int w = img.width;
    const int h = img.height;
    // The panel fill in the sidebar below the navigation list (above the account pop-up where
    // a scene opens it) and in the central panel.
    const int below_nav = sc.gesture == Gesture::AccountRow ? (sc.collapsed ? 497 : 502) : h - 180;
    EXPECT_EQ(px(img, sc.collapsed ? 30 : 100, below_nav), px_of(pal.panel_fill));
    EXPECT_EQ(px(img, w - 40, h / 2), px_of(pal.panel_fill));
    // The sidebar's separator column: exactly 210 wide, or 58 collapsed.
    int edge = sc.collapsed ? 57 : 209;
    EXPECT_EQ(px(img, edge, h / 2), px_of(pal.noninteractive.border.color));
    EXPECT_EQ(px(img, sc.collapsed ? 209 : 57, h / 2), px_of(pal.panel_fill));
    // Not an empty frame: the central panel and the status bar carry text in the theme's text
    // colour.
    EXPECT_GT(ink(img, edge + 1, 0, w, h - 20, pal), 300);
    EXPECT_GT(ink(img, 0, h - 20, w / 2, h, pal), 20);
    // The status bar's dots and shield, left of the multiconnect indicator.
    for (Rgb c : sc.bar_has) EXPECT_GT(count_near(img, 0, h - 20, w - 220, h, px_of(c)), 3) << int(c.r) << "," << int(c.g);
    for (Rgb c : sc.bar_lacks) EXPECT_EQ(count_near(img, 0, h - 20, w - 220, h, px_of(c)), 0) << int(c.r) << "," << int(c.g);
    // The link count's green disc at the right end of the bar, below the multiconnect panel.
    EXPECT_GT(count_near(img, w - 60, h - 20, w, h, px_of(kGreen)), 20);
    if (sc.gesture != Gesture::None) {
      EXPECT_TRUE(run.popups[sc.name]) << "the click opened no popup";
      // The popup's window fill, above the sidebar or the status bar.
      int y0 = sc.gesture == Gesture::AccountRow ? h - 260 : h - 200;
      int x0 = sc.gesture == Gesture::AccountRow ? 0 : w - 400;
      EXPECT_GT(count_near(img, x0, y0, x0 + 400, h - 20, px_of(pal.window_fill)), 2000);
    }
  }
}

// The Send page with what the shell draws on it, in each language: the firewall prompt, the
// notices box with the update notices, two toasts and the flash message, the status bar
// while a transfer connects (with its security code), the sidebar with the account popup; in
// a second shot the multiconnect panel; then the Send and Receive pages alone (the Receive
// page in the light theme) and the settings overlay. The artefacts are for looking at:
// clipped text, overlapping controls or boxes instead of letters show there.
TEST(ShellXvfb, TheSendPageInEveryLanguage) {
  std::vector<Scene> scenes;
  for (const auto& lang : language_table()) {
    std::string code(lang.code);
    auto set = [code](App& app, window::Frame& f) {
      resolve_ui_language(code);
      set_session(app, {agent::SessionStatus::Connecting, "4821 9376"}, Page::Send);
      set_firewall(app, Fw::Needed);
      app.messages.notices = {
          tr_fill("update.notice", "", {{"version", "0.29.0"}}),
          tr_fill("update.advised", "", {{"min", "0.29.0"}}) + " " + tr_fill("update.grace_days", "", {{"n", "12"}}),
          tr_fill("update.required", "", {{"min", tr("update.required_latest")}}),
      };
      app.notify(f, tr_fill("notif.offer", "", {{"tag", "@anna"}}), "holiday.jpg, notes.txt \u00b7 12.4 MB",
                 NotifyTarget::offers());
      app.notify(f, tr_fill("chat.contact_request_notif", "", {{"tag", "@bob"}}), "", NotifyTarget::to_chat("bob"));
    };
    // The flash message fades after 1.8 s: every frame sets it again.
    auto every = [](App& app, window::Frame& f) { set_flash(app.messages.flash_message, tr("common.copied"), f.now); };
    scenes.push_back({"lang_" + code, true, false, set, Gesture::AccountRow, {}, {}, every});
    scenes.push_back({"lang_" + code + "_multiconnect", true, false, set, Gesture::Multiconnect, {}, {}, every});
    // The Send and Receive pages on their own, idle, with nothing over them.
    scenes.push_back({"lang_" + code + "_send_idle", true, false,
                      [code](App&, window::Frame&) { resolve_ui_language(code); }, Gesture::None});
    scenes.push_back({"lang_" + code + "_receive_idle", false, false,
                      [code](App& app, window::Frame&) {
                        resolve_ui_language(code);
                        app.set_page(Page::Receive);
                      },
                      Gesture::None});
    // The page with the most text: the settings overlay, each of its sections.
    for (std::uint8_t section = 0; section < kSettingsSectionCount; ++section) {
      scenes.push_back({"lang_" + code + "_settings" + (section ? std::to_string(section) : ""), true, false,
                        [code, section](App& app, window::Frame&) {
                          resolve_ui_language(code);
                          app.nav.overlays.open_only(Overlay::Settings);
                          app.settings_page.section = section;
                        },
                        Gesture::None});
    }
  }
  std::vector<Scene> copy = scenes;
  ShotRun run = run_scenes("languages", std::move(scenes));
  ASSERT_TRUE(run.error.empty()) << run.error;
  for (const Scene& sc : copy) {
    SCOPED_TRACE(sc.name);
    const Palette& pal = palette_for(sc.dark);
    auto shot = test_gui::read_capture(run.out / (sc.name + ".png"), kWindowSize);
    ASSERT_TRUE(shot.has_value());
    const auto& img = *shot;
    EXPECT_EQ(px(img, 209, img.height / 2), px_of(pal.noninteractive.border.color));
    EXPECT_GT(ink(img, 0, img.height - 20, img.width / 2, img.height, pal), 20);
    EXPECT_GT(ink(img, 210, 0, img.width, 300, pal), 300);  // the page's own texts at the least
    if (sc.gesture != Gesture::None) {
      EXPECT_TRUE(run.popups[sc.name]) << "the click opened no popup";
    }
  }
}
