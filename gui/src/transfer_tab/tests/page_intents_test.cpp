// The Send and Receive pages' header row and the start page draw from a view of their own, with
// no application object, and return what the person asked for: a click changes nothing while
// drawing, the intent says what the shell is to do after it.
#include <gtest/gtest.h>
#include <imgui.h>

#include <optional>
#include <string_view>

#include <kavri/test_gui/headless.hpp>

#include "i18n/i18n.hpp"
#include "transfer_tab/header_row.hpp"
#include "transfer_tab/start_page.hpp"

using namespace kavri;
using namespace kavri::gui;
using kavri::test_gui::HeadlessGui;

namespace {

// Clicks the button labelled `label` in a window of its own drawn by `body`, and returns what
// the body returned in the frame of the click (nothing when there was no such button).
template <class Intent, class Body>
std::optional<Intent> click(HeadlessGui& gui, std::string_view label, Body body) {
  Intent last{};
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1200, 900));
    ImGui::Begin("##page");
    last = body();
    ImGui::End();
  };
  gui.settle(draw);
  if (!gui.click_button(label, draw)) return std::nullopt;
  return last;
}

}  // namespace

TEST(HeaderRow, ClicksBecomeIntents) {
  HeadlessGui gui;
  HeaderView v;
  v.on_send_page = true;
  v.can_start = true;
  auto start = click<HeaderIntent>(gui, tr("lan.send"), [&] { return header_row(v); });
  ASSERT_TRUE(start);
  EXPECT_TRUE(start->start);
  EXPECT_FALSE(start->send_and_copy || start->stop || start->lan_mode);
  auto copy = click<HeaderIntent>(gui, tr("host.send_copy"), [&] { return header_row(v); });
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->send_and_copy);
  EXPECT_FALSE(copy->start);

  // Sending to a @tag has no shortcut; a start check that fails leaves Send disabled.
  v.tag_mode = true;
  v.can_start = false;
  EXPECT_FALSE((click<HeaderIntent>(gui, tr("host.send_copy"), [&] { return header_row(v); })));
  EXPECT_FALSE((click<HeaderIntent>(gui, tr("lan.send"), [&] { return header_row(v); })));

  // The Receive page's shortcut; while busy only Stop and the speed test.
  v = HeaderView{};
  v.on_send_page = false;
  auto paste = click<HeaderIntent>(gui, tr("client.paste_receive"), [&] { return header_row(v); });
  ASSERT_TRUE(paste);
  EXPECT_TRUE(paste->paste_and_receive);
  v.busy = true;
  v.sending = false;
  v.speed_test_enabled = true;
  auto stop = click<HeaderIntent>(gui, tr("client.disconnect"), [&] { return header_row(v); });
  ASSERT_TRUE(stop);
  EXPECT_TRUE(stop->stop);
  auto st = click<HeaderIntent>(gui, tr("client.speedtest"), [&] { return header_row(v); });
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->speed_test);
  EXPECT_FALSE(st->stop);
}

TEST(StartPage, ClicksBecomeIntents) {
  HeadlessGui gui;
  StartView v;
  v.interface_names = {"eth0", "wg0"};
  auto dismiss = click<StartIntent>(gui, tr("common.dismiss"), [&] { return start_page_body(v, 900); });
  ASSERT_TRUE(dismiss) << "the VPN banner";
  EXPECT_TRUE(dismiss->dismiss_vpn);
  EXPECT_FALSE(dismiss->card);
  v.vpn_banner_dismissed = true;
  EXPECT_FALSE((click<StartIntent>(gui, tr("common.dismiss"), [&] { return start_page_body(v, 900); })));
  auto receive = click<StartIntent>(gui, tr("lan.receive"), [&] { return start_page_body(v, 900); });
  ASSERT_TRUE(receive);
  EXPECT_EQ(receive->card, std::optional<std::uint8_t>(1));
  v.busy = true;
  v.session_side = 0;
  auto open = click<StartIntent>(gui, tr("activity.open"), [&] { return start_page_body(v, 900); });
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->open_activity);
  auto stop = click<StartIntent>(gui, tr("host.stop"), [&] { return start_page_body(v, 900); });
  ASSERT_TRUE(stop);
  EXPECT_TRUE(stop->stop);
}
