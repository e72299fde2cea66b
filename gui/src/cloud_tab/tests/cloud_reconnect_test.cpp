// The Skyvel page on headless frames against the cloud service double, which is also the
// identity provider the sign-in refreshes at, with the frames' time set by the test: after an
// outage during which the sign-in refresh could not reach the provider the page keeps trying
// every 5 s and is connected again at the first attempt after the service is back; a refresh
// the provider refuses is "not signed in", never an error line. And an upload whose completion
// the service holds for 90 s of the test's clock: the row says it is finishing, the upload
// succeeds, and every byte went once.
#include <gtest/gtest.h>

#include <imgui.h>

#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <kavri/auth/session.hpp>
#include <kavri/core/token_store.hpp>
#include <kavri/test/cloud_service.hpp>
#include <kavri/test/step_clock.hpp>
#include <kavri/test/temp_dir.hpp>
#include <kavri/test_gui/headless.hpp>

#include "cloud_tab/cloud_page.hpp"
#include "cloud_tab/cloud_transfers.hpp"
#include "i18n/i18n.hpp"

namespace kavri::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::CloudReply;
using test::CloudRule;
using test::CloudService;

constexpr std::string_view kUrl = "wss://signal.test/ws";
constexpr std::string_view kCross = "\xE2\x9C\x95 ";  // ✕ and a space: the error line

// The sign-in session kept in memory instead of the keychain.
class SessionInMemory final : public core::TokenStore {
 public:
  core::KeychainRead read(std::string_view account) override {
    std::lock_guard lk(m_);
    auto it = items_.find(std::string(account));
    if (it == items_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  core::KeychainDone write(std::string_view account, std::string_view value) override {
    std::lock_guard lk(m_);
    items_[std::string(account)] = std::string(value);
    return {};
  }
  core::KeychainDone remove(std::string_view account) override {
    std::lock_guard lk(m_);
    items_.erase(std::string(account));
    return {};
  }

 private:
  std::mutex m_;
  std::map<std::string, std::string> items_;
};

class CloudReconnect : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = CloudService::missing()) GTEST_SKIP() << *why;
    // Plain HTTP on loopback: the sign-in refresh trusts the system's roots only.
    auto s = CloudService::start(CloudService::Options{.plain_http = true});
    ASSERT_TRUE(s) << s.error().message;
    service_ = std::move(*s);
    resolve_ui_language("en");
    cloud::set_resume_store_folder_for_tests(dir_.path);
    // Signed in as ann at the double's identity provider; no access token cached yet.
    service_->set_idp_refresh_token("rt-ann");
    auto store = std::make_shared<SessionInMemory>();
    auth::Stored ann{"rt-ann", "sub-ann", "ann", std::nullopt, std::nullopt, std::nullopt, service_->issuer(), "kavri"};
    ASSERT_TRUE(store->write(auth::kSessionAccount, auth::encode_stored(ann)));
    auth::set_session_store(store);
    auth::set_account_activation([](std::string_view) {});
    auth::clear_access_token_cache();
    tab_.make_client = [this](std::string_view) {
      CloudClient c;
      c.base_url = service_->base_url();
      c.http = cloud::build_cloud_http_client(cloud::HttpMode::kHttp1);
      c.token_source = cloud::default_token_source();
      return c;
    };
  }
  void TearDown() override {
    auth::clear_access_token_cache();
    auth::set_session_store(nullptr);
    auth::set_account_activation({});
    cloud::set_resume_store_folder_for_tests(std::nullopt);
  }

  // One frame of the page at `now` of the test's clock, signed in.
  void frame_at(CloudClock::time_point now) {
    gui_.frame([&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(1280, 900));
      ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      window::Frame f;
      f.now = now;
      (void)cloud_tab_ui(tab_, f, rt_.executor(), kUrl, true);
      ImGui::End();
    });
  }
  // Frames at `now` until `done` holds; the clock stands still meanwhile (30 s hang guard).
  template <class F>
  bool frames_at_until(CloudClock::time_point now, F done) {
    for (int i = 0; i < 3000; ++i) {
      frame_at(now);
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool attempt_over() const { return !tab_.status_busy && !tab_.listing_busy; }
  bool error_line_drawn() const {
    for (const auto& it : gui_.record().items)
      if (it.kind == window::ItemKind::Text && it.label.starts_with(kCross)) return true;
    return false;
  }
  std::size_t count(std::string_view method, std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : service_->requests())
      if (r.method == method && r.path == path) ++n;
    return n;
  }

  test::TempDir dir_{"cloud-reconnect"};
  std::unique_ptr<CloudService> service_;
  test_gui::HeadlessGui gui_{{1280, 900}};
  CloudTab tab_ = cloud_tab_new("/tmp/Downloads");
  CloudClock::time_point t0_ = CloudClock::time_point{} + 1h;
  // Last, so it goes first: no task outlives the double it talks to.
  runtime::Runtime rt_{2, 2};
};

