// Paste jobs against the cloud service double: the calls sent, the copy names for a copy into
// the item's own folder, conflicts and their answers, failures, the stop between items, and
// what the page shows and keeps on its clipboard afterwards.
#include <gtest/gtest.h>

#include <thread>

#include <kavri/test/cloud_service.hpp>

#include "cloud_tab/paste_rules.hpp"
#include "cloud_tab/paste_task.hpp"
#include "i18n/i18n.hpp"

namespace kavri::gui {
namespace {

using test::CloudReply;
using test::CloudRule;
using test::CloudService;
using nlohmann::json;

// Runs real paste tasks over HTTP against a local service double and checks both ends: the calls
// that arrived and the page state afterwards. A test puts files on the double or scripts its
// replies, then spawns the task, which reports through the tab's result channel. The test thread
// polls that channel for the PasteDone and hands its outcome to apply, which updates notice,
// error, clipboard and a pending conflict. Until apply is called the tab does not show the result,
// so a test can look at the outcome first. A job taken back from a conflict can be changed and run
// again.
constexpr std::string_view kUrl = "wss://signal.test/ws";

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is returned.
std::string last_segment(const std::string& path) { return path.substr(path.rfind('/') + 1); }
CloudItem file(std::string path) { return {path, last_segment(path), false}; }
CloudItem folder(std::string path) { return {path, last_segment(path), true}; }

// The clear flag marks a job from a Cut paste, whose end also settles the clipboard. The total is
// read before the items are moved into the job.
PasteJob make_job(std::vector<CloudItem> items, std::string dest, bool is_move, bool clear = false) {
  PasteJob job;
  job.total = items.size();
  job.items = std::move(items);
  job.dest = std::move(dest);
  job.is_move = is_move;
  job.clear_clipboard = clear;
  return job;
}

// Each test gets its own double, tab and runtime. The tasks run on the runtime's threads while the
// test thread alone reads the result channel.
class PasteService : public ::testing::Test {
 protected:
  void SetUp() override {
    // Where the double cannot run, the test is skipped with the reason given and not failed.
    if (auto why = CloudService::missing()) GTEST_SKIP() << *why;
    auto s = CloudService::start();
    ASSERT_TRUE(s) << s.error().message;
    service_ = std::move(*s);
    // The expected notices are English, so the language is fixed here.
    resolve_ui_language("en");
    tab_.make_client = [this](std::string_view) {
      CloudClient c;
      c.base_url = service_->base_url();
      // The double's own root certificate is handed to the client so that it accepts the
      // connection.
      c.http = cloud::build_cloud_http_client(cloud::HttpMode::kHttp1, service_->root_pem());
      c.token_source = [this]() -> runtime::Task<Result<std::string>> { co_return service_->token(); };
      return c;
    };
  }

