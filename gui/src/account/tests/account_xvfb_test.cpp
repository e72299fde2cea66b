// The account section and the reset-profile window in the real window under Xvfb, captured
// to PNG artefacts in both themes; each capture is checked to hold the theme's panel fill.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <kavri/agent/sas_gate.hpp>
#include <kavri/auth/session.hpp>
#include <kavri/core/plan.hpp>
#include <kavri/core/token_store.hpp>
#include <kavri/core/userdirs.hpp>
#include <kavri/signal/state.hpp>

#include "i18n/i18n.hpp"
#include "kavri/test_gui/empty_store.hpp"
#include "kavri/test_gui/shots.hpp"
#include "kavri/test_gui/xvfb.hpp"
#include "kavri/window/capture.hpp"
#include "kavri/window/record.hpp"
#include "settings_tab/settings_rules.hpp"
#include "shell/app.hpp"

using namespace kavri;
using namespace kavri::gui;

namespace {

namespace fs = std::filesystem;

using test_gui::StoredSession;

struct Scene {
  std::string name;
  std::function<void(App&)> set_up;
  bool open_menu = false;  // click the sidebar's account row, as a user opens the menu
};

// The row is the last text of the sidebar (above it: the pages and Settings); xdotool clicks
// it through the X server as a user would. A menu scene waits at frame 3 until the click has
// opened the menu.
struct MenuClick {
  window::DrawRecord record;
  bool clicked = false;

  void click_account_row(const std::string& scene) {
    const window::DrawnItem* row = nullptr;
    for (const auto& it : record.items)
      if (it.window == "##sidebar" && it.kind == window::ItemKind::Text) row = &it;
    ASSERT_TRUE(row) << scene;
    clicked = true;
    std::string cmd = "xdotool search --sync --onlyvisible --name Kavri mousemove --window %1 " +
                      std::to_string(static_cast<int>(row->rect.center().x)) + " " +
                      std::to_string(static_cast<int>(row->rect.center().y)) + " click 1 >/dev/null 2>&1";
    std::thread([cmd] { (void)std::system(cmd.c_str()); }).detach();
  }
  bool menu_shown() const {
    for (const auto& it : record.items)
      if (it.window.rfind("##Popup", 0) == 0) return true;
    return false;
  }
};

test_gui::Scene shot(const Scene& s, std::shared_ptr<MenuClick> menu) {
  test_gui::Scene t{s.name, [set_up = s.set_up, menu](App& a) {
                      menu->clicked = false;
                      set_up(a);
                    }};
  t.before = [menu](App&, int) {
    window::set_draw_record(&menu->record);
    menu->record.clear();
  };
  if (s.open_menu) {
    t.after = [menu, name = s.name](App&, int frame) {
      if (frame == 2 && !menu->clicked) menu->click_account_row(name);
      return frame != 3 || menu->menu_shown();
    };
    t.waits_for = "the account menu never opened";
  }
  return t;
}

void signed_in(App& a, bool yes) {
  std::lock_guard lk(a.shared.sign_in->m);
  auto& s = a.shared.sign_in->value;
  if (yes) {
    s.account_line = "Ada Lovelace <ada@example.org>";
    s.plan = "pro";
  } else {
    s = SignInState{};
    s.error = "sign-in: the browser step timed out after 300 s";
  }
}

std::function<void(App&)> scene(const char* theme, bool in, bool reset_window) {
  return [=](App& a) {
    a.settings.language = "en";
    a.settings.theme = theme;
    signed_in(a, in);
    a.nav.modals.profile_reset = reset_window;
    resolve_ui_language("en");
  };
}

// Runs the scenes in one real window and checks that each capture holds the theme's panel
// fill at the top right (windows and menus dim or cover other places).
void run_scenes(const std::vector<Scene>& scenes, std::shared_ptr<core::TokenStore> store,
                const std::function<void(const fs::path& root)>& prepare = {}) {
  test_gui::ShotProfile profile("account_xvfb");
  if (prepare) prepare(profile.root());
  auth::set_session_store(std::move(store));
  core::set_paid_plan_names({"plus", "pro", "team"});
  test_gui::ShotRun run{.out = fs::path(KAVRI_ARTEFACTS) / "account"};
  run.start = [](App& a) {
    if (ImGui::GetCurrentContext()->OpenPopupStack.Size > 0) ImGui::ClosePopupToLevel(0, false);
    test_gui::ShotRun::clear_windows(a);
    a.nav.overlays.settings = true;
    a.settings_page.section = static_cast<std::uint8_t>(SettingsSection::Profile);
  };
  auto menu = std::make_shared<MenuClick>();
  std::vector<test_gui::Scene> shots;
  for (const auto& s : scenes) shots.push_back(shot(s, menu));
  auto captures = test_gui::shoot_all(run, shots);
  window::set_draw_record(nullptr);
  EXPECT_EQ(captures.size(), scenes.size());
  for (const auto& [name, img] : captures)
    test_gui::expect_panel_fill(img, name.find("dark") != std::string::npos, name.find("window") != std::string::npos,
                                name);
}

KAVRI_TESTS_UNDER_XVFB()

}  // namespace