TEST_F(CloudReconnect, BackWithinFiveSecondsAfterAnOutageThatFailedTheRefresh) {
  // The outage: every connection to the service and to its identity provider is dropped.
  CloudReply gone;
  gone.drop = true;
  service_->script(CloudRule{.path = "/", .prefix = true, .times = 0, .reply = gone});

  frame_at(t0_);
  ASSERT_TRUE(frames_at_until(t0_, [&] { return attempt_over(); }));
  frame_at(t0_);
  ASSERT_GE(count("POST", "/idp/token") + count("GET", "/idp/.well-known/openid-configuration"), 1u)
      << "the attempt needed a sign-in refresh";
  // Still signed in: the connecting view says why the attempt failed (in place of its
  // spinner) with Retry; no sign-in prompt.
  EXPECT_FALSE(tab_.not_signed_in);
  EXPECT_TRUE(tab_.error.has_value());
  EXPECT_TRUE(error_line_drawn());
  EXPECT_FALSE(gui_.has_text(tr("cloud.signin_needed")));
  EXPECT_TRUE(gui_.find(window::ItemKind::Button, tr("common.retry")));

  // Not again before 5 s; the outage goes on at the second attempt.
  const auto seen_first = service_->requests().size();
  frame_at(t0_ + 4999ms);
  frame_at(t0_ + 4999ms);
  EXPECT_FALSE(tab_.status_busy);
  EXPECT_EQ(service_->requests().size(), seen_first);
  frame_at(t0_ + 5s);
  EXPECT_TRUE(tab_.status_busy);
  ASSERT_TRUE(frames_at_until(t0_ + 5s, [&] { return attempt_over(); }));
  frame_at(t0_ + 5s);
  EXPECT_TRUE(error_line_drawn());
  EXPECT_FALSE(gui_.has_text(tr("cloud.signin_needed")));

  // The service and its provider are back: the next attempt, 5 s on, connects by itself.
  service_->clear_scripts();
  service_->clear_requests();
  frame_at(t0_ + 9s);
  EXPECT_FALSE(tab_.status_busy) << "no attempt before its 5 s";
  ASSERT_TRUE(frames_at_until(t0_ + 10s, [&] { return tab_.status_loaded && attempt_over(); }));
  frame_at(t0_ + 10s);
  EXPECT_FALSE(tab_.error.has_value()) << tab_.error.value_or("");
  EXPECT_FALSE(gui_.has_text(tr("cloud.connecting")));
  EXPECT_FALSE(error_line_drawn());
  EXPECT_GE(count("POST", "/idp/token"), 1u) << "the refresh was made at the provider";
  EXPECT_GE(count("GET", "/storage/status"), 1u);
}

