// The transfer pages draw from a view of their own, with no application object, and return what
// the person asked for: the Send and Receive pages' header row and body, the start page with its
// footer and the activity overlay. A click changes nothing while drawing (but the fields a form
// edits in place); the intent says what the pages' host is to do after it.
#include <gtest/gtest.h>
#include <imgui.h>

#include <optional>
#include <string_view>

#include <kavri/test_gui/headless.hpp>

#include "i18n/i18n.hpp"
#include "transfer_tab/activity_overlay.hpp"
#include "transfer_tab/header_row.hpp"
#include "transfer_tab/start_page.hpp"
#include "tag_ui/tag_state.hpp"
#include "transfer_tab/transfer_page.hpp"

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

TEST(StartPage, FooterChoiceBecomesAnIntent) {
  HeadlessGui gui;
  StartFooterView v;  // no firewall record: nothing at the right edge
  StartFooterIntent last;
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1200, 900));
    ImGui::Begin("##page");
    last = start_page_footer(v);
    ImGui::End();
  };
  gui.settle(draw);
  EXPECT_FALSE(last.show_at_start);
  const auto* box = gui.find(window::ItemKind::Checkbox, tr("start.show_at_startup"));
  ASSERT_NE(box, nullptr);
  gui.click_at(box->rect.center(), draw);
  EXPECT_EQ(last.show_at_start, std::optional<bool>(false));
  EXPECT_TRUE(v.show_at_start) << "the view is not changed while drawing";
  EXPECT_FALSE(last.open_firewall);
}

namespace {

// The Send or Receive page's body over fields of the test's own.
struct PageFields {
  std::string code = "K3QWERTYZUIOPASDFGHJKLZXCVBN7M";
  bool gen_words = false;
  std::string out_dir = "/tmp/kavri_downloads";
  TransferPagesState state;
  std::vector<std::string> notices;

  TransferPageView view(std::uint8_t page) {
    TransferPageView v{code, gen_words, out_dir, state, {}, 0, {}, notices};
    v.inputs.page = page;
    return v;
  }
};

}  // namespace

TEST(TransferPageBody, ConflictCardClicksBecomeIntents) {
  HeadlessGui gui;
  PageFields f;
  // The Send page while a receiving session runs.
  TransferPageView v = f.view(0);
  v.inputs.busy = true;
  v.inputs.session_kind = 1;
  v.inputs.status = agent::SessionStatus::Connected;
  auto body = [&] { return transfer_page_body(v); };
  auto disconnect = click<TransferPageIntent>(gui, tr("conflict.disconnect"), body);
  ASSERT_TRUE(disconnect);
  EXPECT_TRUE(disconnect->disconnect);
  EXPECT_FALSE(disconnect->keep_session);
  auto keep = click<TransferPageIntent>(gui, tr("conflict.keep"), body);
  ASSERT_TRUE(keep);
  EXPECT_EQ(keep->keep_session, std::optional<std::uint8_t>(1));
  EXPECT_FALSE(keep->disconnect);
  EXPECT_FALSE(f.state.kept_session_kind) << "kept by the host, after drawing";
  // Kept: the strip, whose button opens the activity overlay.
  v.inputs.kept_session_kind = 1;
  EXPECT_FALSE((click<TransferPageIntent>(gui, tr("conflict.disconnect"), body)));
  auto open = click<TransferPageIntent>(gui, tr("activity.open"), body);
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->open_activity);
}

TEST(TransferPageBody, FormClicksBecomeIntents) {
  HeadlessGui gui;
  PageFields f;
  // The Send page with nothing listed: the folder chooser; the compression switch is drawn by
  // the host's part, beside the buttons.
  TransferPageView send = f.view(0);
  int compress_drawn = 0;
  send.send_list.compress_toggle = [&](bool) { ++compress_drawn; };
  auto send_body = [&] { return transfer_page_body(send); };
  auto folder = click<TransferPageIntent>(gui, tr("host.add_folder"), send_body);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->dialog, std::optional<DialogKind>(DialogKind::Folder));
  EXPECT_TRUE(folder->send_list.add_folder);
  EXPECT_GT(compress_drawn, 0);
  // While a dialog is open its buttons are off.
  send.dialog_open = send.send_list.dialog_open = true;
  EXPECT_FALSE((click<TransferPageIntent>(gui, tr("host.add_folder"), send_body)));
  // A listed file's remove button names its row.
  send.dialog_open = send.send_list.dialog_open = false;
  agent::CatalogDisplay row;
  row.id = 7;
  row.name = "notes.txt";
  row.size = 1200;
  send.send_list.rows = {row};
  auto remove = click<TransferPageIntent>(gui, "\u00D7", send_body);
  ASSERT_TRUE(remove);
  EXPECT_EQ(remove->send_list.remove_id, std::optional<std::uint64_t>(7));

  // The Receive page before its start: Paste asks for the clipboard's code, the chooser for the
  // download folder.
  TransferPageView receive = f.view(1);
  auto receive_body = [&] { return transfer_page_body(receive); };
  auto paste = click<TransferPageIntent>(gui, tr("form.paste"), receive_body);
  ASSERT_TRUE(paste);
  EXPECT_TRUE(paste->paste_code);
  auto choose = click<TransferPageIntent>(gui, "\u2026", receive_body);
  ASSERT_TRUE(choose);
  EXPECT_EQ(choose->dialog, std::optional<DialogKind>(DialogKind::OutDir));
  // Connected with the host's files: a row's Download names it.
  receive.inputs.busy = true;
  receive.inputs.session_kind = 1;
  receive.inputs.status = agent::SessionStatus::Connected;
  receive.inputs.catalog_rows = 2;
  ReceiveListRow saved, listed;
  saved.name = "a.txt";
  saved.size = 10;
  saved.state = ReceiveState::Saved;
  listed.name = "b.txt";
  listed.size = 20;
  receive.receive_list.rows = {saved, listed};
  auto download = click<TransferPageIntent>(gui, tr("client.download"), receive_body);
  ASSERT_TRUE(download);
  EXPECT_EQ(download->receive_list.request, std::optional<std::size_t>(1));
  EXPECT_FALSE(download->receive_list.download_all);
}

