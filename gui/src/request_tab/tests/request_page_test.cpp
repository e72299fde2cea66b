// The request page in headless frames: which card shows in each state, the banners, the
// tables' rows and menus, the portal dialog, the picker and the two confirmations, all driven
// by clicks on visible labels and keys; the tasks the clicks start are counted, not run.
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <iterator>

#include <kavri/core/plan.hpp>
#include <kavri/test_gui/headless.hpp>

#include "i18n/i18n.hpp"
#include "request_tab/request_page.hpp"

namespace kavri::gui {
namespace {

using test_gui::HeadlessGui;
using window::ItemKind;
namespace msg = cloud::request_msg;
using namespace std::chrono_literals;

cloud::CloudStatus plan(std::string name) {
  cloud::CloudStatus s;
  s.plan = std::move(name);
  return s;
}

Portal portal(std::string token, std::string name) {
  Portal p;
  p.token = token;
  p.url = "https://portals.invalid/p/" + token;
  p.name = std::move(name);
  p.dest_path = "Requests/" + p.name;
  p.created_at = 1'700'000'000;
  return p;
}

Package package(std::string id, PackageStatus st) {
  Package p;
  p.id = std::move(id);
  p.portal_token = "t1";
  p.portal_name = "Team";
  p.status = st;
  p.created_at = 1'700'000'000;
  p.path = "Requests/Team/" + p.id;
  return p;
}

class RequestPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resolve_ui_language("en");
    core::set_paid_plan_names({"plus", "pro", "team"});
    tab_.client_factory = [](std::string_view) { return cloud::CloudClient{}; };
    env_.spawn = [this](runtime::Task<void>) { ++spawned_; };
    env_.now = RequestClock::time_point{} + 100s;
    env_.unix_now = 1'700'000'100;
  }
  HeadlessGui::Draw draw() {
    return [this] {
      const ImGuiViewport* vp = ImGui::GetMainViewport();
      ImGui::SetNextWindowPos(vp->Pos);
      ImGui::SetNextWindowSize(vp->Size);
      ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration);
      last_ = request_tab_ui(tab_, env_, signed_in_, false);
      ImGui::End();
    };
  }
  // A signed-in page with a paid plan and the given portals, nothing in flight.
  void ready(std::vector<Portal> portals) {
    tab_.status = plan("pro");
    tab_.portals = std::move(portals);
    tab_.portals_loaded = true;
  }
  bool has(std::string_view key) { return gui_.has_text(tr(key)); }
  const window::DrawnItem* btn(std::string_view label) { return gui_.find(ItemKind::Button, label); }

  HeadlessGui gui_{{1280, 940}};
  RequestTab tab_;
  RequestEnv env_;
  RequestFrame last_;
  bool signed_in_ = true;
  int spawned_ = 0;
};

