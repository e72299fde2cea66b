// The sidebar and the router in headless frames: items clicked by their labels, the empty
// pages with their titles, collapsing, the account block signed out, the offer and package
// badges, and no firewall line while the firewall is off.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <filesystem>

#include <kavri/test/scoped_env.hpp>
#include <kavri/test_gui/headless_app.hpp>
#include <kavri/test_gui/session_status.hpp>

#include "i18n/i18n.hpp"
#include "shell/app.hpp"
#include "shell/router.hpp"

using namespace kavri;
using namespace kavri::gui;
using kavri::test::ScopedEnv;
using kavri::test_gui::HeadlessGui;

namespace {

class NavFrameTest : public test_gui::HeadlessAppTest {
 protected:
  void SetUp() override {
    set_up_profile("nav-test");
    create_app().settings.security_profile = agent::SecurityLevel::Standard;  // chosen before: no chooser
    gui_->settle(draw());
  }
  HeadlessGui::Draw draw() {
    return [this] {
      window::Frame f(queue_.handle());
      f.dropped_files = std::exchange(drops_, {});
      app_->update(f);
    };
  }
  bool click(std::string_view label) {
    bool ok = gui_->click_button(label, draw());
    gui_->settle(draw());
    return ok;
  }
  // The texts drawn in one ImGui window (child windows' names start with the parent's).
  bool text_in(std::string_view window, std::string_view text) {
    for (const auto& i : gui_->record().items)
      if (i.label == text && i.window.starts_with(window)) return true;
    return false;
  }

  // Whether the last frame drew the sidebar item `label` in the selection fill.
  bool marked(std::string_view label) {
    const ImU32 fill = ImGui::GetColorU32(ImGuiCol_Header);
    for (const auto& i : gui_->record().items) {
      if (i.label != label || !i.window.starts_with("##sidebar")) continue;
      const ImGuiWindow* w = ImGui::FindWindowByName(i.window.c_str());
      if (!w) return false;
      for (const ImDrawVert& v : w->DrawList->VtxBuffer)
        if (v.col == fill && i.rect.contains({v.pos.x, v.pos.y})) return true;
      return false;
    }
    return false;
  }

  std::vector<std::string> drops_;
};

}  // namespace

// The Receive item counts the incoming offers not looked at yet, the Request files item the new
// packages of the portals; the badge goes when its page has been shown.
TEST_F(NavFrameTest, ReceiveAndRequestItemsCountUnseenOffersAndNewPackages) {
  app_->set_page(Page::Send);
  app_->tag.unseen_offer_count = 3;
  app_->requests.tab.new_package_ids = {"k1", "k2"};
  gui_->settle(draw());
  auto badge_on = [&](std::string_view badge, std::string_view item) {
    const window::DrawnItem* b = nullptr;
    const window::DrawnItem* it = nullptr;
    for (const auto& i : gui_->record().items) {
      if (!i.window.starts_with("##sidebar")) continue;
      if (i.label == badge) b = &i;
      if (i.label == item && i.kind == window::ItemKind::Button) it = &i;
    }
    return b && it && b->rect.min.y == it->rect.min.y;
  };
  EXPECT_TRUE(badge_on("badge:3", tr("lan.receive")));
  EXPECT_TRUE(badge_on("badge:2", tr("request.title")));
  ASSERT_TRUE(click(tr("lan.receive")));
  gui_->settle(draw());
  EXPECT_FALSE(badge_on("badge:3", tr("lan.receive")));
  EXPECT_TRUE(badge_on("badge:2", tr("request.title")));
}

