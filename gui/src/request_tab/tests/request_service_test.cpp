// The request page's tasks for real against the cloud service double: a portal created from
// the dialog, packages sent from outside and found by the background poll (each announced
// once), a package deleted with its folder and the portal disabled; the page's clock is the
// test's, the tasks run on a runtime and the test waits for their messages (30 s guard).
#include <gtest/gtest.h>

#include <thread>

#include <kavri/runtime/runtime.hpp>
#include <kavri/test/cloud_service.hpp>

#include "i18n/i18n.hpp"
#include "request_tab/request_rules.hpp"

namespace kavri::gui {
namespace {

using namespace std::chrono_literals;
using test::CloudService;
using K = RequestAction::Kind;

runtime::Task<void> counted(runtime::Task<void> t, std::atomic<int>& n) {
  co_await std::move(t);
  n.fetch_sub(1);
}

class RequestServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = CloudService::missing()) GTEST_SKIP() << *why;
    auto s = CloudService::start();
    ASSERT_TRUE(s) << s.error().message;
    service_ = std::move(*s);
    resolve_ui_language("en");
    tab_.client_factory = [this](std::string_view) {
      cloud::CloudClient c;
      c.base_url = service_->base_url();
      c.http = cloud::build_cloud_http_client(cloud::HttpMode::kHttp1, service_->root_pem());
      c.token_source = [t = service_->token()]() -> runtime::Task<Result<std::string>> { co_return t; };
      return c;
    };
    env_.spawn = [this](runtime::Task<void> t) {
      in_flight_.fetch_add(1);
      auto job = counted(std::move(t), in_flight_);
      rt_.spawn(std::move(job));
    };
    env_.now = RequestClock::time_point{} + 1000s;
  }

  // Frames until every started task has posted and its message is applied.
  void settle() {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (in_flight_.load() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(in_flight_.load(), 0) << "a task did not finish within 30 s";
    apply_request_results(tab_);
  }
  void act(RequestAction a) { carry_out_request_action(tab_, env_, a, nav_); }
  RequestCheck check(bool hidden) { return request_background_check(tab_, env_, true, hidden); }

  runtime::Runtime rt_{2, 2};
  std::unique_ptr<CloudService> service_;
  RequestTab tab_;
  RequestEnv env_;
  RequestNav nav_;
  std::atomic<int> in_flight_{0};
};

TEST_F(RequestServiceTest, PortalPackagesPollAndDeletion) {
  request_auto_load(tab_, env_, true);
  settle();
  ASSERT_TRUE(tab_.status);
  ASSERT_TRUE(tab_.portals_loaded);
  EXPECT_TRUE(tab_.portals.empty());

  act({.kind = K::NewPortal});
  tab_.dialog->name = "Team";
  tab_.dialog->dest_path = "Inbox/Team";
  tab_.dialog->max_package_gb = "2";
  act({.kind = K::SubmitDialog});
  settle();
  EXPECT_FALSE(tab_.dialog);
  ASSERT_TRUE(tab_.notice);
  EXPECT_TRUE(tab_.notice->starts_with("Portal created: https://portals.invalid/p/"));
  request_auto_load(tab_, env_, true);
  settle();
  ASSERT_EQ(tab_.portals.size(), 1u);
  EXPECT_EQ(tab_.portals[0].max_package_bytes, 2147483648u);
  const std::string token = tab_.portals[0].token;

  // The first background poll is a full load (no cursor yet).
  check(false);
  settle();
  EXPECT_TRUE(tab_.packages_loaded);
  ASSERT_TRUE(tab_.watermark);

  // Two packages from outside, completed after the watermark.
  const std::int64_t later = *tab_.watermark + 10;
  for (const char* who : {"Ann", "Bob"}) {
    auto r = service_->command({{"op", "add_package"}, {"portal", token}, {"senderName", who}, {"packageName", who},
                                {"completedAt", later}, {"files", {{{"name", "a.txt"}, {"data_base64", "aGVsbG8="}}}}});
    ASSERT_TRUE(r) << r.error().message;
  }
  env_.now += 29s;
  check(true);
  EXPECT_EQ(in_flight_.load(), 0);  // hidden: 120 s
  env_.now += 91s;
  check(true);
  settle();
  auto notices = check(true).notices;
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].title, "New package from Ann");
  EXPECT_EQ(notices[1].title, "New package from Bob");
  EXPECT_EQ(notices[0].body, "1 files, 5 B");
  EXPECT_EQ(tab_.new_package_ids.size(), 2u);
  ASSERT_EQ(tab_.packages.size(), 2u);

  // A later poll may bring them again (changes in the cursor's own second come twice); nobody
  // is announced twice and the list keeps one entry each.
  env_.now += 120s;
  check(true);
  settle();
  EXPECT_TRUE(check(true).notices.empty());
  EXPECT_EQ(tab_.packages.size(), 2u);

  // Delete Ann's package (complete packages offer no Delete in the table; the action still
  // goes through the same confirmation): folder then record.
  const Package ann = tab_.packages[0].sender_name == "Ann" ? tab_.packages[0] : tab_.packages[1];
  ASSERT_TRUE(ann.path);
  EXPECT_EQ(package_folder_to_delete(tab_, ann), ann.path);
  act({.kind = K::AskDeletePackage, .text = ann.id});
  act({.kind = K::ConfirmDeletePackage});
  settle();
  EXPECT_EQ(tab_.notice, "Package deleted.");
  EXPECT_FALSE(service_->stat(*ann.path));
  auto left = service_->command({{"op", "packages"}});
  ASSERT_TRUE(left);
  ASSERT_EQ((*left)["packages"].size(), 1u);
  EXPECT_EQ((*left)["packages"][0]["senderName"], "Bob");

  // Disable the portal: the switch's action, then the list again.
  act({.kind = K::SetEnabled, .text = token, .value = false});
  settle();
  EXPECT_EQ(tab_.notice, "Portal disabled.");
  request_auto_load(tab_, env_, true);
  settle();
  EXPECT_FALSE(tab_.portals.at(0).enabled);
  auto recorded = service_->command({{"op", "portals"}});
  ASSERT_TRUE(recorded);
  EXPECT_EQ((*recorded)["portals"][0]["body"],
            nlohmann::json::parse(R"({"name":"Team","destPath":"Inbox/Team","requireEmail":true,"maxPackageBytes":2147483648})"));
}

}  // namespace
}  // namespace kavri::gui
