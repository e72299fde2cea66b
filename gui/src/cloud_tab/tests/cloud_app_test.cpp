// The Skyvel page in the App on headless frames, against the cloud service double: the router
// shows it (its own sign-in prompt while signed out), it connects and lists by itself, the
// status bar's plan-and-usage element opens the account window, and a folder opened from
// elsewhere becomes the page's.
#include <gtest/gtest.h>

#include <thread>

#include <fstream>

#include <kavri/core/plan.hpp>
#include <kavri/test/cloud_service.hpp>
#include <kavri/test/temp_dir.hpp>
#include <kavri/test_gui/headless_app.hpp>

#include <nlohmann/json.hpp>

#include "settings/settings_apply.hpp"
#include "settings/settings_snapshot.hpp"

#include "cloud_tab/cloud_transfers.hpp"
#include "cloud_tab/download_names.hpp"
#include "i18n/i18n.hpp"
#include "shell/nav.hpp"

namespace kavri::gui {
namespace {

using test::CloudService;

class CloudApp : public test_gui::HeadlessAppTest {
 protected:
  void SetUp() override {
    if (auto why = CloudService::missing()) GTEST_SKIP() << *why;
    auto s = CloudService::start();
    ASSERT_TRUE(s) << s.error().message;
    service_ = std::move(*s);
    HeadlessAppTest::SetUp();
  }

