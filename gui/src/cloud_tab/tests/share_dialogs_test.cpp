// The share, edit-link and revoke dialogs and the speed-test panel on headless frames, used by
// their buttons' labels against the cloud service double: the bodies the double received, its
// share records after each step, the texts the dialogs show; the password gone from the page
// once the dialog closes; the speed test's phases in order on a clock that moves with the bytes
// the double has moved, its gauges, and a cancel that removes the test's files.
#include <gtest/gtest.h>

#include <imgui.h>
#include <nlohmann/json.hpp>

#include <thread>

#include <kavri/cloud/speedtest.hpp>
#include <kavri/test/cloud_service.hpp>
#include <kavri/test/temp_dir.hpp>
#include <kavri/test_gui/headless.hpp>

#include "cloud_tab/cloud_page.hpp"
#include "cloud_tab/share_rows.hpp"
#include "cloud_tab/speedtest_panel.hpp"
#include "i18n/i18n.hpp"

namespace kavri::gui {
namespace {

using test::CloudReply;
using test::CloudRule;
using test::CloudService;
using window::ItemKind;
namespace fs = std::filesystem;
constexpr std::uint64_t kMiB = 1048576;

// Time = bytes the double has taken in or been asked for so far, at `bytes` per `secs`: the
// speed test's sizes and rates follow from that alone, whatever the machine's load.
class RateClock final : public runtime::TaskClock {
 public:
  RateClock(CloudService& s, std::uint64_t bytes, std::uint64_t secs) : s_(s), bytes_(bytes), secs_(secs) {}
  TimePoint now() const override {
    std::uint64_t moved = 0;
    std::map<std::string, std::uint64_t> stored;
    for (const auto& r : s_.requests()) {
      if (r.path != "/storage/file") continue;
      if (r.method == "PUT") {
        moved += r.body_size;
        stored[r.query] = r.body_size;
      } else if (r.method == "GET") {
        moved += stored[r.query];
      }
    }
    auto ns = static_cast<std::int64_t>(static_cast<__int128>(moved) * secs_ * 1'000'000'000 / bytes_);
    return TimePoint(std::chrono::nanoseconds(ns));
  }
  runtime::Task<void> sleep_until(TimePoint) override { co_return; }

 private:
  CloudService& s_;
  std::uint64_t bytes_, secs_;
};

class ShareDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = CloudService::missing()) GTEST_SKIP() << *why;
    CloudService::Options o;
    o.record_limit = 4096;
    auto s = CloudService::start(o);
    ASSERT_TRUE(s) << s.error().message;
    service_ = std::move(*s);
    resolve_ui_language("en");
    cloud::set_resume_store_folder_for_tests(dir_.path / "state");
    fs::create_directories(dir_.path / "state");
    fs::create_directories(dir_.path / "tmp");
    tab_.make_client = [this](std::string_view) {
      CloudClient c;
      c.base_url = service_->base_url();
      c.http = cloud::build_cloud_http_client(cloud::HttpMode::kHttp1, service_->root_pem());
      c.token_source = [this]() -> runtime::Task<Result<std::string>> { co_return service_->token(); };
      return c;
    };
  }
  void TearDown() override { cloud::set_resume_store_folder_for_tests(std::nullopt); }

