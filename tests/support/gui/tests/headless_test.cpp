/*
 * Checks the headless ImGui driver against a small page: it must find items by kind and visible
 * label, click, press keys with modifiers and list the open windows. The page notes each item
 * right after drawing it. Each test passes the page's draw to the driver as a lambda, settles the
 * page first, then acts and reads back the page's state or the driver's view of it.
 */
#include "kavri/test_gui/headless.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include "kavri/window/record.hpp"

using namespace kavri;
using namespace kavri::test_gui;
using window::ItemKind;

namespace {
// A small page drawn with ImGui and noted the way the shell's widget functions note items.
struct Page {
  int clicks = 0;
  bool popup = false;
  void draw() {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 300));
    ImGui::Begin("page");
    if (ImGui::Button("Count##count")) ++clicks;
    window::note_last_item(ItemKind::Button, "Count##count");
    ImGui::TextUnformatted("clicks");
    window::note_last_item(ItemKind::Text, "clicks");
    ImGui::BeginDisabled();
    ImGui::Button("Never");
    ImGui::EndDisabled();
    window::note_last_item(ItemKind::Button, "Never", false);
    // Repeat is off, so a held key counts once. `popup` is never cleared, and it is set before the
    // check below, so the second window opens in the frame of the key press.
    if (ImGui::IsKeyPressed(window::key_index(window::Key::Num2), false) && ImGui::GetIO().KeyCtrl) popup = true;
    ImGui::End();
    if (popup) {
      ImGui::Begin("second");
      ImGui::End();
    }
  }
};
}  // namespace

TEST(Headless, FindsAndClicksAButtonByItsVisibleLabel) {
  HeadlessGui gui;
  Page page;
  auto draw = [&] { page.draw(); };
  gui.settle(draw);
  const auto* b = gui.find(ItemKind::Button, "Count");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->window, "page");
  EXPECT_GT(b->rect.size().x, 0);
  EXPECT_TRUE(gui.has_text("clicks"));
  ASSERT_TRUE(gui.click_button("Count", draw));
  EXPECT_EQ(page.clicks, 1);
  ASSERT_TRUE(gui.click_button("Count", draw));
  EXPECT_EQ(page.clicks, 2);
  // A disabled button is not clicked, and a missing one is reported.
  EXPECT_FALSE(gui.click_button("Never", draw));
  EXPECT_FALSE(gui.click_button("Missing", draw));
}

TEST(Headless, ClickOutsideTheButtonDoesNothing) {
  HeadlessGui gui;
  Page page;
  auto draw = [&] { page.draw(); };
  gui.settle(draw);
  // Still inside the 400 by 300 page, but far from the items at its top left.
  gui.click_at({390, 290}, draw);
  EXPECT_EQ(page.clicks, 0);
}

TEST(Headless, KeysWithModifiersAndOpenWindows) {
  HeadlessGui gui;
  Page page;
  auto draw = [&] { page.draw(); };
  gui.settle(draw);
  auto open = gui.open_windows();
  EXPECT_NE(std::find(open.begin(), open.end(), "page"), open.end());
  EXPECT_EQ(std::find(open.begin(), open.end(), "second"), open.end());
  // Must come before the press with Ctrl, as `popup` stays true once set.
  gui.press_key(window::Key::Num2, {}, draw);  // without Ctrl
  EXPECT_FALSE(page.popup);
  gui.press_key(window::Key::Num2, {.ctrl = true}, draw);
  EXPECT_TRUE(page.popup);
  open = gui.open_windows();
  EXPECT_NE(std::find(open.begin(), open.end(), "second"), open.end());
}
