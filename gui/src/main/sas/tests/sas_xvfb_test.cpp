// The security-code window and the security-level chooser in the real window under Xvfb,
// captured to PNG artefacts: a first contact, a changed key, a missing key, unreadable pins,
// a peer without a tag, and the first-start chooser, in the dark and the light theme. Each
// capture is checked for the backdrop over the page and, where a warning heads the window,
// for the warning's red title.
#include <gtest/gtest.h>
#include <imgui.h>

#include <filesystem>
#include <functional>

#include <kavri/agent/sas_gate.hpp>
#include <kavri/auth/session.hpp>
#include <kavri/core/token_store.hpp>
#include <kavri/runtime/channel.hpp>
#include <kavri/test_gui/xvfb.hpp>

#include "kavri/window/capture.hpp"
#include "main/sas/sas_prompt.hpp"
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
  std::string theme;
  std::optional<SasPrompt> (*prompt)(runtime::OneShotSender<bool> tx);  // null: the chooser
  bool red_title = false;
};

SasPrompt base(runtime::OneShotSender<bool> tx) {
  return SasPrompt{"04711032", "receiving", "alice", "idk-alice-2", std::move(tx), false, false, false, false,
                   PinsState::Read};
}

// Shows each scene for a few frames and captures it; keeps the waiting ends alive.
class Shots final : public window::Application {
 public:
  Shots(std::unique_ptr<App> app, fs::path dir, std::vector<Scene> scenes)
      : app_(std::move(app)), dir_(std::move(dir)), scenes_(std::move(scenes)) {}
  void update(window::Frame& frame) override {
    frame.viewport.focused = true;
    if (frames_ == 0) {
      const Scene& s = scenes_[index_];
      app_->settings.theme = s.theme;
      std::lock_guard lk(app_->sas.prompts->m);
      app_->sas.prompts->prompts.clear();
      waiting_.clear();
      if (s.prompt) {
        app_->settings.security_profile = agent::SecurityLevel::Standard;
        auto [tx, rx] = runtime::oneshot<bool>();
        waiting_.push_back(std::move(rx));
        app_->sas.prompts->prompts.push_back(std::move(*s.prompt(std::move(tx))));
      } else {
        app_->settings.security_profile.reset();
      }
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
  std::vector<runtime::OneShotReceiver<bool>> waiting_;
  std::size_t index_ = 0;
  int frames_ = 0;
};

}  // namespace

TEST(SasXvfb, SecurityCodeWindowAndChooserInBothThemes) {
  if (auto status = test_gui::rerun_under_xvfb()) {
    EXPECT_EQ(*status, 0) << "the test under its own Xvfb server";
    return;
  }
  auto root = fs::temp_directory_path() / ("kavri_sas_xvfb_" + std::to_string(::getpid()));
  fs::create_directories(root);
  ::setenv("KAVRI_CONFIG_ROOT", root.c_str(), 1);
  ::unsetenv("KAVRI_GUI_PAGE");
  auth::set_session_store(std::make_shared<EmptyStore>());
  fs::path out = fs::path(KAVRI_ARTEFACTS) / "sas";
  fs::create_directories(out);

  auto first_contact = [](runtime::OneShotSender<bool> tx) -> std::optional<SasPrompt> {
    auto p = base(std::move(tx));
    p.first_contact = true;
    return p;
  };
  auto key_changed = [](runtime::OneShotSender<bool> tx) -> std::optional<SasPrompt> {
    auto p = base(std::move(tx));
    p.key_changed = true;
    p.relayed = true;
    p.role = "sending";
    return p;
  };
  auto key_missing = [](runtime::OneShotSender<bool> tx) -> std::optional<SasPrompt> {
    auto p = base(std::move(tx));
    p.identity_key.reset();
    p.key_missing = true;
    return p;
  };
  auto pins_unavailable = [](runtime::OneShotSender<bool> tx) -> std::optional<SasPrompt> {
    auto p = base(std::move(tx));
    p.pins = PinsState::Unavailable;
    return p;
  };
  auto no_tag = [](runtime::OneShotSender<bool> tx) -> std::optional<SasPrompt> {
    auto p = base(std::move(tx));
    p.peer_tag.reset();
    p.identity_key.reset();
    p.code = "00012345";
    return p;
  };
  std::vector<Scene> scenes = {
      {"first_contact_dark", "dark", first_contact, false},
      {"first_contact_light", "light", first_contact, false},
      {"key_changed_dark", "dark", key_changed, true},
      {"key_changed_light", "light", key_changed, true},
      {"key_missing_dark", "dark", key_missing, true},
      {"pins_unavailable_light", "light", pins_unavailable, true},
      {"no_tag_dark", "dark", no_tag, false},
      {"chooser_dark", "dark", nullptr, false},
      {"chooser_light", "light", nullptr, false},
  };
  for (const auto& s : scenes) fs::remove(out / (s.name + ".png"));

  window::WindowOptions opts;
  opts.app_id = "kavri-test";
  opts.inner_size = {1280, 900};
  auto r = window::run_window("Kavri", opts, [&](window::CreationContext& ctx) -> std::unique_ptr<window::Application> {
    auto app = app_new(ctx, Nothing{});
    app->nav.overlays.close_all();
    return std::make_unique<Shots>(std::move(app), out, scenes);
  });
  ASSERT_TRUE(r) << r.error().message;
  for (const auto& s : scenes) {
    auto img = window::read_png((out / (s.name + ".png")).string());
    ASSERT_TRUE(img) << s.name;
    ASSERT_GT(img->width, 100);
    auto at = [&](int x, int y) { return &img->rgba[(static_cast<std::size_t>(y) * img->width + x) * 4]; };
    // Near the right edge of the central panel: the panel fill, darkened by the backdrop.
    bool dark = s.theme == "dark";
    EXPECT_LT(at(img->width - 20, 60)[0], dark ? 0x20 : 0xf3) << s.name;
    // The warning's title: pixels of its red (210, 70, 70), not the Abort fill (185, 45, 55).
    int red = 0;
    auto near = [](int v, int want) { return v >= want - 12 && v <= want + 12; };
    for (int y = 0; y < static_cast<int>(img->height); ++y)
      for (int x = 0; x < static_cast<int>(img->width); ++x) {
        const auto* p = at(x, y);
        if (near(p[0], 210) && near(p[1], 70) && near(p[2], 70)) ++red;
      }
    if (s.red_title) {
      EXPECT_GT(red, 40) << s.name;
    } else {
      EXPECT_LT(red, 20) << s.name;
    }
  }
  fs::remove_all(root);
}