  // One frame of the page as the window runs it: results applied, page drawn, action done.
  void frame_body() {
    const auto now = CloudClock::now();
    drain_cloud_results(tab_, rt_.executor(), kUrl, now);
    cloud_auto_connect(tab_, rt_.executor(), kUrl, true, now);
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1280, 900));
    ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    CloudActionSlot slot;
    draw_cloud_page(tab_, true, slot);
    ImGui::End();
    if (slot.action) dispatch_cloud_action(tab_, std::move(*slot.action), CloudEnv{rt_.executor(), kUrl, now});
  }
  // Draws frames until `done` holds (a 60 s guard against a hang, never a verdict).
  template <class F>
  void frames_until(F done, const char* what) {
    for (int i = 0; i < 60000 && !done(); ++i) {
      gui_.frame(draw_);
      if (done()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(done()) << what;
    gui_.frame(draw_);
  }
  // A window that just appeared is first laid out hidden, then shown at its place: a few frames
  // before each click let it settle.
  void click(std::string_view label) {
    gui_.settle(draw_, 4);
    ASSERT_TRUE(gui_.click_button(label, draw_)) << "no enabled button " << label;
    gui_.frame(draw_);
  }
  void click_kind(ItemKind kind, std::string_view label) {
    gui_.settle(draw_, 4);
    const auto* it = gui_.find(kind, label);
    ASSERT_TRUE(it && it->enabled) << "no " << label;
    gui_.click_at(it->rect.center(), draw_);
    gui_.frame(draw_);
  }
  // Clicks into a field and types into it (the field is emptied first with the toolkit's select
  // all and delete).
  void type_into(std::string_view field, std::string_view text) {
    gui_.frame(draw_);
    const auto* it = gui_.find(ItemKind::TextField, field);
    ASSERT_TRUE(it) << "no field " << field;
    gui_.click_at(it->rect.center(), draw_);
    gui_.press_key(window::Key::A, test_gui::Mods{true, false, false}, draw_);
    gui_.press_key(window::Key::Delete, {}, draw_);
    gui_.type(text);
    gui_.frame(draw_);
    gui_.frame(draw_);
  }
  void connect() {
    frames_until([&] { return tab_.status_loaded && !tab_.listing_busy && !tab_.shares_busy; }, "connected");
  }
  std::vector<test::CloudRecord> requests_to(std::string_view method, std::string_view prefix) {
    std::vector<test::CloudRecord> out;
    for (auto& r : service_->requests())
      if (r.method == method && r.path.starts_with(prefix)) out.push_back(r);
    return out;
  }

  static constexpr const char* kUrl = "wss://signal.test/ws";
  test::TempDir dir_{"cloud-share-dialogs"};
  runtime::Runtime rt_{2, 2};
  std::unique_ptr<CloudService> service_;
  CloudTab tab_ = cloud_tab_new("/tmp/Downloads");
  test_gui::HeadlessGui gui_{{1280, 900}};
  std::function<void()> draw_ = [this] { frame_body(); };
};

TEST_F(ShareDialogs, CreateEditAndRevokeALink) {
  service_->put_file("docs/report.pdf", "pdf");
  tab_.current_path = "docs";
  connect();
  ASSERT_EQ(tab_.entries.size(), 1u);

  // The row's menu, then Share.
  click("\u2022\u2022\u2022");
  click("Share");
  ASSERT_TRUE(tab_.share_dialog);
  EXPECT_TRUE(gui_.has_text("0 / 100"));
  type_into("share_name", "Quarterly");
  type_into("share_message", "Hi there");
  type_into("share_password", "s3cret pw");
  EXPECT_TRUE(gui_.has_text("9 / 100"));
  click_kind(ItemKind::Button, "share_expiry");
  click_kind(ItemKind::Selectable, "in 24 hours");
  EXPECT_EQ(tab_.share_expiry, 2u);
  // A limit of 0 is refused at once and Create link turns off; 5 is taken.
  type_into("share_limit", "0");
  EXPECT_TRUE(gui_.has_text("Enter a whole number greater than zero, or leave this blank."));
  ASSERT_TRUE(gui_.find(ItemKind::Button, "Create link"));
  EXPECT_FALSE(gui_.find(ItemKind::Button, "Create link")->enabled);
  type_into("share_limit", "+5");
  EXPECT_TRUE(gui_.has_text("Blank means unlimited downloads."));
  click("Create link");
  frames_until([&] { return tab_.created_share.has_value(); }, "link created");

  auto posts = requests_to("POST", "/storage/share");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(posts[0].body),
            nlohmann::json::parse(R"({"dir":false,"expiresSecs":86400,"maxDownloads":5,"message":"Hi there",)"
                                  R"("name":"Quarterly","password":"s3cret pw","path":"docs/report.pdf"})"));
  // The created view: the link, Copy, the mail link and Close.
  const std::string url = tab_.created_share->url;
  EXPECT_TRUE(gui_.has_text("Link created \u2014 anyone with it can download:"));
  EXPECT_TRUE(gui_.has_text(url));
  EXPECT_TRUE(gui_.find(ItemKind::Button, "Copy"));
  EXPECT_TRUE(gui_.find(ItemKind::Button, "\u2709 Email\u2026"));
  click("Close");
  EXPECT_FALSE(tab_.share_dialog);
  EXPECT_TRUE(tab_.share_password.empty());
  auto recs = service_->shares();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["password"], "s3cret pw");
  EXPECT_EQ(recs[0]["maxDownloads"], 5);
  EXPECT_EQ(recs[0]["name"], "Quarterly");

  // The Shared links tab lists it; its menu edits it.
  frames_until([&] { return !tab_.shares_busy && tab_.shares.size() == 1; }, "shares listed");
  click_kind(ItemKind::Selectable, "Shared links (1)");
  frames_until([&] { return !tab_.shares_busy; }, "shares listed again");
  EXPECT_TRUE(gui_.has_text("\xF0\x9F\x93\x84 Quarterly"));
  EXPECT_TRUE(gui_.has_text("0 / 5 downloads"));
  EXPECT_TRUE(gui_.has_text("expires in 23h") || gui_.has_text("expires in 1d")) << "expiry";
  click("\u2022\u2022\u2022");
  click("Edit link");
  ASSERT_TRUE(tab_.edit_share);
  EXPECT_EQ(tab_.edit_name, "Quarterly");
  EXPECT_EQ(tab_.edit_message, "Hi there");
  type_into("edit_limit", "-3");
  EXPECT_TRUE(tab_.edit_error);
  EXPECT_FALSE(gui_.find(ItemKind::Button, "Save")->enabled);
  type_into("edit_limit", "0");
  type_into("edit_name", "  Quarterly  ");  // the same name: not sent
  click_kind(ItemKind::Checkbox, "Remove password");
  EXPECT_FALSE(gui_.find(ItemKind::TextField, "edit_password")->enabled);
  click_kind(ItemKind::Button, "edit_expiry");
  click_kind(ItemKind::Selectable, "never");
  click("Save");
  frames_until([&] { return !tab_.edit_busy && !tab_.edit_share && !tab_.shares_busy; }, "link updated");
  auto patches = requests_to("PATCH", "/storage/share/");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].body, R"({"expiresSecs":0,"maxDownloads":0,"password":""})");
  EXPECT_EQ(tab_.notice, "Link updated.");
  recs = service_->shares();
  EXPECT_EQ(recs[0]["hasPassword"], false);
  EXPECT_TRUE(recs[0]["maxDownloads"].is_null());
  EXPECT_TRUE(recs[0]["expiresAt"].is_null());
  gui_.frame(draw_);
  EXPECT_TRUE(gui_.has_text("Anyone with the link"));
  EXPECT_TRUE(gui_.has_text("never"));

  // Revoke: the question names the path; Revoke sends the DELETE.
  click("\u2022\u2022\u2022");
  click("Revoke");
  ASSERT_TRUE(tab_.revoke_confirm);
  EXPECT_TRUE(gui_.has_text(
      "People with the link to \u201Cdocs/report.pdf\u201D will no longer be able to download it."));
  click("Revoke");
  EXPECT_FALSE(tab_.revoke_confirm);
  frames_until([&] { return !tab_.op_busy && !tab_.shares_busy && tab_.notice == "Share revoked."; }, "revoked");
  EXPECT_EQ(requests_to("DELETE", "/storage/share/").size(), 1u);
  EXPECT_EQ(service_->shares()[0]["revoked"], true);
  // Revoked links are hidden until Show revoked is ticked; then its menu holds only Copy.
  EXPECT_FALSE(gui_.has_text("\xF0\x9F\x93\x84 Quarterly"));
  click_kind(ItemKind::Checkbox, "Show revoked");
  EXPECT_TRUE(gui_.has_text("\xF0\x9F\x93\x84 Quarterly \u00B7 revoked"));
  click("\u2022\u2022\u2022");
  EXPECT_TRUE(gui_.find(ItemKind::Button, "Copy"));
  EXPECT_FALSE(gui_.find(ItemKind::Button, "Edit link"));
  EXPECT_FALSE(gui_.find(ItemKind::Button, "Revoke"));
}