TEST(AccountXvfb, SectionAndResetWindowInBothThemes) {
  auto signing_in = [](App& a) {
    scene("dark", false, false)(a);
    std::lock_guard lk(a.shared.sign_in->m);
    a.shared.sign_in->value.error.reset();
    a.shared.sign_in->value.in_flight = true;
  };
  run_scenes(
      {
          {"profile_signed_in_light", scene("light", true, false)},
          {"profile_signed_in_dark", scene("dark", true, false)},
          {"profile_signed_out_light", scene("light", false, false)},
          {"reset_window_light", scene("light", true, true)},
          {"reset_window_dark", scene("dark", true, true)},
          {"menu_signing_in_dark", signing_in, true},
      },
      std::make_shared<test_gui::EmptyTokenStore>());
}

// Signed in from the keychain as "u-ada" (the account poll agrees), with the account's tag
// state as the tag service left it. The account's settings point the signalling address at a
// closed loopback port, so the live inbox stays offline and nothing leaves the machine.
TEST(AccountXvfb, TagGroupAndAccountMenuWithATag) {
  auto tag_scene = [](const char* theme, std::optional<std::string> tag, bool receive) {
    return [=](App& a) {
      a.settings.language = "en";
      a.settings.theme = theme;
      a.settings.tag_enabled = receive;
      resolve_ui_language("en");
      a.tag.tag_account_id = "u-ada";
      a.tag.own_tag = tag;
      a.tag.profile_loaded = true;
      a.tag.tag_service_unavailable = false;
      a.tag.claim_marks.claim_dismissed = true;
    };
  };
  auth::cache_access_token("tok-ada", auth::now_seconds() + 3600);
  run_scenes(
      {
          {"profile_tag_light", tag_scene("light", "ada_l", true)},
          {"profile_tag_dark", tag_scene("dark", "ada_l", true)},
          {"profile_no_tag_light", tag_scene("light", std::nullopt, false)},
          {"menu_tag_light", tag_scene("light", "ada_l", true), true},
          {"menu_no_tag_dark", tag_scene("dark", std::nullopt, false), true},
      },
      std::make_shared<StoredSession>(auth::encode_stored(auth::Stored{
          "rt", "u-ada", "Ada Lovelace", "ada@example.org", std::nullopt, "pro", "https://issuer.invalid", "c"})),
      [](const fs::path&) {
        core::set_current_user("u-ada");
        const fs::path dir = core::user_state_dir().value();
        fs::create_directories(dir);
        std::ofstream(dir / "gui_settings.json")
            << R"({"settings_rev": 1, "security_profile": "standard", "signal": "ws://127.0.0.1:1/ws"})";
        core::set_current_user(std::nullopt);
      });
  auth::clear_access_token_cache();
}