  // Runs the job as the page would and returns its PasteDone (30 s hang guard).
  cmsg::PasteDone run(PasteJob job, std::shared_ptr<std::atomic<bool>> stop = nullptr) {
    // A job without a stop flag of its own gets one that stays false.
    if (!stop) stop = std::make_shared<std::atomic<bool>>(false);
    // Nothing waits on the task itself: its end is seen through the message it posts. 41 is the
    // transfer id expected back in the PasteDone.
    runtime::spawn(rt_.executor(), paste_task(tab_.results_tx, cloud_tab_client(tab_, kUrl), std::move(job),
                                              progress_, stop, 41));
    return next_paste_done();
  }
  cmsg::PasteDone next_paste_done() {
    for (int i = 0; i < 30000; ++i) {
      // Messages of other kinds are taken and dropped here, so a test cannot look for them after
      // this call.
      if (auto m = tab_.results_rx.try_recv()) {
        if (auto* done = std::get_if<cmsg::PasteDone>(&*m)) return std::move(*done);
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // ADD_FAILURE marks the test as failed but does not leave it, so an empty result is returned
    // and the caller's checks still run.
    ADD_FAILURE() << "no paste result within 30 s";
    return {};
  }
  void apply(PasteOutcome o) { apply_paste_result(tab_, std::move(o), rt_.executor(), kUrl); }

  // The move and copy calls seen so far, as (op, to, overwrite).
  std::vector<std::tuple<std::string, std::string, bool>> calls() {
    std::vector<std::tuple<std::string, std::string, bool>> out;
    // The double keeps its requests until they are cleared, so a second run in one test adds to
    // the first unless clear_requests comes between.
    for (const auto& r : service_->requests()) {
      if (r.path != "/storage/move" && r.path != "/storage/copy") continue;
      auto b = json::parse(r.body);
      // "/storage/" is 9 characters long, so the cut leaves "move" or "copy". An absent overwrite
      // field reads as false.
      out.emplace_back(r.path.substr(9), b.value("to", ""), b.value("overwrite", false));
    }
    return out;
  }
  using Call = std::tuple<std::string, std::string, bool>;

  std::unique_ptr<CloudService> service_;
  CloudTab tab_ = cloud_tab_new("/tmp/Downloads");
  // Shared with the task, which updates it from a runtime thread while the test may read it.
  std::shared_ptr<CloudProgress> progress_ = std::make_shared<CloudProgress>();
  // Last, so it goes first: no task of a test outlives the double it talks to.
  runtime::Runtime rt_{2, 2};
};

TEST_F(PasteService, CutPasteMovesAndEmptiesClipboard) {
  service_->put_file("a/x.txt", "x");
  service_->make_folder("b");
  tab_.clipboard = {file("a/x.txt")};
  tab_.clipboard_cut = true;
  // The job gets a copy of the clipboard; the tab's own list stays filled until the outcome is
  // applied.
  auto done = run(make_job(tab_.clipboard, "b", true, true));
  EXPECT_EQ(done.transfer_id, 41u);
  EXPECT_FALSE(done.outcome.conflict || done.outcome.stopped || done.outcome.error);
  EXPECT_EQ(calls(), (std::vector<Call>{{"move", "b/x.txt", false}}));
  EXPECT_TRUE(service_->stat("b/x.txt"));
  EXPECT_FALSE(service_->stat("a/x.txt"));
  // One item done out of one.
  EXPECT_EQ(progress_->get(), (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
  apply(std::move(done.outcome));
  EXPECT_EQ(tab_.notice, "Moved 1 item(s)");
  EXPECT_TRUE(tab_.clipboard.empty());
  EXPECT_FALSE(tab_.clipboard_cut);
  EXPECT_TRUE(tab_.listing_busy);  // the folder is listed again
}

TEST_F(PasteService, SkipsSendNothing) {
  service_->put_file("a/x.txt", "x");
  service_->make_folder("a/f/g");
  // A move into the item's own folder, and a folder into its own sub-folder.
  for (auto [items, dest] : {std::pair{std::vector{file("a/x.txt")}, std::string("a")},
                             std::pair{std::vector{folder("a/f")}, std::string("a/f/g")}}) {
    tab_.clipboard = items;
    tab_.clipboard_cut = true;
    auto done = run(make_job(items, dest, true, true));
    // A skipped item counts as done but not as succeeded, which is what leads to the "Nothing to
    // paste" notice.
    EXPECT_EQ(done.outcome.job.done, 1u);
    EXPECT_EQ(done.outcome.job.succeeded, 0u);
    apply(std::move(done.outcome));
    EXPECT_EQ(tab_.notice, "Nothing to paste here.");
    // The cut clipboard is emptied even though nothing was moved.
    EXPECT_TRUE(tab_.clipboard.empty());
  }
  // The requests were not cleared between the two rounds, so this covers both.
  EXPECT_TRUE(calls().empty());
}

TEST_F(PasteService, OwnFolderCopyTriesCopyNames) {
  service_->put_file("a/x.txt", "x");
  // The first copy name is taken, so the double refuses it and the task has to go on to the
  // second.
  service_->put_file("a/x (copy).txt", "old");
  tab_.clipboard = {file("a/x.txt")};
  auto done = run(make_job(tab_.clipboard, "a", false));
  EXPECT_FALSE(done.outcome.error);
  EXPECT_EQ(calls(), (std::vector<Call>{{"copy", "a/x (copy).txt", false}, {"copy", "a/x (copy 2).txt", false}}));
  ASSERT_TRUE(service_->stat("a/x (copy 2).txt"));
  // The content shows that the copy came from the original and not from the older copy.
  EXPECT_EQ(service_->stat("a/x (copy 2).txt")->bytes, "x");
  apply(std::move(done.outcome));
  EXPECT_EQ(tab_.notice, "Copied 1 item(s)");
  EXPECT_EQ(tab_.clipboard.size(), 1u);  // a copy leaves the clipboard as it is
}

TEST_F(PasteService, HundredNamesThenAsk) {
  service_->put_file("a/x.txt", "x");
  // The rule answers exactly as many calls as there are copy names. It is then used up, and the
  // later Replace gets the double's normal answer.
  service_->script(CloudRule{.method = "POST", .path = "/copy", .times = kMaxCopyNames,
                             .reply = CloudReply::json(409, {{"error", "exists"}})});
  auto done = run(make_job({file("a/x.txt")}, "a", false));
  ASSERT_TRUE(done.outcome.conflict);
  const auto seen = calls();
  ASSERT_EQ(seen.size(), kMaxCopyNames);
  EXPECT_EQ(std::get<1>(seen.front()), "a/x (copy).txt");
  EXPECT_EQ(std::get<1>(seen.back()), "a/x (copy 100).txt");
  EXPECT_EQ(done.outcome.job.conflict_target, "a/x (copy 100).txt");
  // The refused item stays at the front of the job, ready for the answer.
  EXPECT_EQ(done.outcome.job.items.size(), 1u);

  // Replace sends that name once more with overwrite set.
  PasteJob job = std::move(done.outcome.job);
  paste_conflict_replace(job);
  // Without this the hundred refused calls would still be in the list compared below.
  service_->clear_requests();
  auto again = run(std::move(job));
  EXPECT_FALSE(again.outcome.error || again.outcome.conflict);
  // The resumed job starts from the stored target and does not count up from the first copy name
  // again.
  EXPECT_EQ(calls(), (std::vector<Call>{{"copy", "a/x (copy 100).txt", true}}));
}

TEST_F(PasteService, ConflictSkipAndCancel) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "skip");
    // Both rounds use the same double, so the second gets folders of its own, clear of what the
    // first left behind.
    const std::string a = cancel ? "c" : "a", b = cancel ? "d" : "b";
    service_->clear_requests();
    service_->put_file(a + "/1.txt", "1");
    service_->put_file(a + "/2.txt", "2");
    service_->put_file(a + "/3.txt", "3");
    // Only the second of the three items meets a taken name.
    service_->put_file(b + "/2.txt", "held");
    tab_.clipboard = {file(a + "/1.txt"), file(a + "/2.txt"), file(a + "/3.txt")};
    tab_.clipboard_cut = true;
    auto done = run(make_job(tab_.clipboard, b, true, true));
    ASSERT_TRUE(done.outcome.conflict);
    apply(std::move(done.outcome));
    ASSERT_TRUE(tab_.paste_conflict);
    // The question is stored, but not yet marked as shown.
    EXPECT_FALSE(tab_.paste_conflict_shown);
    PasteJob job = std::move(*tab_.paste_conflict);
    tab_.paste_conflict.reset();
    // Only the first item is done; the one in question is not counted until it is answered.
    EXPECT_EQ(job.done, 1u);
    EXPECT_EQ(job.conflict_target, b + "/2.txt");
    // Of three items one is moved and one is in question, which leaves one.
    EXPECT_EQ(paste_conflict_remaining(job), 1u);
    ASSERT_EQ(job.moved.size(), 1u);
    EXPECT_EQ(job.moved[0].path, a + "/1.txt");

    if (cancel) {
      // Cancel needs no further task: the job goes straight into an outcome marked as stopped.
      PasteOutcome stopped;
      stopped.job = std::move(job);
      stopped.stopped = true;
      apply(std::move(stopped));
      EXPECT_EQ(tab_.notice, "Stopped after 1 of 3 item(s)");
      // The third item was not reached and is still in its source folder.
      EXPECT_TRUE(service_->stat(a + "/3.txt"));
    } else {
      paste_conflict_skip(job);
      auto rest = run(std::move(job));
      EXPECT_FALSE(rest.outcome.error || rest.outcome.conflict);
      apply(std::move(rest.outcome));
      // The count covers both runs, since the job carries it along: items 1 and 3 moved, item 2
      // skipped.
      EXPECT_EQ(tab_.notice, "Moved 2 item(s)");
      EXPECT_EQ(calls().back(), (Call{"move", b + "/3.txt", false}));
    }
    // A Cut paste ends with the clipboard empty, the unmoved item included.
    EXPECT_TRUE(tab_.clipboard.empty());
    // Neither answer touched the file that held the name.
    EXPECT_EQ(service_->stat(b + "/2.txt")->bytes, "held");
  }
}

TEST_F(PasteService, ReplaceOverwritesAndSecondConflictFails) {
  service_->put_file("a/x.txt", "new");
  service_->put_file("b/x.txt", "old");
  auto done = run(make_job({file("a/x.txt")}, "b", false));
  ASSERT_TRUE(done.outcome.conflict);
  PasteJob job = std::move(done.outcome.job);
  paste_conflict_replace(job);
  // Passed as a copy, so the job with its overwrite flag can be run once more below.
  auto replaced = run(job);
  EXPECT_FALSE(replaced.outcome.error);
  EXPECT_EQ(service_->stat("b/x.txt")->bytes, "new");
  EXPECT_EQ(calls().back(), (Call{"copy", "b/x.txt", true}));

  service_->script(CloudRule{.method = "POST", .path = "/copy", .reply = CloudReply::json(409, {{"error", "exists"}})});
  auto failed = run(job);
  ASSERT_TRUE(failed.outcome.error);
  // This 409 answers a call that already had overwrite set, so it ends as an error and not as a
  // second question.
  EXPECT_FALSE(failed.outcome.conflict);
  apply(std::move(failed.outcome));
  ASSERT_TRUE(tab_.error);
  // The failed item is not counted as done.
  EXPECT_TRUE(tab_.error->ends_with(" — 0 of 1 item(s) done")) << *tab_.error;
}

TEST_F(PasteService, FailureKeepsUnmovedOnClipboard) {
  // The first two moves succeed, the third gets a 500.
  service_->script(CloudRule{.method = "POST", .path = "/move", .times = 2,
                             .reply = CloudReply::json(200, {{"count", 1}, {"bytes", 1}})});
  // The two replies of the rule before are used first, then this one applies. The files need not
  // exist on the double, as the scripted replies answer the calls.
  service_->script(CloudRule{.method = "POST", .path = "/move", .reply = CloudReply::json(500, {{"error", "disk on fire"}})});
  for (int i = 1; i <= 5; ++i) tab_.clipboard.push_back(file("a/" + std::to_string(i)));
  tab_.clipboard_cut = true;
  auto done = run(make_job(tab_.clipboard, "b", true, true));
  ASSERT_TRUE(done.outcome.error);
  EXPECT_EQ(calls().size(), 3u);  // the rest is not tried
  apply(std::move(done.outcome));
  ASSERT_TRUE(tab_.error);
  EXPECT_NE(tab_.error->find("disk on fire"), std::string::npos) << *tab_.error;
  EXPECT_TRUE(tab_.error->ends_with(" — 2 of 5 item(s) done")) << *tab_.error;
  // Two of five were moved, which leaves three, with the failed item in front. Unlike after a skip
  // or a cancel, a failure keeps the rest and the cut flag, so the user can paste them again.
  ASSERT_EQ(tab_.clipboard.size(), 3u);
  EXPECT_EQ(tab_.clipboard[0].path, "a/3");
  EXPECT_TRUE(tab_.clipboard_cut);
}

TEST_F(PasteService, StopEndsAfterTheCurrentItem) {
  for (int i = 1; i <= 10; ++i) service_->put_file("a/" + std::to_string(i), "x");
  service_->script(CloudRule{.method = "POST", .path = "/copy",
                             .reply = [] {
                               auto r = CloudReply::json(200, {{"count", 1}, {"bytes", 1}});
                               // The double holds this reply back until release is called with the
                               // same word.
                               r.hold = "first";
                               return r;
                             }()});
  std::vector<CloudItem> items;
  for (int i = 1; i <= 10; ++i) items.push_back(file("a/" + std::to_string(i)));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Spawned directly, because run would wait for a result that cannot come while the reply is
  // held.
  runtime::spawn(rt_.executor(),
                 paste_task(tab_.results_tx, cloud_tab_client(tab_, kUrl), make_job(items, "b", false), progress_, stop, 7));
  // The first copy is in flight (held by the double) when the row's Cancel sets the flag.
  for (int i = 0; i < 30000 && calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(calls().size(), 1u);
  // The flag must be set before the reply is released; otherwise the task could begin the second
  // copy without having seen it.
  stop->store(true);
  service_->release("first");
  auto done = next_paste_done();
  EXPECT_TRUE(done.outcome.stopped);
  // The copy in flight is finished and counted; the flag takes effect before the next item.
  EXPECT_EQ(done.outcome.job.done, 1u);
  EXPECT_EQ(calls().size(), 1u);
  apply(std::move(done.outcome));
  EXPECT_EQ(tab_.notice, "Stopped after 1 of 10 item(s)");
}

}  // namespace
}  // namespace kavri::gui
