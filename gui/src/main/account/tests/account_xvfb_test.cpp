// The account section and the reset-profile window in the real window under Xvfb, captured
// to PNG artefacts in both themes; each capture is checked to hold the theme's panel fill.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <kavri/agent/sas_gate.hpp>
#include <kavri/auth/session.hpp>
#include <kavri/core/plan.hpp>
#include <kavri/core/token_store.hpp>
#include <kavri/signal/state.hpp>

#include "i18n/i18n.hpp"
#include "kavri/test_gui/xvfb.hpp"
#include "kavri/window/capture.hpp"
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

struct Scene {
  std::string name;
  std::function<void(App&)> set_up;
};

class Shots final : public window::Application {
 public:
  Shots(std::unique_ptr<App> app, fs::path dir, std::vector<Scene> scenes)
      : app_(std::move(app)), dir_(std::move(dir)), scenes_(std::move(scenes)) {}
  void update(window::Frame& frame) override {
    frame.viewport.focused = true;
    if (frames_ == 0) {
      app_->nav.modals = {};
      app_->nav.overlays.close_all();
      app_->nav.overlays.settings = true;
      app_->settings_page.section = static_cast<std::uint8_t>(SettingsSection::Profile);
      scenes_[index_].set_up(*app_);
    }
    app_->update(frame);
    ++frames_;
    if (frames_ == 8) frame.capture_to_png((dir_ / (scenes_[index_].name + ".png")).string());
    if (frames_ == 10) {
      frames_ = 0;
      if (++index_ == scenes_.size()) frame.close();
    }
    frame.request_repaint_after(std::chrono::milliseconds(20));
  }
  std::array<float, 4> clear_color(const ImGuiStyle& s) const override { return app_->clear_color(s); }

 private:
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

}  // namespace

TEST(AccountXvfb, SectionAndResetWindowInBothThemes) {
  if (auto status = test_gui::rerun_under_xvfb()) {
    EXPECT_EQ(*status, 0) << "the test under its own Xvfb server";
    return;
  }
  auto root = fs::temp_directory_path() / ("kavri_account_xvfb_" + std::to_string(::getpid()));
  fs::create_directories(root);
  ::setenv("KAVRI_CONFIG_ROOT", root.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::unsetenv("KAVRI_GUI_PAGE");
  auth::set_session_store(std::make_shared<EmptyStore>());
  core::set_paid_plan_names({"plus", "pro", "team"});
  fs::path out = fs::path(KAVRI_ARTEFACTS) / "account";
  fs::create_directories(out);
  std::vector<Scene> scenes = {
      {"profile_signed_in_light", scene("light", true, false)},
      {"profile_signed_in_dark", scene("dark", true, false)},
      {"profile_signed_out_light", scene("light", false, false)},
      {"reset_window_light", scene("light", true, true)},
      {"reset_window_dark", scene("dark", true, true)},
  };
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
