// New folder, rename, delete, the connection and the picker's listings of the page against the
// cloud service double: the requests sent, the texts shown, the double's tree after each step.
#include <gtest/gtest.h>

#include <thread>

#include <kavri/test/cloud_service.hpp>

#include "cloud_tab/cloud_actions.hpp"
#include "i18n/i18n.hpp"

namespace kavri::gui {
namespace {

using test::CloudReply;
using test::CloudRule;
using test::CloudService;

// Drives the page's state through HTTP requests to a running service double, with nothing drawn. A
// test seeds the double's tree, connects `tab_` to a folder, then dispatches actions or calls a
// spawn function directly. The work runs on `rt_`, and its results reach `tab_` when drain_until
// applies them on the test's own thread, so a test has to wait before it checks texts, rows or the
// tree.
class CloudPageService : public ::testing::Test {
 protected:
  // A skip or a failed start returns from here with `service_` still null; gtest then leaves out
  // the test body but still runs TearDown, which must not touch `service_`.
  void SetUp() override {
    if (auto why = CloudService::missing()) GTEST_SKIP() << *why;
    auto s = CloudService::start();
    ASSERT_TRUE(s) << s.error().message;
    service_ = std::move(*s);
    resolve_ui_language("en");
    // This setting belongs to the process, not to the fixture, so TearDown has to clear it for the
    // tests that follow.
    cloud::set_resume_store_folder_for_tests(std::filesystem::temp_directory_path());
    tab_.make_client = [this](std::string_view) {
      CloudClient c;
      c.base_url = service_->base_url();
      c.http = cloud::build_cloud_http_client(cloud::HttpMode::kHttp1, service_->root_pem());
      c.token_source = [this]() -> runtime::Task<Result<std::string>> { co_return service_->token(); };
      return c;
    };
  }
  void TearDown() override { cloud::set_resume_store_folder_for_tests(std::nullopt); }

  CloudEnv env() { return CloudEnv{rt_.executor(), "wss://signal.test/ws", CloudClock::now()}; }
  void dispatch(CloudAction a) { dispatch_cloud_action(tab_, std::move(a), env()); }