TEST_F(RequestPageTest, SignInCardsConnectingAndLocked) {
  signed_in_ = false;
  tab_.error = "nope";
  gui_.settle(draw());
  EXPECT_TRUE(has("request.signin_needed"));
  EXPECT_TRUE(btn(tr("cloud.signin_button")));
  EXPECT_FALSE(btn(tr("request.retry")));
  EXPECT_FALSE(gui_.has_text("\u2715 nope"));
  EXPECT_EQ(spawned_, 0);
  ASSERT_TRUE(gui_.click_button(tr("cloud.signin_button"), draw()));
  EXPECT_EQ(last_.nav, RequestNav{std::nullopt});

  // Signed in but refused by the service: the extra sentence and Retry.
  signed_in_ = true;
  tab_.error.reset();
  tab_.signin_rejected = true;
  tab_.status_busy = tab_.portals_busy = true;  // nothing starts while these run
  gui_.settle(draw());
  EXPECT_TRUE(has("request.session_rejected"));
  EXPECT_TRUE(btn(tr("request.retry")));

  // Waiting for the status; with an error the error and Retry.
  tab_ = RequestTab();
  tab_.client_factory = [](std::string_view) { return cloud::CloudClient{}; };
  gui_.settle(draw());
  EXPECT_EQ(spawned_, 2);  // status and portal list, once
  EXPECT_TRUE(has("cloud.connecting"));
  EXPECT_EQ(last_.repaint, 120ms);
  tab_.results_tx.try_send(msg::Status{cloud::cloud_fail_other("502: gateway")});
  gui_.settle(draw());
  // The server's failure in words, no spinner and no "connecting" over it.
  EXPECT_TRUE(gui_.has_text("\u2715 " + tr("error.service_unavailable")));
  EXPECT_FALSE(gui_.has_text("\u2715 502: gateway"));
  EXPECT_FALSE(has("cloud.connecting"));
  ASSERT_TRUE(gui_.click_button(tr("request.retry"), draw()));
  EXPECT_TRUE(tab_.status_busy);

  // A plan without portals: the locked card only, no banner.
  tab_.status_busy = false;
  tab_.status = plan("free");
  tab_.error = "hidden";
  gui_.settle(draw());
  EXPECT_TRUE(has("request.locked_title"));
  EXPECT_TRUE(btn(tr("request.pricing_link")));
  EXPECT_FALSE(gui_.has_text("\u2715 hidden"));
}

TEST_F(RequestPageTest, BannersOneAtATimeAndEmptyState) {
  ready({});
  tab_.error = "boom";
  tab_.notice = "done";
  gui_.settle(draw());
  EXPECT_TRUE(gui_.has_text("\u2715 boom"));
  EXPECT_FALSE(gui_.has_text("\u2713 done"));
  ASSERT_TRUE(gui_.click_button(tr("common.dismiss"), draw()));
  gui_.settle(draw());
  EXPECT_TRUE(gui_.has_text("\u2713 done"));
  EXPECT_TRUE(has("request.empty_title"));
  ASSERT_TRUE(gui_.click_button(tr("request.new_portal"), draw()));
  ASSERT_TRUE(tab_.dialog);
  EXPECT_EQ(tab_.notice, std::nullopt);
}

// The empty state's sentence wraps inside its card, its right margin as wide as its left one:
// in a language whose sentence is long it ran on to the card's edge (it wrapped at the
// window's). The collapsing header above the card spans the whole width the card takes.
TEST_F(RequestPageTest, TheEmptyStatesSentenceWrapsInsideItsCard) {
  ready({});
  gui_.set_display({800, 700});
  for (const char* lang : {"en", "fr", "de", "uk"}) {
    SCOPED_TRACE(lang);
    resolve_ui_language(lang);
    gui_.settle(draw());
    const window::DrawnItem* body = gui_.find(ItemKind::Text, tr("request.empty_body"));
    const window::DrawnItem* across = btn(tr("request.not_yet_title"));
    ASSERT_TRUE(body);
    ASSERT_TRUE(across);
    EXPECT_GT(body->rect.size().y, 1.5f * ImGui::GetFontSize()) << "not wrapped";
    const float left = body->rect.min.x - across->rect.min.x, right = across->rect.max.x - body->rect.max.x;
    EXPECT_GE(right, left - 1) << "left margin " << left << ", right margin " << right;
  }
}

