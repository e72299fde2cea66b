// With KAVRI_GUI_ADVANCED set the Skyvel page's Advanced section is held open: its lane list
// shows without a click, and a click on its header does not close it. The flag is read once
// per process, so this test has its binary to itself and sets the variable before any frame.
#include <gtest/gtest.h>
#include <imgui.h>

#include <kavri/test/scoped_env.hpp>
#include <kavri/test_gui/headless.hpp>

#include "cloud_tab/lane_settings.hpp"
#include "cloud_tab/tests/page_fixture.hpp"
#include "i18n/i18n.hpp"
#include "kit/widget_rules.hpp"

namespace kavri::gui {
namespace {

TEST(LaneStripAdvanced, HeldOpenWhileTheVariableIsSet) {
  test::ScopedEnv advanced("KAVRI_GUI_ADVANCED", "1");
  resolve_ui_language("en");
  testing::PageFixture f;
  test_gui::HeadlessGui gui{{900, 600}};
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(900, 600));
    ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    CloudActionSlot slot;
    draw_lane_settings(f.tab, slot, false, 0);
    ImGui::End();
  };
  gui.settle(draw, 2);
  ASSERT_TRUE(advanced_sections_held_open());
  EXPECT_TRUE(gui.find(window::ItemKind::Button, "cloud_http_mode")) << "not open without a click";
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(gui.click_button(tr("settings.advanced"), draw));
    gui.settle(draw, 2);
    EXPECT_TRUE(gui.find(window::ItemKind::Button, "cloud_http_mode")) << "closed by click " << i + 1;
  }
}

}  // namespace
}  // namespace kavri::gui
