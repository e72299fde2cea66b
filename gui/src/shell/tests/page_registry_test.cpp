// The page table: one registration puts a page in the central panel under its sidebar item,
// its step runs every frame whether it is shown or not, and what it asks for is applied.
#include <gtest/gtest.h>

#include <kavri/test_gui/headless_app.hpp>

#include "i18n/i18n.hpp"
#include "kit/widgets.hpp"
#include "shell/app.hpp"
#include "shell/page_registry.hpp"

using namespace kavri;
using namespace kavri::gui;

TEST(PageRegistry, ASlotForATargetReplacesTheOneBefore) {
  PageRegistry r;
  r.add({NavTarget::Cloud, "first"});
  r.add({NavTarget::Send, "send"});
  r.add({NavTarget::Cloud, "second"});
  ASSERT_EQ(r.slots().size(), 2u);
  ASSERT_NE(r.find(NavTarget::Cloud), nullptr);
  EXPECT_STREQ(r.find(NavTarget::Cloud)->title_key, "second");
  EXPECT_EQ(r.find(NavTarget::Storages), nullptr);
}

namespace {

class PageRegistryFrames : public test_gui::HeadlessAppTest {
 protected:
  void SetUp() override {
    HeadlessAppTest::SetUp();
    // A page of its own folder, as a page family registers it: its state in the closures.
    auto state = std::make_shared<State>();
    state_ = state;
    app_->pages.add({NavTarget::Cloud, "cloud.title", PageHead::Title,
                     [state](PageContext& c) {
                       PageIntent intent;
                       label(c.account_id ? "signed in" : "registered page body");
                       if (button("to send", "test_to_send")) intent.open = NavTarget::Send;
                       return intent;
                     },
                     [state](PageContext& c) {
                       ++state->steps;
                       if (c.shown) ++state->shown_steps;
                     }});
    gui_->settle(app_draw());
  }
  bool has_text(std::string_view window, std::string_view text) {
    for (const auto& i : gui_->record().items)
      if (i.label == text && i.window.starts_with(window)) return true;
    return false;
  }
  struct State {
    int steps = 0;
    int shown_steps = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace

TEST_F(PageRegistryFrames, ARegisteredPageIsDrawnUnderItsItemAndStepped) {
  // Not shown: stepped all the same.
  const int before = state_->steps;
  for (int i = 0; i < 3; ++i) gui_->frame(app_draw());
  EXPECT_GE(state_->steps, before + 3);
  EXPECT_EQ(state_->shown_steps, 0);
  EXPECT_FALSE(has_text("##central", "registered page body"));

  ASSERT_TRUE(gui_->click_button(tr("cloud.title"), app_draw()));
  gui_->settle(app_draw());
  EXPECT_EQ(app_->nav.page, Page::Cloud);
  EXPECT_TRUE(has_text("##central", tr("cloud.title")));  // the shell's title over the body
  EXPECT_TRUE(has_text("##central", "registered page body"));
  EXPECT_GT(state_->shown_steps, 0);

  // What the page asked for is applied after it was drawn.
  ASSERT_TRUE(gui_->click_button("to send", app_draw()));
  gui_->settle(app_draw());
  EXPECT_EQ(app_->nav.page, Page::Send);
  EXPECT_TRUE(has_text("##central", tr("form.code")));
}