TEST(TransferPageBody, TagPartsBecomeIntents) {
  HeadlessGui gui;
  PageFields f;
  // The Send page with tag features: the target choice row; its choice is the host's to keep.
  TransferPageView send = f.view(0);
  send.inputs.tag_features = true;
  TransferPageIntent last;
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1200, 900));
    ImGui::Begin("##page");
    last = transfer_page_body(send);
    ImGui::End();
  };
  gui.settle(draw);
  EXPECT_FALSE(last.target_is_tag);
  const auto* to_tag = gui.find(window::ItemKind::Selectable, tr("offer.target_tag"));
  ASSERT_NE(to_tag, nullptr);
  gui.click_at(to_tag->rect.center(), draw);
  EXPECT_EQ(last.target_is_tag, std::optional<bool>(true));
  EXPECT_FALSE(send.inputs.target_is_tag);
  // While busy the row is greyed: no choice.
  send.inputs.busy = true;
  gui.settle(draw);
  to_tag = gui.find(window::ItemKind::Selectable, tr("offer.target_tag"));
  ASSERT_NE(to_tag, nullptr);
  EXPECT_FALSE(to_tag->enabled);

  // The Receive page shows the card of an accepted offer before its start, and not once it runs.
  TransferPageView receive = f.view(1);
  receive.accepted_from = "ana";
  int pending_drawn = 0;
  receive.pending_offers = [&] { ++pending_drawn; };
  auto receive_body = [&] { return transfer_page_body(receive); };
  gui.settle(receive_body);
  const std::string ready = tag_text("offer.accepted_ready", "", "ana");
  EXPECT_TRUE(gui.has_text(ready));
  EXPECT_GT(pending_drawn, 0);
  receive.inputs.busy = true;
  receive.inputs.session_kind = 1;
  receive.inputs.status = agent::SessionStatus::Connecting;
  gui.settle(receive_body);
  EXPECT_FALSE(gui.has_text(ready));
}

TEST(TransferPageBody, DismissClearsTheWindowsAndThePagesNotices) {
  HeadlessGui gui;
  PageFields f;
  f.notices = {"the window's notice"};
  f.state.own_notices[1] = {"the page's notice"};
  f.state.own_notices[0] = {"the Send page's notice"};
  TransferPageView v = f.view(1);
  auto body = [&] { return transfer_page_body(v); };
  gui.settle(body);
  EXPECT_TRUE(gui.has_text("\u2022 the page's notice"));
  EXPECT_FALSE(gui.has_text("\u2022 the Send page's notice"));
  ASSERT_TRUE((click<TransferPageIntent>(gui, tr("common.dismiss"), body)));
  EXPECT_TRUE(f.notices.empty());
  EXPECT_TRUE(f.state.own_notices[1].empty());
  EXPECT_EQ(f.state.own_notices[0].size(), 1u) << "the other page's notices stay";
}

TEST(ActivityPage, ClicksBecomeIntents) {
  HeadlessGui gui;
  ActivityView v;
  auto body = [&] { return activity_page(v); };
  // Nothing runs: the way to the Send page.
  auto send = click<ActivityIntent>(gui, tr("page.send_title"), body);
  ASSERT_TRUE(send);
  EXPECT_TRUE(send->open_send);
  // The user's own offer waits: its Cancel, and the spinner's frames.
  v.waiting_offer_to = "ana";
  auto cancel = click<ActivityIntent>(gui, tr("offer.cancel"), body);
  ASSERT_TRUE(cancel);
  EXPECT_TRUE(cancel->cancel_offer);
  EXPECT_EQ(cancel->repaint_after, std::optional<std::chrono::milliseconds>(std::chrono::milliseconds(50)));
  v.waiting_offer_to.reset();
  // A running send: Stop.
  v.status = agent::SessionStatus::Connected;
  v.session_kind = 0;
  v.session_running = true;
  v.connected_since = v.now = agent::ShareClock::now();
  auto stop = click<ActivityIntent>(gui, tr("host.stop"), body);
  ASSERT_TRUE(stop);
  EXPECT_TRUE(stop->stop);
  EXPECT_FALSE(stop->dismiss);
  // The session ended: its card is put away by Dismiss.
  v.status = agent::SessionStatus::Disconnected;
  v.session_running = false;
  auto dismiss = click<ActivityIntent>(gui, tr("common.dismiss"), body);
  ASSERT_TRUE(dismiss);
  EXPECT_TRUE(dismiss->dismiss);
  EXPECT_FALSE(dismiss->stop);
}
