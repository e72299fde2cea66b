// The kit's checkbox and collapsing header in headless frames: each is noted in the draw
// record by its visible text at its own place, so a click at the noted place is a click on
// it, and a disabled checkbox is noted as disabled and does not flip.
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <string>
#include <vector>

#include <kavri/test_gui/headless.hpp>

#include "kit/theme.hpp"
#include "kit/widgets.hpp"

namespace kavri::gui {
namespace {

using window::ItemKind;

void in_window(const std::function<void()>& body) {
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(600, 500));
  ImGui::Begin("kit");
  body();
  ImGui::End();
}

TEST(KitCheckbox, FlipsOnAClickAtItsNotedPlaceUnlessDisabled) {
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled);
    test_gui::HeadlessGui gui;
    bool value = false;
    int flips = 0;
    auto draw = [&] {
      in_window([&] {
        ImGui::BeginDisabled(disabled);
        if (checkbox("Add as trusted", value, "trust")) ++flips;
        ImGui::EndDisabled();
      });
    };
    gui.settle(draw);
    const auto* box = gui.find(ItemKind::Checkbox, "Add as trusted");  // the id cut off
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->enabled, !disabled);
    gui.click_at(box->rect.center(), draw);
    gui.settle(draw);
    EXPECT_EQ(value, !disabled);
    EXPECT_EQ(flips, disabled ? 0 : 1);
  }
}

TEST(KitCollapsingHeader, OpensAndClosesAtItsNotedPlace) {
  test_gui::HeadlessGui gui;
  auto draw = [&] {
    in_window([&] {
      if (collapsing_header("4 file(s)", "files"))
        for (int i = 0; i < 4; ++i) label("f" + std::to_string(i) + ".txt");
      label("after");
    });
  };
  gui.settle(draw);
  EXPECT_FALSE(gui.has_text("f0.txt"));  // starts closed
  auto click_header = [&] {
    const auto* head = gui.find(ItemKind::Other, "4 file(s)");
    ASSERT_NE(head, nullptr);
    gui.click_at(head->rect.center(), draw);
    gui.settle(draw);
  };
  click_header();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(gui.has_text("f" + std::to_string(i) + ".txt")) << i;
  // Open, the header is still noted at its own place, not at the last line under it.
  click_header();
  EXPECT_FALSE(gui.has_text("f0.txt"));
  EXPECT_TRUE(gui.has_text("after"));
}

// The label of a selected item is drawn in the selection stroke, readable on the selection fill
// in both themes (the light theme's text colour is near 2.6:1 on its blue); an item not selected
// keeps the text colour.
TEST(KitSelectable, ASelectedLabelTakesTheSelectionStroke) {
  for (bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    test_gui::HeadlessGui gui;
    apply_palette(palette_for(dark), ImGui::GetStyle());
    std::vector<ImU32> text_colours;
    auto draw = [&](bool selected) {
      return [&, selected] {
        in_window([&] {
          ImDrawList* dl = ImGui::GetWindowDrawList();
          const int before = dl->VtxBuffer.Size;
          selectable("Nach Geschwindigkeit", "by_speed", selected);
          text_colours.clear();
          // The label's glyphs come after the fill's four corners.
          for (int v = before + 4; v < dl->VtxBuffer.Size; ++v) text_colours.push_back(dl->VtxBuffer[v].col);
        });
      };
    };
    const Rgba stroke = palette_for(dark).selection_stroke.color;
    const ImU32 want = IM_COL32(stroke.r, stroke.g, stroke.b, stroke.a);
    gui.settle(draw(true));
    ASSERT_FALSE(text_colours.empty());
    for (ImU32 c : text_colours) EXPECT_EQ(c, want);
    gui.settle(draw(false));
    const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
    bool any = false;
    for (ImU32 c : text_colours) any = any || c == text;
    EXPECT_TRUE(any) << "an item not selected keeps the text colour";
  }
}

// An empty one-line field's hint is drawn in the field hint colour, the weak text colour of the
// multi-line fields' hints, in both themes (the bare field drew it in the non-interactive
// foreground, near the text colour in the light theme, so that it read as a typed value).
TEST(KitHintedTextField, TheHintTakesTheFieldHintColourInBothThemes) {
  for (bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    test_gui::HeadlessGui gui;
    apply_palette(palette_for(dark), ImGui::GetStyle());
    std::string value;
    std::vector<ImU32> colours;
    ImU32 want = 0;
    auto draw = [&] {
      in_window([&] {
        ImDrawList* dl = ImGui::GetWindowDrawList();
        const int before = dl->VtxBuffer.Size;
        ImGui::SetNextItemWidth(200);
        hinted_text_field("##pw", "optional", &value);
        colours.clear();
        for (int v = before; v < dl->VtxBuffer.Size; ++v) colours.push_back(dl->VtxBuffer[v].col);
        want = field_hint_colour();
      });
    };
    gui.settle(draw);
    ASSERT_FALSE(colours.empty());
    EXPECT_NE(std::find(colours.begin(), colours.end(), want), colours.end()) << "no glyph in the hint colour";
    const ImU32 bare = ImGui::GetColorU32(ImGuiCol_TextDisabled);
    EXPECT_EQ(std::find(colours.begin(), colours.end(), bare), colours.end()) << "a glyph in the bare field's colour";
  }
}

}  // namespace
}  // namespace kavri::gui
