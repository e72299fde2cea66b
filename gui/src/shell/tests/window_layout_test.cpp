// Where the App's windows land in headless frames: the status bar at the height the layout
// gives it, its whole row inside it; modal windows at their final size and place, centred, in
// the first frame they show, each time they open.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <memory>
#include <string>

#include <kavri/test_gui/headless.hpp>
#include <kavri/test_gui/headless_app.hpp>

#include "shell/app.hpp"
#include "kit/modal.hpp"
#include "kit/text.hpp"
#include "kit/widgets.hpp"

using namespace kavri;
using namespace kavri::gui;
using kavri::test_gui::HeadlessGui;

namespace {

// Where a window was in the last frame, if it showed.
struct Placement {
  bool shown = false;
  ImVec2 pos, size;
};

Placement placement(const std::string& title) {
  ImGuiWindow* w = ImGui::FindWindowByName(title.c_str());
  if (!w || !w->Active || w->Hidden) return {};
  return {true, w->Pos, w->Size};
}

// Frames until the window shows, then more: the first frame it shows in already has the place
// and the size it keeps, centred on the screen.
void expect_shown_in_place(HeadlessGui& gui, const HeadlessGui::Draw& draw, const std::string& title) {
  Placement first;
  for (int i = 0; i < 8 && !first.shown; ++i) {
    gui.frame(draw);
    first = placement(title);
  }
  ASSERT_TRUE(first.shown) << title;
  gui.settle(draw, 6);
  const Placement last = placement(title);
  ASSERT_TRUE(last.shown) << title;
  EXPECT_EQ(first.size.x, last.size.x) << title;
  EXPECT_EQ(first.size.y, last.size.y) << title;
  EXPECT_EQ(first.pos.x, last.pos.x) << title;
  EXPECT_EQ(first.pos.y, last.pos.y) << title;
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  EXPECT_NEAR(first.pos.x + first.size.x / 2, display.x / 2, 1) << title;
  EXPECT_NEAR(first.pos.y + first.size.y / 2, display.y / 2, 1) << title;
}

// A modal window whose text wraps at the window's own edge, under a row of two buttons that
// gives the window its width.
struct EdgeWrapped {
  bool open = true;
  std::string body;
  void draw() {
    if (!open) return;
    modal_window({"edge", kWindowBackdropAlpha, "common.dismiss", nullptr, false}, [&] {
      ImGui::Dummy(ImVec2(360, 0));
      label(body);
      (void)button("Keep");
      ImGui::SameLine();
      (void)button("Discard");
    });
  }
  HeadlessGui::Draw fn() {
    return [this] { draw(); };
  }
};

std::string words(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += i ? " word" : "Word";
  return s;
}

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

// Text wrapped at the window's edge is laid out at no width in the window's first frame; the
// window shows only once its size holds. Opened again with longer text, it is laid out anew
// and centred again instead of keeping its old size and place.
TEST(ModalPlacement, TextWrappedAtTheEdgeShowsAtItsFinalSize) {
  HeadlessGui gui;
  EdgeWrapped w;
  w.body = words(40);
  expect_shown_in_place(gui, w.fn(), tr("common.dismiss"));
  const float height = placement(tr("common.dismiss")).size.y;
  w.open = false;
  gui.settle(w.fn(), 2);
  EXPECT_FALSE(placement(tr("common.dismiss")).shown);
  w.open = true;
  w.body = words(120);
  expect_shown_in_place(gui, w.fn(), tr("common.dismiss"));
  EXPECT_GT(placement(tr("common.dismiss")).size.y, height);
}

// Every modal window the App opens from its flags, opened twice.
TEST_F(WindowLayout, EveryModalShowsAtItsFinalPlaceWhenItOpens) {
  struct Case {
    bool ModalFlags::*flag;
    const char* title_key;
  } cases[] = {
      {&ModalFlags::stop_confirm, "activity.stop_title"},
      {&ModalFlags::profile_reset, "account.reset_profile_title"},
      {&ModalFlags::diagnostics_clear, "settings.diagnostics_clear_title"},
      {&ModalFlags::firewall_window, "firewall.modal_title"},
      {&ModalFlags::connection_window, "settings.sec_connection"},
  };
  gui_->settle(app_draw(), 2);
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.title_key);
      app_->nav.modals = {};
      app_->nav.modals.*c.flag = true;
      expect_shown_in_place(*gui_, app_draw(), tr(c.title_key));
      app_->nav.modals = {};
      gui_->settle(app_draw(), 2);
      EXPECT_FALSE(placement(tr(c.title_key)).shown);
    }
  }
}