TEST_F(RequestPageTest, PortalTableRowsMenusAndFilter) {
  auto live = portal("t1", "Team");
  auto gone = portal("t2", "Old one");
  gone.revoked = true;
  auto off = portal("t3", "Paused");
  off.enabled = false;
  off.expires_at = env_.unix_now;  // disabled and expired: "disabled"
  auto exp = portal("t4", "Ended");
  exp.expires_at = env_.unix_now;  // expires now: expired, not offered for mail
  ready({live, gone, off, exp});
  gui_.settle(draw());
  EXPECT_TRUE(gui_.has_text("Team"));
  EXPECT_FALSE(gui_.has_text("Old one"));
  EXPECT_TRUE(has("request.disabled"));
  EXPECT_TRUE(has("request.expired"));
  EXPECT_EQ(gui_.find(ItemKind::Button, "\u2022\u2022\u2022")->enabled, true);
  // The filter is an action: the check box does not flip the flag itself.
  ASSERT_TRUE(gui_.find(ItemKind::Checkbox, tr("request.show_deleted")));
  auto box = gui_.find(ItemKind::Checkbox, tr("request.show_deleted"))->rect;
  gui_.click_at(window::Vec2{box.min.x + 4, box.min.y + 4}, draw());
  gui_.settle(draw());
  EXPECT_TRUE(tab_.show_deleted);
  EXPECT_TRUE(gui_.has_text("Old one"));
  EXPECT_TRUE(has("request.deleted"));

  // The send-request menu offers only the active portal.
  ASSERT_TRUE(gui_.click_button(tr("request.send_request"), draw()));
  gui_.settle(draw());
  EXPECT_TRUE(btn("Team"));
  EXPECT_FALSE(btn("Ended"));
  EXPECT_FALSE(btn("Paused"));
  std::vector<std::string> opened;
  env_.open_url = [&](std::string_view u) { opened.emplace_back(u); };
  env_.set_clipboard = [](std::string_view) {};
  ASSERT_TRUE(gui_.click_button("Team", draw()));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].starts_with("mailto:?subject=Please%20send%20me%20files%3A%20Team"));

  // While something runs, the menus are disabled but the copy buttons work.
  tab_.op_busy = true;
  gui_.settle(draw());
  EXPECT_FALSE(btn("\u2022\u2022\u2022")->enabled);
  std::vector<std::string> copied;
  env_.set_clipboard = [&](std::string_view u) { copied.emplace_back(u); };
  ASSERT_TRUE(gui_.click_button(tr("request.copy_link"), draw()));
  EXPECT_EQ(copied, std::vector<std::string>{live.url});
  tab_.op_busy = false;

  // The row menu: Delete opens the confirmation with the focus on Delete; Enter deletes.
  gui_.settle(draw());
  ASSERT_TRUE(gui_.click_button("\u2022\u2022\u2022", draw()));
  gui_.settle(draw());
  EXPECT_TRUE(btn(tr("request.duplicate")));
  ASSERT_TRUE(gui_.click_button(tr("common.delete"), draw()));
  ASSERT_TRUE(tab_.delete_confirm_portal);
  gui_.settle(draw(), 3);
  EXPECT_TRUE(gui_.has_text(tr("request.delete_body")));
  EXPECT_FALSE(btn(tr("request.new_portal"))->enabled);  // the panel is disabled behind it
  int before = spawned_;
  gui_.press_key(window::Key::Enter, {}, draw());
  gui_.settle(draw());
  EXPECT_FALSE(tab_.delete_confirm_portal);
  EXPECT_EQ(spawned_, before + 1);
  EXPECT_TRUE(tab_.op_busy);

  EXPECT_EQ(portal_name_width(800), 160);
  EXPECT_EQ(package_sender_width(800), 156);
  EXPECT_EQ(portal_name_width(1200), 462);
}

// Buttons side by side on one line stand as high as each other with their tops in line: the
// toolbar's "New portal" and its "Send upload request" menu button; the dialog's "…" as high as
// the destination field beside it.
TEST_F(RequestPageTest, ButtonsOnOneLineShareTheirTopAndHeight) {
  ready({portal("t1", "Team")});
  gui_.settle(draw());
  const auto* made = btn(tr("request.new_portal"));
  const auto* send = btn(tr("request.send_request"));
  ASSERT_TRUE(made && send);
  EXPECT_EQ(send->rect.min.y, made->rect.min.y);
  EXPECT_EQ(send->rect.size().y, made->rect.size().y);
  ASSERT_TRUE(gui_.click_button(tr("request.new_portal"), draw()));
  gui_.settle(draw(), 3);
  const auto& items = gui_.record().items;
  auto pick = std::find_if(items.begin(), items.end(), [](const window::DrawnItem& i) {
    return i.kind == ItemKind::Button && i.label == "\u2026";
  });
  ASSERT_NE(pick, items.end());
  auto field = std::find_if(std::make_reverse_iterator(pick), items.rend(),
                            [](const window::DrawnItem& i) { return i.kind == ItemKind::TextField; });
  ASSERT_NE(field, items.rend());
  EXPECT_EQ(pick->rect.min.y, field->rect.min.y);
  EXPECT_EQ(pick->rect.size().y, field->rect.size().y);
}

