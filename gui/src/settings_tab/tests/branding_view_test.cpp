// The Branding section drawn from its view alone, with no App and no service: each control
// asks for its own step, drawing starts nothing, and while a save runs the buttons ask for
// nothing.
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <functional>
#include <string>

#include <kavri/image/image.hpp>
#include <kavri/test_gui/headless.hpp>

#include "i18n/i18n.hpp"
#include "settings_tab/branding_section.hpp"

namespace kavri::gui {
namespace {

using window::ItemKind;

cloud::Branding record(bool allowed, bool has_logo) {
  cloud::Branding b;
  b.allowed = allowed;
  b.has_logo = has_logo;
  b.name = "Acme";
  if (has_logo) {
    b.logo_mime = "image/png";
    b.logo_bytes = 2048;
  }
  return b;
}

void open_editor(BrandingState& s) {
  auto p = image::make_picture(300, 200, 4, 8);
  auto picked = load_logo_bytes(image::encode_png(*p).value());
  ASSERT_TRUE(picked);
  open_logo_editor(s, std::move(*picked));
}

struct Case {
  const char* name;
  std::function<void(BrandingView&)> set_up;
  const char* click;  // the button's text key
  BrandingIntent asked;
};

BrandingIntent asks(std::initializer_list<bool BrandingIntent::*> flags) {
  BrandingIntent i;
  for (auto f : flags) i.*f = true;
  return i;
}

TEST(BrandingSectionView, EachControlAsksForItsStep) {
  auto signed_in = [](BrandingView& v) {
    v.signed_in = true;
    v.state.brand_fetch_requested = true;
  };
  auto loaded = [signed_in](bool has_logo) {
    return [signed_in, has_logo](BrandingView& v) {
      signed_in(v);
      v.state.branding = record(true, has_logo);
      v.state.brand_name_edit = "Acme";
    };
  };
  auto editing = [loaded](BrandingView& v) {
    loaded(true)(v);
    open_editor(v.state);
  };
  const Case cases[] = {
      {"signed out", [](BrandingView&) {}, "settings.sign_in", asks({&BrandingIntent::sign_in})},
      {"error", [signed_in](BrandingView& v) { signed_in(v), v.state.brand_error = "503"; }, "request.retry",
       asks({&BrandingIntent::fetch})},
      {"name", [loaded](BrandingView& v) { loaded(false)(v), v.state.brand_name_edit = "Acme Studio"; },
       "brand.save_name", asks({&BrandingIntent::save_name})},
      {"saving", [loaded](BrandingView& v) { loaded(false)(v), v.state.brand_name_edit = "Acme Studio", v.state.brand_saving = true; },
       "brand.save_name", {}},
      {"choose", loaded(false), "brand.choose_logo", asks({&BrandingIntent::choose_logo})},
      {"replace", loaded(true), "brand.replace_logo", asks({&BrandingIntent::choose_logo})},
      {"remove", loaded(true), "brand.remove_logo", asks({&BrandingIntent::remove_logo})},
      {"removing", [loaded](BrandingView& v) { loaded(true)(v), v.state.brand_saving = true; }, "brand.remove_logo", {}},
      {"cancel", editing, "common.cancel", asks({&BrandingIntent::cancel_edit})},
      {"save logo",
       [editing](BrandingView& v) {
         editing(v);
         PreparedLogo p;
         p.bytes = "png";
         p.mime = "image/png";
         p.px = 200;
         v.state.logo_editor->prepared = p;
         v.state.logo_editor->changed_at.reset();
       },
       "brand.save_logo", asks({&BrandingIntent::upload_logo})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_gui::HeadlessGui gui;
    BrandingState state;
    BrandingView view{state};
    c.set_up(view);
    if (::testing::Test::HasFatalFailure()) return;
    BrandingIntent asked;
    auto draw = [&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(900, 1200));
      ImGui::Begin("branding");
      BrandingIntent i = branding_section(view);
      i.repaint_soon = false;
      i.prepare = false;  // the editor's quiet time, on the clock
      asked.sign_in |= i.sign_in, asked.fetch |= i.fetch, asked.save_name |= i.save_name;
      asked.choose_logo |= i.choose_logo, asked.remove_logo |= i.remove_logo;
      asked.upload_logo |= i.upload_logo, asked.cancel_edit |= i.cancel_edit;
      ImGui::End();
    };
    gui.settle(draw);
    EXPECT_EQ(asked, BrandingIntent{}) << "asked before any click";
    const bool had_editor = state.logo_editor.has_value();
    // A real click on the button, enabled or not: a disabled one asks for nothing.
    const auto* b = gui.find(ItemKind::Button, tr(c.click));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->enabled, c.asked != BrandingIntent{});
    gui.click_at(b->rect.center(), draw);
    gui.frame(draw);
    EXPECT_EQ(asked, c.asked);
    // Drawing started nothing: no task is in flight and the editor is still open.
    EXPECT_FALSE(state.picking);
    EXPECT_EQ(state.logo_editor.has_value(), had_editor);
    if (c.asked.save_name || c.asked.remove_logo) {
      EXPECT_FALSE(state.brand_saving);
    }
  }
}

// The first view while signed in asks for the fetch and already shows it loading; the fetch
// flag stays the shell's to set. A crop quiet long enough asks for its preparation.
TEST(BrandingSectionView, FetchAndPreparationAreAskedFor) {
  test_gui::HeadlessGui gui;
  BrandingState state;
  BrandingView view{state, true, true};
  BrandingIntent last;
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(900, 1200));
    ImGui::Begin("branding");
    last = branding_section(view);
    ImGui::End();
  };
  gui.frame(draw);
  EXPECT_TRUE(last.fetch);
  EXPECT_TRUE(last.repaint_soon);
  EXPECT_TRUE(gui.has_text(tr("cloud.connecting")));
  EXPECT_FALSE(state.brand_loading);
  EXPECT_FALSE(state.brand_fetch_requested);

  state.brand_fetch_requested = true;
  state.branding = record(true, false);
  gui.frame(draw);
  EXPECT_FALSE(last.fetch);
  EXPECT_FALSE(last.repaint_soon);
  open_editor(state);
  state.logo_editor->changed_at = BrandClock::now() - std::chrono::hours(1);
  gui.frame(draw);
  EXPECT_TRUE(last.prepare);
  EXPECT_TRUE(last.repaint_soon);
  EXPECT_FALSE(state.logo_editor->preparing);
}

}  // namespace
}  // namespace kavri::gui