TEST_F(ShareDialogs, EscapeClosesTheFormWithoutSendingAndACreateFailureReachesTheErrorLine) {
  service_->put_file("a.txt", "a");
  connect();
  click("\u2022\u2022\u2022");
  click("Share");
  type_into("share_password", "pw");
  gui_.press_key(window::Key::Escape, {}, draw_);
  gui_.frame(draw_);
  EXPECT_FALSE(tab_.share_dialog);
  EXPECT_TRUE(tab_.share_password.empty());
  EXPECT_TRUE(requests_to("POST", "/storage/share").empty());

  service_->script(CloudRule{.method = "POST", .path = "/share", .reply = CloudReply::json(500, {{"error", "disk on fire"}})});
  click("\u2022\u2022\u2022");
  click("Share");
  click("Create link");
  frames_until([&] { return !tab_.share_busy; }, "create answered");
  EXPECT_TRUE(tab_.share_dialog) << "the form stays for another try";
  EXPECT_FALSE(tab_.created_share);
  ASSERT_TRUE(tab_.error);
  EXPECT_NE(tab_.error->find("disk on fire"), std::string::npos) << *tab_.error;
}

// The panel against the double sending at 2 MiB per 3 s: the phases in order, then the three
// gauges and OK; the stored line shows the measurement.
TEST_F(ShareDialogs, SpeedTestRunsToItsResult) {
  connect();
  std::vector<std::string> phases;
  std::mutex m;
  tab_.speedtest_options.temp_folder = dir_.path / "tmp";
  tab_.speedtest_options.clock = std::make_shared<RateClock>(*service_, 2 * kMiB, 3);
  tab_.speedtest_options.observe_phase = [&](std::string_view p) {
    std::lock_guard lk(m);
    phases.emplace_back(p);
  };
  click("\u26A1 Speedtest");
  EXPECT_TRUE(tab_.speedtest_open);
  frames_until([&] { return !tab_.speedtest_running; }, "speed test ended");
  ASSERT_TRUE(tab_.speedtest_result) << tab_.error.value_or("");
  {
    std::lock_guard lk(m);
    EXPECT_EQ(phases, (std::vector<std::string>{"up1", "upn", "dn1", "dnn"}));
  }
  EXPECT_TRUE(gui_.has_text("Upload"));
  EXPECT_TRUE(gui_.has_text("QUIC upload"));
  EXPECT_TRUE(gui_.has_text("Download"));
  EXPECT_TRUE(gui_.has_text("QUIC \u00B7 UDP"));
  EXPECT_TRUE(gui_.has_text("The result is stored and used to tune your uploads and downloads."));
  click("OK");
  EXPECT_FALSE(tab_.speedtest_open);
  EXPECT_FALSE(service_->stat(cloud::kSpeedtestFolder));
  frames_until([&] { return tab_.stored_speedtest.has_value(); }, "record read");
  click_kind(ItemKind::Button, "Advanced");
  EXPECT_TRUE(gui_.has_text(speed_record_line(tab_.stored_speedtest, unix_now_secs(std::chrono::system_clock::now()))));
  click("Forget measurement");
  frames_until([&] { return !tab_.stored_speedtest.has_value(); }, "record forgotten");
  EXPECT_TRUE(gui_.has_text(
      "No measurement yet \u2014 run a speed test to tune transfers to your connection."));
}