TEST_F(RequestPageTest, PortalDialogValidatesAndSubmits) {
  ready({portal("t1", "Team")});
  gui_.settle(draw());
  ASSERT_TRUE(gui_.click_button(tr("request.new_portal"), draw()));
  gui_.settle(draw(), 3);
  const auto* create = btn(tr("request.create"));
  ASSERT_TRUE(create);
  EXPECT_FALSE(create->enabled);
  EXPECT_TRUE(has("request.name_required"));
  // The name field has the focus on the first frame: typing goes there.
  gui_.type("Box");
  gui_.settle(draw());
  EXPECT_EQ(tab_.dialog->name, "Box");
  EXPECT_TRUE(btn(tr("request.create"))->enabled);
  EXPECT_TRUE(has("request.form_help"));
  gui_.press_key(window::Key::Enter, {}, draw());
  gui_.settle(draw());
  ASSERT_TRUE(tab_.dialog);
  EXPECT_TRUE(tab_.dialog->saving);
  EXPECT_EQ(spawned_, 1);
  // Cancel is refused while saving; a failure shows in the dialog.
  ASSERT_TRUE(gui_.click_button(tr("common.cancel"), draw()));
  EXPECT_TRUE(tab_.dialog);
  tab_.results_tx.try_send(msg::Created{cloud::cloud_fail_other("409: name taken")});
  gui_.settle(draw());
  EXPECT_TRUE(gui_.has_text("409: name taken"));
  ASSERT_TRUE(gui_.click_button(tr("common.cancel"), draw()));
  EXPECT_FALSE(tab_.dialog);
}

TEST_F(RequestPageTest, PickerCrumbsFoldersAndChoice) {
  ready({portal("t1", "Team")});
  tab_.dialog = new_portal_form();
  tab_.dialog->dest_path = "/A/B/";
  gui_.settle(draw(), 3);
  ASSERT_TRUE(gui_.click_button("\u2026", draw()));
  ASSERT_TRUE(tab_.picker);
  EXPECT_EQ(tab_.picker->path, "A/B");
  tab_.results_tx.try_send(msg::Folders{"A/B", std::vector<cloud::Entry>{}});
  gui_.settle(draw(), 3);
  EXPECT_TRUE(has("request.pick_empty"));
  EXPECT_TRUE(btn("Cloud/"));
  EXPECT_TRUE(btn("A"));
  EXPECT_FALSE(btn("B"));  // the folder shown is a label
  EXPECT_FALSE(btn(tr("request.create"))->enabled);  // the dialog waits behind the picker
  ASSERT_TRUE(gui_.click_button("A", draw()));
  EXPECT_EQ(tab_.picker->path, "A");
  cloud::Entry x;
  x.name = "x";
  x.is_dir = true;
  tab_.results_tx.try_send(msg::Folders{"A", std::vector<cloud::Entry>{x}});
  gui_.settle(draw());
  ASSERT_TRUE(gui_.click_button("\u25B8 x", draw()));
  EXPECT_EQ(tab_.picker->path, "A/x");
  ASSERT_TRUE(gui_.click_button("Cloud/", draw()));
  gui_.settle(draw());
  ASSERT_TRUE(gui_.click_button(tr("request.pick_this"), draw()));
  EXPECT_FALSE(tab_.picker);
  EXPECT_EQ(tab_.dialog->dest_path, "/");
}