TEST_F(NavFrameTest, ItemsSwitchPagesAndOverlays) {
  App& app = *app_;
  struct Case {
    const char* key;
    Page page;
    Overlays overlays;
  } cases[] = {
      {"lan.receive", Page::Receive, {}},
      {"nav.contacts", Page::Receive, {.contacts = true}},
      {"cloud.title", Page::Cloud, {}},
      {"nav.activity", Page::Cloud, {.activity = true}},
      {"nav.speedtest", Page::Cloud, {.speed_test = true}},
      {"settings.title", Page::Cloud, {.settings = true}},
      {"request.title", Page::Requests, {}},
      {"nav.connections", Page::Storages, {}},
      {"nav.start", Page::Storages, {.start = true}},
      {"lan.send", Page::Send, {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(click(tr(c.key))) << c.key;
    EXPECT_EQ(app.nav.page, c.page) << c.key;
    EXPECT_EQ(app.nav.overlays, c.overlays) << c.key;
    // The transfer pages and the start page show their bodies; every page that is not built
    // yet shows its title in the central panel.
    std::string key = c.key;
    if (key == "lan.send" || key == "lan.receive")
      EXPECT_TRUE(text_in("##central", tr("form.code"))) << c.key;
    else if (key == "nav.start")
      EXPECT_TRUE(text_in("##central", tr("start.title"))) << c.key;
    else
      EXPECT_TRUE(text_in("##central", tr(page_title_key(app)))) << c.key;
  }
  // Receive while on Receive with an overlay open: the overlay closes, the typed code stays.
  ASSERT_TRUE(click(tr("lan.receive")));
  app.transfer.code = "TYPED";
  ASSERT_TRUE(click(tr("nav.contacts")));
  ASSERT_TRUE(click(tr("lan.receive")));
  EXPECT_FALSE(app.nav.overlays.any());
  EXPECT_EQ(app.transfer.code, "TYPED");
}

TEST_F(NavFrameTest, CollapseAndExpandKeepEveryItem) {
  App& app = *app_;
  ASSERT_TRUE(click("sidebar_toggle"));
  EXPECT_TRUE(app.nav.sidebar_collapsed);
  // Collapsed, the items are still there (icon only, label as hover text) and still work.
  ASSERT_TRUE(click(tr("lan.receive")));
  EXPECT_EQ(app.nav.page, Page::Receive);
  ASSERT_TRUE(click("app_icon"));
  EXPECT_FALSE(app.nav.sidebar_collapsed);
}

TEST_F(NavFrameTest, SignedOutAccountBlockAndNoFirewallLine) {
  EXPECT_TRUE(text_in("##sidebar", tr("settings.not_signed_in")));
  // The check reports the firewall off: after it has run, no prompt, status or shield.
  for (;;) {
    std::lock_guard lk(app_->shared.firewall->m);
    if (app_->shared.firewall->r.checked) break;
  }
  gui_->settle(draw());
  EXPECT_FALSE(gui_->has_text(tr("firewall.prompt")));
  EXPECT_FALSE(gui_->find(window::ItemKind::Button, tr("firewall.add_button")));
}

// The account line at the foot of the sidebar shows its whole text signed out and while a
// sign-in runs, in every language (it keeps 15 characters: "Nicht angemeld…" before).
TEST_F(NavFrameTest, TheAccountLineIsWholeInEveryLanguage) {
  for (const char* lang : {"en", "de", "es", "fr", "it", "pl", "sv", "uk", "ru"}) {
    app_->settings.language = lang;
    resolve_ui_language(lang);
    for (bool busy : {false, true}) {
      {
        std::lock_guard lk(app_->shared.sign_in->m);
        app_->shared.sign_in->value.in_flight = busy;
      }
      gui_->settle(draw());
      const std::string line = tr(busy ? "settings.signing_in" : "settings.not_signed_in");
      EXPECT_TRUE(text_in("##sidebar", line)) << lang << ": " << line;
    }
  }
  {
    std::lock_guard lk(app_->shared.sign_in->m);
    app_->shared.sign_in->value.in_flight = false;
  }
  app_->settings.language = "en";
  resolve_ui_language("en");
}

// The status bar's multiconnect indicator opens its panel; the panel's switch turns
// multiconnect on between transfers and is disabled while one connects.
TEST_F(NavFrameTest, MulticonnectPanelSwitchWorksOnlyBetweenTransfers) {
  auto indicator = [&] {
    // The upload rate is the bar's last text; the link-count disc sits just right of it.
    const auto& items = gui_->record().items;
    const window::DrawnItem* last_rate = nullptr;
    for (const auto& i : items)
      if (i.window == "##status_bar" && i.kind == window::ItemKind::Text) last_rate = &i;
    EXPECT_NE(last_rate, nullptr);
    return window::Vec2{last_rate->rect.max.x + 20, last_rate->rect.center().y};
  };
  gui_->click_at(indicator(), draw());
  gui_->settle(draw());
  const auto* sw = gui_->find(window::ItemKind::Checkbox, tr("settings.multiconnect"));
  ASSERT_NE(sw, nullptr) << "the panel did not open";
  EXPECT_TRUE(sw->enabled);
  gui_->click_at(sw->rect.center(), draw());
  gui_->settle(draw());
  EXPECT_TRUE(app_->settings.multiconnect);
  // While a transfer connects the same switch is drawn disabled and a click changes nothing.
  test_gui::set_session_status(*app_, agent::SessionStatus::Connecting);
  gui_->settle(draw());
  sw = gui_->find(window::ItemKind::Checkbox, tr("settings.multiconnect"));
  ASSERT_NE(sw, nullptr);
  EXPECT_FALSE(sw->enabled);
  EXPECT_TRUE(gui_->has_text(tr("settings.applies_next_transfer")));
  gui_->click_at(sw->rect.center(), draw());
  gui_->settle(draw());
  EXPECT_TRUE(app_->settings.multiconnect);
}

// A shortcut takes effect before the sidebar is drawn: the frame in which the key goes down
// marks the page or overlay it shows, not the one it replaced.
TEST_F(NavFrameTest, TheFrameOfAShortcutMarksWhatItShows) {
  using window::Key;
  App& app = *app_;
  ASSERT_TRUE(click(tr("lan.send")));
  ASSERT_TRUE(marked(tr("lan.send")));
  struct Case {
    Key key;
    bool ctrl;
    const char* shown;     // marked in the key's frame
    const char* replaced;  // no longer marked there
  } cases[] = {
      {Key::Comma, true, "settings.title", "lan.send"},
      {Key::Escape, false, "lan.send", "settings.title"},
      {Key::Num2, true, "lan.receive", "lan.send"},
      {Key::Num5, true, "nav.activity", "lan.receive"},
      {Key::Escape, false, "lan.receive", "nav.activity"},
  };
  for (const auto& c : cases) {
    gui_->key(c.key, true, {.ctrl = c.ctrl});
    gui_->frame(draw());
    EXPECT_TRUE(marked(tr(c.shown))) << c.shown;
    EXPECT_FALSE(marked(tr(c.replaced))) << c.replaced;
    gui_->key(c.key, false, {.ctrl = c.ctrl});
    gui_->settle(draw());
  }
  EXPECT_EQ(app.nav.page, Page::Receive);
  EXPECT_FALSE(app.nav.overlays.any());
}
