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
#include "kavri/test_gui/xvfb.hpp"
#include "kavri/window/capture.hpp"
#include "kavri/window/record.hpp"
#include "main/settings/settings_rules.hpp"
#include "main/shell/app.hpp"

using namespace kavri;
using namespace kavri::gui;

namespace {

namespace fs = std::filesystem;

class EmptyStore final : public core::TokenStore {
 public:
  core::KeychainRead read(std::string_view) override { return std::optional<std::string>(); }
  core::KeychainDone write(std::string_view, std::string_view) override { return {}; }
  core::KeychainDone remove(std::string_view) override { return {}; }
};

// A stored sign-in in the keychain: the App starts signed in as its account.
class StoredSession final : public core::TokenStore {
 public:
  explicit StoredSession(std::string json) : json_(std::move(json)) {}
  core::KeychainRead read(std::string_view) override { return std::optional<std::string>(json_); }
  core::KeychainDone write(std::string_view, std::string_view) override { return {}; }
  core::KeychainDone remove(std::string_view) override { return {}; }

 private:
  std::string json_;
};

struct Scene {
  std::string name;
  std::function<void(App&)> set_up;
  bool open_menu = false;  // click the sidebar's account row, as a user opens the menu
};

class Shots final : public window::Application {
 public:
  Shots(std::unique_ptr<App> app, fs::path dir, std::vector<Scene> scenes)
      : app_(std::move(app)), dir_(std::move(dir)), scenes_(std::move(scenes)) {}
  void update(window::Frame& frame) override {
    frame.viewport.focused = true;
    window::set_draw_record(&record_);
    record_.clear();
    if (frames_ == 0) {
      if (ImGui::GetCurrentContext()->OpenPopupStack.Size > 0) ImGui::ClosePopupToLevel(0, false);
      app_->nav.modals = {};
      app_->nav.overlays.close_all();
      app_->nav.overlays.settings = true;
      app_->settings_page.section = static_cast<std::uint8_t>(SettingsSection::Profile);
      scenes_[index_].set_up(*app_);
    }
    app_->update(frame);
    if (scenes_[index_].open_menu) click_account_row();
    // A menu scene waits at frame 3 until the click has opened the menu.
    if (scenes_[index_].open_menu && frames_ == 3 && !menu_shown()) {
      if (++held_ == 3000) {
        ADD_FAILURE() << scenes_[index_].name << ": the account menu never opened";
        frame.close();
      }
      frame.request_repaint_after(std::chrono::milliseconds(20));
      return;
    }
    ++frames_;
    if (frames_ == 8) frame.capture_to_png((dir_ / (scenes_[index_].name + ".png")).string());
    if (frames_ == 10) {
      frames_ = 0;
      clicked_ = false;
      held_ = 0;
      if (++index_ == scenes_.size()) frame.close();
    }
    frame.request_repaint_after(std::chrono::milliseconds(20));
  }
  std::array<float, 4> clear_color(const ImGuiStyle& s) const override { return app_->clear_color(s); }

 private:
  // The row is the last text of the sidebar (above it: the pages and Settings); xdotool
  // clicks it through the X server as a user would.
  void click_account_row() {
    if (frames_ != 2 || clicked_) return;
    const window::DrawnItem* row = nullptr;
    for (const auto& it : record_.items)
      if (it.window == "##sidebar" && it.kind == window::ItemKind::Text) row = &it;
    ASSERT_TRUE(row) << scenes_[index_].name;
    clicked_ = true;
    std::string cmd = "xdotool search --sync --onlyvisible --name Kavri mousemove --window %1 " +
                      std::to_string(static_cast<int>(row->rect.center().x)) + " " +
                      std::to_string(static_cast<int>(row->rect.center().y)) + " click 1 >/dev/null 2>&1";
    std::thread([cmd] { (void)std::system(cmd.c_str()); }).detach();
  }
  bool menu_shown() const {
    for (const auto& it : record_.items)
      if (it.window.rfind("##Popup", 0) == 0) return true;
    return false;
  }

  bool clicked_ = false;
  int held_ = 0;
  window::DrawRecord record_;
  std::unique_ptr<App> app_;
  fs::path dir_;
  std::vector<Scene> scenes_;
  std::size_t index_ = 0;
  int frames_ = 0;
};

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
  auto root = fs::temp_directory_path() / ("kavri_account_xvfb_" + std::to_string(::getpid()));
  fs::create_directories(root);
  ::setenv("KAVRI_CONFIG_ROOT", root.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::unsetenv("KAVRI_GUI_PAGE");
  if (prepare) prepare(root);
  auth::set_session_store(std::move(store));
  core::set_paid_plan_names({"plus", "pro", "team"});
  fs::path out = fs::path(KAVRI_ARTEFACTS) / "account";
  fs::create_directories(out);
  for (const auto& s : scenes) fs::remove(out / (s.name + ".png"));
  window::WindowOptions opts;
  opts.app_id = "kavri-test";
  opts.inner_size = {1280, 900};
  auto r = window::run_window("Kavri", opts, [&](window::CreationContext& ctx) -> std::unique_ptr<window::Application> {
    auto app = app_new(ctx, Nothing{});
    app->settings.security_profile = agent::SecurityLevel::Standard;
    return std::make_unique<Shots>(std::move(app), out, scenes);
  });
  ASSERT_TRUE(r) << r.error().message;
  for (const auto& s : scenes) {
    auto img = window::read_png((out / (s.name + ".png")).string());
    ASSERT_TRUE(img) << s.name;
    ASSERT_GT(img->width, 100);
    const auto* p = &img->rgba[(static_cast<std::size_t>(60) * img->width + img->width - 20) * 4];
    bool dark = s.name.find("dark") != std::string::npos;
    int want = dark ? 0x20 : 0xf3;
    if (s.name.find("window") == std::string::npos) {
      EXPECT_NEAR(p[0], want, 3) << s.name;
    } else {
      EXPECT_LT(p[0], want) << s.name;
    }
  }
  fs::remove_all(root);
}

}  // namespace

TEST(AccountXvfb, SectionAndResetWindowInBothThemes) {
  if (auto status = test_gui::rerun_under_xvfb()) {
    EXPECT_EQ(*status, 0) << "the test under its own Xvfb server";
    return;
  }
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
      std::make_shared<EmptyStore>());
}

// Signed in from the keychain as "u-ada" (the account poll agrees), with the account's tag
// state as the tag service left it. The account's settings point the signalling address at a
// closed loopback port, so the live inbox stays offline and nothing leaves the machine.
TEST(AccountXvfb, TagGroupAndAccountMenuWithATag) {
  if (auto status = test_gui::rerun_under_xvfb()) {
    EXPECT_EQ(*status, 0) << "the test under its own Xvfb server";
    return;
  }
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