TEST_F(RequestPageTest, PackageTableStatusesMenusAndConfirmation) {
  ready({portal("t1", "Team")});
  tab_.portals[0].dest_path = "Requests/Team";
  auto a = package("k1", PackageStatus::Complete);
  a.sender_name = "Ann";
  a.sender_email = "ann@x";
  a.completed_at = 1'700'000'050;
  auto b = package("k2", PackageStatus::Abandoned);
  b.sender_email = " bob@x ";
  auto c = package("k3", PackageStatus::Unknown);
  c.path.reset();
  tab_.packages = {a, b, c};
  tab_.packages_loaded = true;
  tab_.packages_tab = true;
  tab_.new_package_ids = {"k1"};
  gui_.settle(draw());
  EXPECT_TRUE(tab_.new_package_ids.empty());  // seen on this tab
  EXPECT_TRUE(gui_.has_text("Ann"));
  EXPECT_TRUE(gui_.has_text("ann@x \u00b7 unverified \u00b7 via Team"));
  EXPECT_TRUE(gui_.has_text("bob@x"));
  EXPECT_TRUE(gui_.has_text("anonymous"));
  EXPECT_TRUE(gui_.has_text("unverified \u00b7 via Team"));
  EXPECT_TRUE(has("request.pkg_status_complete"));
  EXPECT_TRUE(has("request.pkg_status_abandoned"));
  EXPECT_TRUE(gui_.has_text("other"));

  // A complete package offers Open only; the abandoned one Delete too.
  ASSERT_TRUE(gui_.click_button("\u2022\u2022\u2022", draw()));
  gui_.settle(draw());
  EXPECT_TRUE(btn(tr("request.pkg_open")));
  EXPECT_FALSE(btn(tr("common.delete")));
  ASSERT_TRUE(gui_.click_button(tr("request.pkg_open"), draw()));
  EXPECT_EQ(last_.nav, RequestNav{std::string("Requests/Team/k1")});

  carry_out_request_action(tab_, env_, {.kind = RequestAction::Kind::AskDeletePackage, .text = "k2"}, last_.nav);
  gui_.settle(draw(), 3);
  EXPECT_TRUE(gui_.has_text(tr_fill("request.pkg_delete_folder", "", {{"path", "Requests/Team/k2"}})));
  gui_.press_key(window::Key::Escape, {}, draw());
  gui_.settle(draw());
  EXPECT_FALSE(tab_.delete_confirm_package);
  int before = spawned_;
  carry_out_request_action(tab_, env_, {.kind = RequestAction::Kind::AskDeletePackage, .text = "k2"}, last_.nav);
  gui_.settle(draw(), 3);
  ASSERT_TRUE(gui_.click_button(tr("common.delete"), draw()));
  EXPECT_EQ(spawned_, before + 1);
}

TEST(ActivitySection, FiveCompletePackagesAtMost) {
  resolve_ui_language("en");
  std::vector<Package> list;
  for (int i = 0; i < 7; ++i) list.push_back(package("c" + std::to_string(i), PackageStatus::Complete));
  list.insert(list.begin(), package("u", PackageStatus::Uploading));
  list[1].sender_name = "First";
  HeadlessGui gui;
  bool open_page = false;
  std::vector<std::optional<std::string>> paths;
  auto draw = [&] {
    ImGui::Begin("##central");
    activity_request_section(list, open_page, paths);
    ImGui::End();
  };
  gui.settle(draw);
  int opens = 0;
  for (const auto& item : gui.record().items) opens += item.label == tr("request.pkg_open");
  EXPECT_EQ(opens, 5);
  EXPECT_TRUE(gui.has_text("First \u2014 (untitled)"));
  ASSERT_TRUE(gui.click_button(tr("request.title"), draw));
  EXPECT_TRUE(open_page);
  EXPECT_FALSE(activity_has_request_section({package("u", PackageStatus::Uploading)}));
}

}  // namespace
}  // namespace kavri::gui