  // Applies results until `done` holds (30 s hang guard).
  template <class F>
  void drain_until(F done) {
    // 30000 rounds of 1 ms make the 30 s. A condition that already holds on entry returns without
    // applying any result, so it must be false until the awaited work is done.
    for (int i = 0; i < 30000 && !done(); ++i) {
      drain_cloud_results(tab_, rt_.executor(), "wss://signal.test/ws", CloudClock::now());
      if (done()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(done()) << "no result within 30 s";
  }
  // Connects the page and shows `path`.
  void connect(std::string path = "") {
    // The folder is set before connecting, so that the first listing is of this folder and not of
    // the root.
    tab_.current_path = std::move(path);
    cloud_auto_connect(tab_, rt_.executor(), "wss://signal.test/ws", true, CloudClock::now());
    drain_until([&] { return tab_.status_loaded && !tab_.listing_busy && !tab_.shares_busy; });
  }
  // Waits for the operation and then for the listing that follows a success; a failed delete is
  // followed by no listing.
  void settle_op() {
    drain_until([&] { return !tab_.op_busy; });
    drain_until([&] { return !tab_.listing_busy; });
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : tab_.entries) out.push_back(e.name);
    return out;
  }
  // ASSERT macros need a void function, so a missing name is recorded as a failure and an index
  // beyond these short listings is returned.
  std::size_t row(std::string_view name) const {
    for (std::size_t i = 0; i < tab_.entries.size(); ++i)
      if (tab_.entries[i].name == name) return i;
    ADD_FAILURE() << "no row " << name;
    return 999;
  }

  runtime::Runtime rt_{2, 2};
  std::unique_ptr<CloudService> service_;
  CloudTab tab_ = cloud_tab_new("/tmp/Downloads");
};

TEST_F(CloudPageService, ConnectsAndLists) {
  service_->put_file("a/one.txt", "1");
  service_->make_folder("a/sub");
  connect("a");
  EXPECT_EQ(cloud_page_state(tab_, true), CloudPageState::Connected);
  EXPECT_EQ(names().size(), 2u);
  EXPECT_FALSE(tab_.error);
}

TEST_F(CloudPageService, NewFolderRenameDelete) {
  service_->put_file("a/memo.txt", "hello");
  connect("a");
  dispatch(act::StartNewFolder{});
  // The spaces around the name must be gone in both the notice and the created path, a/Reports.
  tab_.new_folder_name = "  Reports  ";
  dispatch(act::ConfirmNewFolder{});
  settle_op();
  EXPECT_EQ(tab_.notice, "Created folder Reports");
  ASSERT_TRUE(service_->stat("a/Reports"));
  EXPECT_TRUE(service_->stat("a/Reports")->dir);
  EXPECT_EQ(names().size(), 2u);

  dispatch(act::StartRename{row("memo.txt")});
  tab_.rename_text = " final.txt ";
  dispatch(act::ConfirmRename{});
  settle_op();
  EXPECT_EQ(tab_.notice, "Renamed to final.txt");
  EXPECT_FALSE(service_->stat("a/memo.txt"));
  ASSERT_TRUE(service_->stat("a/final.txt"));
  EXPECT_EQ(service_->stat("a/final.txt")->bytes, "hello");

  // Forgets the requests of the earlier steps, so that seen[0] below is the delete itself.
  service_->clear_requests();
  dispatch(act::AskDelete{{row("Reports")}});
  dispatch(act::ConfirmDelete{});
  settle_op();
  EXPECT_EQ(tab_.notice, "Deleted Reports");
  EXPECT_FALSE(service_->stat("a/Reports"));
  const auto seen = service_->requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_NE(seen[0].query.find("dir=1"), std::string::npos);
  EXPECT_EQ(names(), (std::vector<std::string>{"final.txt"}));
}

TEST_F(CloudPageService, NewFolderAtTheRootAndWithASlash) {
  connect("");
  // Calls the operation without the editor; the slash in the name gives a folder y inside x.
  spawn_new_folder(tab_, env(), "x/y");
  settle_op();
  EXPECT_TRUE(service_->stat("x/y"));
}

TEST_F(CloudPageService, DeleteStopsAtTheFirstFailureWithACount) {
  for (const char* n : {"a/1.txt", "a/2.txt", "a/3.txt"}) service_->put_file(n, "x");
  connect("a");
  ASSERT_EQ(names().size(), 3u);
  CloudRule fail_second;
  fail_second.method = "DELETE";
  fail_second.path = "/file";
  // Limits the failure to the request that names 2.txt, so 1.txt is really deleted first and gives
  // the count of 1.
  fail_second.query = "2.txt";
  fail_second.reply = CloudReply::json(500, {{"error", "disk on fire"}});
  service_->script(fail_second);
  service_->clear_requests();
  dispatch(act::AskDelete{{row("1.txt"), row("2.txt"), row("3.txt")}});
  dispatch(act::ConfirmDelete{});
  // settle_op is not used here: the check below expects two requests, the deletes of 1.txt and
  // 2.txt, and no listing.
  drain_until([&] { return !tab_.op_busy; });
  EXPECT_EQ(tab_.error, "2.txt: 500: disk on fire (1 deleted)");
  EXPECT_FALSE(service_->stat("a/1.txt"));
  EXPECT_TRUE(service_->stat("a/2.txt"));
  EXPECT_TRUE(service_->stat("a/3.txt"));
  const auto seen = service_->requests();
  ASSERT_EQ(seen.size(), 2u);  // the third was never tried, nothing was listed
  // A first item that fails: no count.
  service_->script(fail_second);
  tab_.error.reset();
  spawn_cloud_delete(tab_, env(), {Entry{"2.txt", 1, false, {}}, Entry{"3.txt", 1, false, {}}});
  drain_until([&] { return !tab_.op_busy; });
  EXPECT_EQ(tab_.error, "2.txt: 500: disk on fire");
}

TEST_F(CloudPageService, DeleteManyCountsThem) {
  std::vector<Entry> list;
  for (int i = 0; i < 12; ++i) {
    service_->put_file("f" + std::to_string(i), "x");
    list.push_back(Entry{"f" + std::to_string(i), 1, false, {}});
  }
  connect("");
  // With several items the notice gives their number, where a single one is named, as in "Deleted
  // Reports".
  spawn_cloud_delete(tab_, env(), list);
  settle_op();
  EXPECT_EQ(tab_.notice, "Deleted 12 object(s)");
  EXPECT_TRUE(tab_.entries.empty());
}

TEST_F(CloudPageService, PickerListsFoldersOnly) {
  service_->make_folder("a/b/c");
  service_->make_folder("a/z");
  service_->make_folder("a/B");
  service_->put_file("a/file.txt", "x");
  connect("a/b");
  // Makes row 0 the folder c, whatever the listing returned, for the CopyTo below.
  tab_.entries = {Entry{"c", 0, true, {}}};
  dispatch(act::CopyTo{{0}});
  // The picker asks for the levels from the root down to the shown folder: "", "a" and "a/b". A
  // level can be present before its answer is, hence the has_value check besides the count.
  drain_until([&] {
    return tab_.picker && tab_.picker->children.size() == 3 &&
           std::all_of(tab_.picker->children.begin(), tab_.picker->children.end(),
                       [](const auto& kv) { return kv.second.has_value(); });
  });
  EXPECT_EQ(tab_.picker->children[""], (std::vector<std::string>{"a"}));
  // file.txt is left out, and B and b stay two separate folders.
  EXPECT_EQ(tab_.picker->children["a"], (std::vector<std::string>{"B", "b", "z"}));
  EXPECT_EQ(tab_.picker->children["a/b"], (std::vector<std::string>{"c"}));
}

}  // namespace
}  // namespace kavri::gui