// Escape while the single-stream download hangs: the task is aborted, no result arrives, the
// remote and scratch folders are removed, and a new test can start at once.
TEST_F(ShareDialogs, ClosingTheRunningPanelCancelsAndCleansUp) {
  connect();
  CloudReply slow;
  slow.body = std::string(4096, 'x');
  slow.rate = 1;
  service_->script(CloudRule{.method = "GET", .path = "/file", .query = "speedtest/single", .reply = slow});
  std::vector<std::string> phases;
  std::mutex m;
  tab_.speedtest_options.temp_folder = dir_.path / "tmp";
  tab_.speedtest_options.clock = std::make_shared<RateClock>(*service_, 2 * kMiB, 3);
  tab_.speedtest_options.observe_phase = [&](std::string_view p) {
    std::lock_guard lk(m);
    phases.emplace_back(p);
  };
  click("\u26A1 Speedtest");
  frames_until(
      [&] {
        std::lock_guard lk(m);
        return phases.size() == 3;
      },
      "single-stream download started");
  EXPECT_TRUE(gui_.has_text("Measuring download \u2014 1 stream\u2026"));
  EXPECT_TRUE(service_->stat(cloud::kSpeedtestFolder));
  gui_.press_key(window::Key::Escape, {}, draw_);
  EXPECT_FALSE(tab_.speedtest_open);
  EXPECT_FALSE(tab_.speedtest_running);
  frames_until([&] { return !service_->stat(cloud::kSpeedtestFolder) && fs::is_empty(dir_.path / "tmp"); },
               "test files removed");
  EXPECT_FALSE(tab_.speedtest_result);
  EXPECT_FALSE(tab_.error);
  EXPECT_TRUE(gui_.find(ItemKind::Button, "\u26A1 Speedtest")->enabled);
}

}  // namespace
}  // namespace kavri::gui
