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
#include <kavri/runtime/channel.hpp>
#include <kavri/test_gui/shots.hpp>
#include <kavri/test_gui/xvfb.hpp>

#include "kavri/window/capture.hpp"
#include "sas/sas_prompt.hpp"
#include "shell/app.hpp"

using namespace kavri;
using namespace kavri::gui;

namespace {

namespace fs = std::filesystem;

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

// The scene's prompt in the queue (or none, and no level chosen yet: the chooser), its waiting
// end kept alive in `waiting` while the scene is shown.
test_gui::Scene shot(const Scene& s, std::shared_ptr<std::vector<runtime::OneShotReceiver<bool>>> waiting) {
  return {s.name, [s, waiting](App& app) {
            app.settings.theme = s.theme;
            std::lock_guard lk(app.sas.prompts->m);
            app.sas.prompts->prompts.clear();
            waiting->clear();
            if (s.prompt) {
              app.settings.security_profile = agent::SecurityLevel::Standard;
              auto [tx, rx] = runtime::oneshot<bool>();
              waiting->push_back(std::move(rx));
              app.sas.prompts->prompts.push_back(std::move(*s.prompt(std::move(tx))));
            } else {
              app.settings.security_profile.reset();
            }
          }};
}

KAVRI_TESTS_UNDER_XVFB()

}  // namespace

TEST(SasXvfb, SecurityCodeWindowAndChooserInBothThemes) {
  test_gui::ShotProfile profile("sas_xvfb");
  test_gui::ShotRun run{.out = fs::path(KAVRI_ARTEFACTS) / "sas"};
  run.start = nullptr;  // each scene sets the prompt queue and the chosen level itself
  run.prepare = [](App& a) { a.nav.overlays.close_all(); };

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
  auto waiting = std::make_shared<std::vector<runtime::OneShotReceiver<bool>>>();
  std::vector<test_gui::Scene> shots;
  for (const auto& s : scenes) shots.push_back(shot(s, waiting));
  auto captures = test_gui::shoot_all(run, shots);
  ASSERT_EQ(captures.size(), scenes.size());
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    const Scene& s = scenes[i];
    const window::RgbaImage& img = captures[i].img;
    // The panel fill, darkened by the backdrop.
    const bool dark = s.theme == "dark";
    test_gui::expect_panel_fill(img, dark, true, s.name);
    // The warning's title: pixels of its red (210, 70, 70), not the Abort fill (185, 45, 55).
    const int red = test_gui::count_near(img, {210, 70, 70}, 12);
    if (s.red_title) {
      EXPECT_GT(red, 40) << s.name;
    } else {
      EXPECT_LT(red, 20) << s.name;
    }
  }
}