TEST_F(CloudReconnect, ARefusedRefreshIsNotSignedInNotAnError) {
  // The provider no longer takes ann's refresh token (invalid_grant).
  service_->set_idp_refresh_token("rt-someone-else");
  frame_at(t0_);
  ASSERT_TRUE(frames_at_until(t0_, [&] { return attempt_over(); }));
  ASSERT_GE(count("POST", "/idp/token"), 1u);
  // "Not signed in" is no error line; the frame that took it cleared it again, since the
  // application still holds the account: the page keeps connecting and tries every 5 s.
  EXPECT_FALSE(tab_.error.has_value()) << tab_.error.value_or("");
  EXPECT_EQ(count("GET", "/storage/status"), 0u) << "nothing went to the service without a token";
  frame_at(t0_ + 1s);
  EXPECT_FALSE(tab_.not_signed_in);
  EXPECT_TRUE(gui_.has_text(tr("cloud.connecting")));
  EXPECT_FALSE(error_line_drawn());
  const auto refreshes = count("POST", "/idp/token");
  frame_at(t0_ + 5s);
  ASSERT_TRUE(frames_at_until(t0_ + 5s, [&] { return attempt_over(); }));
  EXPECT_GT(count("POST", "/idp/token"), refreshes);
}

TEST_F(CloudReconnect, CompletionHeldNinetySecondsTheRowSaysFinishing) {
  auto clock = std::make_shared<test::StepClock>();
  tab_.make_client = [this, clock](std::string_view) {
    CloudClient c;
    c.base_url = service_->base_url();
    auto http = std::make_shared<cloud::CloudHttp>(*cloud::build_cloud_http_client(cloud::HttpMode::kHttp1));
    http->stall_timeout = 1s;  // for moving bytes
    c.http = http;
    c.token_source = [this]() -> runtime::Task<Result<std::string>> { co_return service_->token(); };
    c.clock = clock;
    return c;
  };
  service_->set_part_size(1 << 20);
  service_->set_record_limit(4096);  // the requests are read while the parts go
  tab_.status_loaded = true;  // connected
  const fs::path src = dir_.path / "big.bin";
  const std::string bytes((16u << 20) + 3, 'k');
  {
    std::ofstream out(src, std::ios::binary);
    out << bytes;
  }
  CloudReply own;
  own.own = true;
  own.hold = "complete";
  service_->script(CloudRule{.method = "POST", .path = "/upload/complete", .reply = own});
  queue_cloud_uploads(tab_, CloudEnv{rt_.executor(), std::string(kUrl), t0_}, {{src.string(), false}});
  ASSERT_EQ(tab_.transfers.size(), 1u);
  ASSERT_TRUE(clock->await_sleep(1)) << "the completion is awaited on the client's clock";
  ASSERT_TRUE(frames_at_until(t0_, [&] { return count("POST", "/storage/upload/complete") == 1; }));
  frame_at(t0_);
  EXPECT_TRUE(gui_.has_text(tr("cloud.xfer_finishing")));
  clock->set(clock->start + 90s);
  frame_at(t0_ + 90s);
  EXPECT_TRUE(gui_.has_text(tr("cloud.xfer_finishing")));
  ASSERT_EQ(tab_.transfers.size(), 1u);
  service_->release("complete");
  ASSERT_TRUE(frames_at_until(t0_ + 91s, [&] { return tab_.transfers.empty(); }));
  EXPECT_FALSE(tab_.error.has_value()) << tab_.error.value_or("");
  EXPECT_TRUE(tab_.notice && tab_.notice->starts_with("Uploaded big.bin")) << tab_.notice.value_or("");
  ASSERT_TRUE(service_->stat("big.bin"));
  EXPECT_EQ(service_->stat("big.bin")->size, bytes.size());
  std::uint64_t sent = 0;
  for (const auto& r : service_->requests())
    if (r.path == "/storage/upload/part" || r.path == "/storage/file") sent += r.body_size;
  EXPECT_EQ(sent, bytes.size()) << "every byte went once";
}

}  // namespace
}  // namespace kavri::gui