  // Signed in as ann; the page's client is the double's once the account's state is built.
  void sign_in() {
    {
      std::lock_guard lk(app_->shared.sign_in->m);
      app_->shared.sign_in->value.account_id = "acct-1";
      app_->shared.sign_in->value.account_line = "Ann <ann@example.org>";
    }
    gui_->settle(app_draw(), 3);
    app_->cloud.make_client = [this](std::string_view) {
      CloudClient c;
      c.base_url = service_->base_url();
      c.http = cloud::build_cloud_http_client(cloud::HttpMode::kHttp1, service_->root_pem());
      c.token_source = [this]() -> runtime::Task<Result<std::string>> { co_return service_->token(); };
      return c;
    };
  }
  // Frames until `done` holds (30 s hang guard).
  template <class F>
  void frames_until(F done) {
    for (int i = 0; i < 3000 && !done(); ++i) {
      gui_->frame(app_draw());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(done());
  }

  // Signed in, on the Skyvel page, connected and its folder listed.
  void connected() {
    sign_in();
    app_->set_page(Page::Cloud);
    frames_until([&] { return app_->cloud.status_loaded && !app_->cloud.listing_busy; });
  }
  // One frame whose input drops these paths on the window.
  void drop(std::vector<std::string> paths) {
    gui_->frame([this, paths] {
      window::Frame f;
      f.dropped_files = paths;
      app_->update(f);
    });
  }
  // The first text drawn in the last frame that starts with `prefix`.
  const window::DrawnItem* text_starting(std::string_view prefix) {
    for (const auto& it : gui_->record().items)
      if (it.kind == window::ItemKind::Text && it.label.starts_with(prefix)) return &it;
    return nullptr;
  }
  // A download of a 4 MiB file whose answer stops after its first bytes, into `dir`; its row.
  const CloudTransfer& stalled_download(const std::filesystem::path& dir) {
    service_->put_zeros("big.bin", 1 << 22);
    test::CloudReply stall;
    stall.body = std::string(1 << 22, '\0');
    stall.stall_after = 65536;
    test::CloudRule rule;
    rule.method = "GET";
    rule.path = "/file";
    rule.reply = stall;
    service_->script(rule);
    app_->cloud.download_dir = dir.string();
    app_->cloud.entries = {Entry{"big.bin", 1 << 22, false, std::nullopt}};
    download_cloud_item(app_->cloud, CloudEnv{app_->rt.handle(), app_->settings.signal, CloudClock::now()}, 0, false);
    // The target is looked at off the GUI thread; the row comes in a later frame.
    frames_until([&] { return app_->cloud.local_looks == 0; });
    EXPECT_EQ(app_->cloud.transfers.size(), 1u);
    return app_->cloud.transfers.at(0);
  }

  std::unique_ptr<CloudService> service_;
};

TEST_F(CloudApp, SignedOutTheRouterShowsThePagesPrompt) {
  app_->set_page(Page::Cloud);
  gui_->settle(app_draw(), 3);
  EXPECT_TRUE(gui_->has_text("Sign in to your kavri account to use cloud storage."));
  EXPECT_TRUE(gui_->find(window::ItemKind::Button, "Sign in"));
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(CloudApp, ConnectsListsAndOpensTheAccountWindow) {
  service_->put_file("docs/a.txt", "hello");
  service_->make_folder("docs/sub");
  service_->make_folder("music");
  sign_in();
  app_->set_page(Page::Cloud);
  frames_until([&] { return app_->cloud.status_loaded && !app_->cloud.listing_busy && !app_->cloud.entries.empty(); });
  gui_->settle(app_draw(), 2);
  EXPECT_TRUE(gui_->has_text("\xF0\x9F\x93\x81 docs"));
  // The plan and usage in the status bar; a click opens the account window.
  const window::DrawnItem* plan = nullptr;
  for (const auto& it : gui_->record().items)
    if (it.kind == window::ItemKind::Button && it.label.starts_with("Plan: ")) plan = &it;
  ASSERT_TRUE(plan);
  gui_->click_at(plan->rect.center(), app_draw());
  gui_->settle(app_draw(), 3);
  EXPECT_TRUE(app_->nav.modals.account_window);
  EXPECT_TRUE(gui_->has_text("Ann"));

  // A folder opened from elsewhere: the page shows it, emptied, and lists it.
  app_->nav.modals.account_window = false;
  app_->set_page(Page::Send);
  open_cloud_actions(*app_, {CloudNavOpenFolder{"docs"}});
  EXPECT_EQ(app_->nav.page, Page::Cloud);
  EXPECT_EQ(app_->cloud.current_path, "docs");
  EXPECT_TRUE(app_->cloud.entries.empty());
  frames_until([&] { return !app_->cloud.listing_busy && app_->cloud.entries.size() == 2; });
}

// The lane controls go into the settings the App writes and come back from them: the HTTPS
// lane list (no key until a lane is chosen; HTTP/1.1 picked first is no change), the QUIC
// switch and the download folder.
TEST_F(CloudApp, LaneControlsRoundTripThroughTheSettings) {
  connected();
  auto snapshot = [&] { return nlohmann::json::parse(settings_snapshot(app_->settings, read_process_switches())); };
  auto click = [&](window::ItemKind kind, std::string_view label) {
    gui_->frame(app_draw());
    const auto* it = gui_->find(kind, label);
    ASSERT_TRUE(it && it->enabled) << label;
    gui_->click_at(it->rect.center(), app_draw());
    gui_->settle(app_draw(), 2);
  };
  EXPECT_FALSE(snapshot().contains("cloud_http_mode"));
  click(window::ItemKind::Button, "Advanced");
  click(window::ItemKind::Button, "cloud_http_mode");
  click(window::ItemKind::Selectable, "HTTP/1.1");
  EXPECT_EQ(app_->cloud.http_mode_override, kNoHttpMode);
  EXPECT_FALSE(snapshot().contains("cloud_http_mode"));
  click(window::ItemKind::Button, "cloud_http_mode");
  click(window::ItemKind::Selectable, "Auto");
  EXPECT_EQ(snapshot()["cloud_http_mode"], "auto");
  click(window::ItemKind::Button, "cloud_http_mode");
  click(window::ItemKind::Selectable, "HTTP/1.1");
  EXPECT_EQ(snapshot()["cloud_http_mode"], "http1");
  EXPECT_EQ(snapshot()["cloud_quic"], false);
  click(window::ItemKind::Checkbox, "cloud_quic");
  EXPECT_EQ(snapshot()["cloud_quic"], true);
  EXPECT_TRUE(cloud_tab_client(app_->cloud, app_->settings.signal).quic_enabled);
  const std::string before = app_->cloud.download_dir;
  click(window::ItemKind::TextField, "cloud_download_dir");
  gui_->key(window::Key::A, true, test_gui::Mods{true, false, false});
  gui_->frame(app_draw());
  gui_->key(window::Key::A, false, test_gui::Mods{true, false, false});
  gui_->frame(app_draw());
  gui_->type(before + "/Skyvel");
  gui_->settle(app_draw(), 2);
  EXPECT_EQ(snapshot()["cloud_dest_dir"], before + "/Skyvel");

  click(window::ItemKind::Text, "Save to:");  // the field let go
  EXPECT_EQ(snapshot()["cloud_dest_dir"], before + "/Skyvel");

  // Back from the settings: what they hold is what the page shows next frame.
  app_->settings.cloud.quic = false;
  app_->settings.cloud.http_mode = HttpMode::H2Adaptive;
  app_->settings.cloud.dest_dir = "/elsewhere";
  gui_->settle(app_draw(), 2);
  EXPECT_FALSE(app_->cloud.quic_uploads);
  EXPECT_EQ(app_->cloud.http_mode_override, static_cast<std::uint8_t>(HttpMode::H2Adaptive));
  EXPECT_EQ(app_->cloud.download_dir, "/elsewhere");
}

// Files dropped on the window while the page is shown upload into its folder; a running
// download shows in the Activity overlay, whose Cancel ends it as the page's would.
TEST_F(CloudApp, DroppedFilesUploadAndActivityCancels) {
  test::TempDir dir("clouddrop");
  std::ofstream(dir.path / "memo.txt") << "dropped";
  service_->make_folder("docs");
  connected();
  drop({(dir.path / "memo.txt").string()});
  frames_until([&] { return app_->cloud.local_looks == 0; });
  ASSERT_EQ(app_->cloud.transfers.size(), 1u);
  EXPECT_EQ(app_->cloud.transfers[0].label, "Uploading memo.txt");
  frames_until([&] { return app_->cloud.transfers.empty() && service_->stat("memo.txt").has_value(); });
  EXPECT_EQ(service_->stat("memo.txt")->bytes, "dropped");

  // A download whose answer stalls after its first bytes.
  stalled_download(dir.path);
  ASSERT_EQ(app_->cloud.transfers.size(), 1u);
  app_->nav.overlays.open_only(Overlay::Activity);
  gui_->settle(app_draw(), 3);
  EXPECT_TRUE(gui_->has_text("Skyvel"));
  EXPECT_TRUE(gui_->has_text("\u2b07 Downloading big.bin"));
  ASSERT_TRUE(gui_->click_button("Cancel", app_draw()));
  EXPECT_TRUE(app_->cloud.transfers.empty());
  EXPECT_EQ(app_->cloud.notice, "Transfer canceled");
  gui_->settle(app_draw(), 2);
  EXPECT_FALSE(gui_->has_text("\u2b07 Downloading big.bin"));
}

// "Open in Skyvel" on a received package, on the request page (in the row's menu) and in the
// Activity overlay: the Skyvel page is shown at the package's folder and lists it.
TEST_F(CloudApp, OpenInSkyvelShowsThePackageFolder) {
  core::set_paid_plan_names({"plus", "pro", "team"});
  service_->put_file("Requests/Team/k1/from-ann.txt", "hello");
  connected();
  struct Case {
    const char* where;
    bool activity;
  };
  for (const Case c : {Case{"request page", false}, Case{"activity overlay", true}}) {
    SCOPED_TRACE(c.where);
    open_cloud_actions(*app_, {CloudNavOpenFolder{""}});
    frames_until([&] { return !app_->cloud.listing_busy; });
    // The request page of the signed-in account with one received package; nothing it
    // started before gets an answer into this state.
    RequestTab& t = app_->requests.tab = RequestTab();
    t.client_factory = [](std::string_view) { return cloud::CloudClient{}; };
    t.status = cloud::CloudStatus{};
    t.status->plan = "pro";
    Portal portal;
    portal.token = "t1";
    portal.name = "Team";
    portal.dest_path = "Requests/Team";
    t.portals = {portal};
    t.portals_loaded = true;
    Package pkg;
    pkg.id = "k1";
    pkg.portal_token = "t1";
    pkg.portal_name = "Team";
    pkg.sender_name = "Ann";
    pkg.status = PackageStatus::Complete;
    pkg.path = "Requests/Team/k1";
    t.packages = {pkg};
    t.packages_loaded = true;
    t.packages_tab = true;
    t.last_attempt = t.last_check = RequestClock::now();
    if (c.activity) {
      app_->nav.overlays.open_only(Overlay::Activity);
    } else {
      app_->set_page(Page::Requests);
      gui_->settle(app_draw(), 3);
      ASSERT_TRUE(gui_->click_button("\u2022\u2022\u2022", app_draw()));
    }
    gui_->settle(app_draw(), 3);
    ASSERT_TRUE(gui_->click_button(tr("request.pkg_open"), app_draw()));
    EXPECT_EQ(app_->nav.page, Page::Cloud);
    EXPECT_FALSE(app_->nav.overlays.any());
    EXPECT_EQ(app_->cloud.current_path, "Requests/Team/k1");
    frames_until([&] { return !app_->cloud.listing_busy && app_->cloud.entries.size() == 1; });
    EXPECT_EQ(app_->cloud.entries[0].name, "from-ann.txt");
  }
}

// A change of account stops a running download and removes what it left on disk, as Cancel
// does: nothing of it stays in the download folder.
TEST_F(CloudApp, AccountChangeRemovesWhatAStoppedDownloadLeft) {
  test::TempDir dir("cloudswitch");
  connected();
  const CloudTransfer& row = stalled_download(dir.path);
  const std::filesystem::path staging = *row.cleanup_path;
  auto progress = row.progress;
  frames_until([&] { return progress->get().first >= 65536 && local_path_taken(staging); });
  {
    std::lock_guard lk(app_->shared.sign_in->m);
    app_->shared.sign_in->value.account_id.reset();
    app_->shared.sign_in->value.account_line.reset();
  }
  frames_until([&] {
    return app_->cloud.transfers.empty() && !local_path_taken(staging) && !local_path_taken(partial_sibling(staging));
  });
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

// The status bar's transport line has the hover text that the cloud runs over HTTPS, not QUIC,
// only while QUIC uploads are off: with them on, uploads do go over QUIC.
TEST_F(CloudApp, TransportHoverTextOnlyWhileQuicUploadsAreOff) {
  connected();
  for (const bool quic : {false, true}) {
    SCOPED_TRACE(quic ? "QUIC uploads on" : "QUIC uploads off");
    app_->settings.cloud.quic = quic;
    gui_->move_to({0, 0});
    gui_->settle(app_draw(), 3);
    const window::DrawnItem* line = text_starting("Transport: ");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->label.ends_with("uploads: QUIC"), quic) << line->label;
    gui_->move_to(line->rect.center());
    gui_->settle(app_draw(), 3);
    EXPECT_EQ(gui_->has_text(tr("cloud.protocol_tip")), !quic);
  }
}

// Files dropped while the folder's listing runs are refused, and the page says why: without
// the folder's names it could not ask before replacing one. Once listed, the same drop asks.
TEST_F(CloudApp, DropWhileTheListingRunsIsRefusedThenAsks) {
  test::TempDir dir("clouddrop");
  std::ofstream(dir.path / "memo.txt") << "new";
  service_->put_file("docs/memo.txt", "old");
  connected();
  test::CloudRule held;
  held.method = "GET";
  held.path = "/list";
  held.query = "docs";
  held.reply = test::CloudReply::json(
      200, {{"entries", {{{"name", "memo.txt"}, {"size", 3}, {"isDir", false}, {"modified", 1700000000}}}}});
  held.reply.hold = "docs-listing";
  service_->script(held);
  open_cloud_actions(*app_, {CloudNavOpenFolder{"docs"}});
  ASSERT_TRUE(app_->cloud.listing_busy);
  drop({(dir.path / "memo.txt").string()});
  EXPECT_TRUE(app_->cloud.transfers.empty());
  EXPECT_FALSE(app_->cloud.upload_overwrite);
  EXPECT_EQ(app_->cloud.notice,
            "Nothing was uploaded: the folder is still loading. Drop the files again once it shows.");
  gui_->settle(app_draw(), 2);
  EXPECT_TRUE(text_starting("\u2713 Nothing was uploaded"));

  service_->release("docs-listing");
  frames_until([&] { return !app_->cloud.listing_busy && app_->cloud.entries.size() == 1; });
  drop({(dir.path / "memo.txt").string()});
  frames_until([&] { return app_->cloud.local_looks == 0; });
  EXPECT_TRUE(app_->cloud.transfers.empty());
  EXPECT_TRUE(app_->cloud.upload_overwrite);
  EXPECT_EQ(service_->stat("docs/memo.txt")->bytes, "old");
}

}  // namespace
}  // namespace kavri::gui
