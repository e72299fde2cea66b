// Where the App's windows land in headless frames: the status bar at the height the layout
// gives it, its whole row inside it.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <memory>
#include <string>

#include <kavri/test_gui/headless_app.hpp>

#include "main/shell/app.hpp"

using namespace kavri;
using namespace kavri::gui;

namespace {

class WindowLayout : public test_gui::HeadlessAppTest {
 protected:
  void SetUp() override {
    set_up_profile("window-layout");
    make_app();
  }
  static ImGuiWindow* window(const char* name) { return ImGui::FindWindowByName(name); }
};

}  // namespace

// The bar is as high as the strip the layout leaves under the sidebar and the central panel,
// ends at the bottom of the screen, and every item of its row lies inside it: idle, and while
// connecting, when the security code shows in the larger body text.
TEST_F(WindowLayout, StatusBarHasTheLayoutsHeightAndHoldsItsRow) {
  struct Case {
    const char* name;
    bool connecting;
  } cases[] = {{"idle", false}, {"security code", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.connecting) {
      app_->transfer.session = std::make_shared<agent::SessionShared>();
      std::lock_guard lk(app_->transfer.session->m);
      app_->transfer.session->status = agent::SessionStatus::Connecting;
      app_->transfer.session->sas = "4821";
    }
    gui_->settle(app_draw(), 3);
    ImGuiWindow* bar = window("##status_bar");
    ImGuiWindow* central = window("##central");
    ASSERT_NE(bar, nullptr);
    ASSERT_NE(central, nullptr);
    const float display_h = ImGui::GetIO().DisplaySize.y;
    const float layout_h = display_h - (central->Pos.y + central->Size.y);
    EXPECT_GE(layout_h, 20);
    EXPECT_FLOAT_EQ(bar->Pos.y, central->Pos.y + central->Size.y);
    EXPECT_FLOAT_EQ(bar->Size.y, layout_h);
    EXPECT_FLOAT_EQ(bar->Pos.y + bar->Size.y, display_h);
    int row_items = 0;
    for (const auto& it : gui_->record().items) {
      if (it.window != "##status_bar") continue;
      ++row_items;
      EXPECT_GE(it.rect.min.y, bar->Pos.y) << it.label;
      EXPECT_LE(it.rect.max.y, bar->Pos.y + bar->Size.y) << it.label;
    }
    EXPECT_GE(row_items, 3);
    if (c.connecting) {
      EXPECT_TRUE(gui_->has_text("4821"));
    }
  }
}
