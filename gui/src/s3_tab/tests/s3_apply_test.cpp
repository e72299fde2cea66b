// Results applied to the page: each kind current and stale, a stale connection dropped with
// its store, transfers and bucket creation applied whatever the epoch; the dialog order.
#include <gtest/gtest.h>

#include <kavri/core/userdirs.hpp>
#include <kavri/objstore/store.hpp>
#include <kavri/test/scoped_env.hpp>
#include <kavri/test/temp_dir.hpp>

#include <fstream>

#include "i18n/i18n.hpp"
#include "page_work.hpp"
#include "s3_tab/s3_actions.hpp"
#include "s3_tab/s3_apply.hpp"
#include "s3_tab/s3_spawn.hpp"

namespace kavri::gui {
namespace {

struct Page {
  test::TempDir dir{"s3apply"};
  test::ScopedEnv root{"KAVRI_CONFIG_ROOT", (dir.path / "config").c_str()};
  runtime::Runtime rt{1, 1};
  std::optional<S3TabState> st;
  Page() {
    core::set_current_user("user-1");
    st.emplace(new_s3_tab(dir.path));
    st->profiles = {new_profile("A", "local-mount"), new_profile("B", "local-mount")};
    st->selected_id = st->profiles[0].id;
    st->connected_id = st->profiles[0].id;
    st->backend = backend();
    st->epoch = 5;
  }
  ~Page() { core::set_current_user(std::nullopt); }
  s3::StorageBackend backend() {
    s3::StorageBackend b;
    b.client = objstore::make_local({dir.path.string()}).value();
    return b;
  }
  const std::string& a() const { return st->profiles[0].id; }
  void apply(S3Event ev) { apply_event(*st, std::move(ev), rt.executor()); }
  s3test::PageWork work{rt};
};

TEST(S3Apply, AStaleConnectionChangesNothingAndIsClosed) {
  Page p;
  S3TabState& st = *p.st;
  st.connecting = true;
  st.connecting_id = p.a();
  st.connected_id.reset();
  st.backend.reset();
  s3::StorageBackend b = p.backend();
  std::weak_ptr<objstore::Store> store = *b.store();
  p.apply(s3ev::Connected{p.a(), std::move(b), 4});  // an older epoch
  EXPECT_TRUE(store.expired());
  EXPECT_TRUE(st.connecting);
  EXPECT_FALSE(st.backend);

  b = p.backend();
  store = *b.store();
  p.apply(s3ev::Connected{st.profiles[1].id, std::move(b), 5});  // not the selected one
  EXPECT_TRUE(store.expired());
  EXPECT_TRUE(st.connecting);

  p.apply(s3ev::Connected{p.a(), p.backend(), 5});
  EXPECT_FALSE(st.connecting || st.connecting_id);
  EXPECT_EQ(st.connected_id, p.a());
  EXPECT_TRUE(st.backend);
  EXPECT_TRUE(st.sidebar_collapsed);
  EXPECT_EQ(st.status_line, "Connected.");
  EXPECT_TRUE(st.listing_busy);  // the listing was started
}

TEST(S3Apply, AFailedConnectionNamesAMissingBucket) {
  Page p;
  S3TabState& st = *p.st;
  st.connecting = true;
  p.apply(s3ev::Connected{p.a(), fail("list: NoSuchBucket: The specified bucket does not exist"), 5});
  EXPECT_FALSE(st.connecting);
  EXPECT_EQ(st.missing_bucket, p.a());
  EXPECT_FALSE(st.connected_id || st.backend);
  ASSERT_TRUE(st.error_line);
}

TEST(S3Apply, ConnectionResultsApplyOnlyWhileCurrent) {
  // Each connection-bound result, stale (old epoch, other integration) and current.
  struct Case {
    const char* what;
    std::function<S3Event(const std::string& id, std::uint64_t epoch)> make;
    std::function<bool(const S3TabState&)> applied;
  };
  const Case cases[] = {
      {"Listed", [](auto id, auto ep) { return S3Event(s3ev::Listed{std::vector<ObjectEntry>{ObjectEntry{}}, id, "", ep}); },
       [](const S3TabState& s) { return s.listing.size() == 1 && !s.listing_busy; }},
      {"DestinationChecked", [](auto id, auto ep) { return S3Event(s3ev::DestinationChecked{id, {"/x", "x", false}, true, ep}); },
       [](const S3TabState& s) { return s.pending_upload.has_value() && !s.checking_destination; }},
      {"SpeedTested", [](auto id, auto ep) { return S3Event(s3ev::SpeedTested{s3::SpeedTestResult{16, 1, 2}, id, ep}); },
       [](const S3TabState& s) { return s.speedtest_result.has_value() && !s.speedtest_busy; }},
      {"OperationDone", [](auto id, auto ep) { return S3Event(s3ev::OperationDone{false, "Deleted x", id, ep}); },
       [](const S3TabState& s) { return s.status_line == "Deleted x" && !s.op_busy; }},
      {"Autotuned", [](auto id, auto ep) { return S3Event(s3ev::Autotuned{id, s3::AutotuneResult{{}, 4}, ep}); },
       [](const S3TabState& s) { return s.parallel == 4 && !s.autotune_busy; }},
  };
  for (const Case& c : cases) {
    for (int variant = 0; variant < 3; ++variant) {
      Page p;
      S3TabState& st = *p.st;
      st.listing_busy = st.checking_destination = st.speedtest_busy = st.op_busy = st.autotune_busy = true;
      const std::string id = variant == 1 ? st.profiles[1].id : p.a();
      const std::uint64_t epoch = variant == 0 ? 4 : 5;
      p.apply(c.make(id, epoch));
      EXPECT_EQ(c.applied(st), variant == 2) << c.what << " variant " << variant;
    }
  }
}

TEST(S3Apply, AListingOfAnotherFolderIsDropped) {
  Page p;
  S3TabState& st = *p.st;
  st.prefix = "b";
  st.listing_busy = true;
  p.apply(s3ev::Listed{std::vector<ObjectEntry>{ObjectEntry{}}, p.a(), "a", 5});
  EXPECT_TRUE(st.listing.empty());
  EXPECT_TRUE(st.listing_busy);
}

TEST(S3Apply, TransfersAndBucketsApplyAfterADisconnect) {
  Page p;
  S3TabState& st = *p.st;
  st.transfers.resize(2);
  st.transfers[0].job = 1;
  st.transfers[1].job = 2;
  reset_transfer_state(st);
  p.apply(s3ev::TransferDone{false, "Uploaded a", p.a(), 1});
  ASSERT_EQ(st.transfers.size(), 1u);
  EXPECT_EQ(st.transfers[0].job, 2u);
  EXPECT_EQ(st.status_line, "Uploaded a");
  EXPECT_FALSE(st.listing_busy);  // not connected: no refresh
  p.apply(s3ev::TransferDone{true, "upload: broken pipe", p.a(), 2});
  EXPECT_TRUE(st.transfers.empty());
  // A failure stays as a row of its own, said as its own text when it has no kind.
  ASSERT_EQ(st.ended.size(), 1u);
  EXPECT_EQ(st.ended[0].job, 2u);
  EXPECT_EQ(st.ended[0].failure.shown, "upload: broken pipe");

  st.bucket_busy = true;
  st.missing_bucket = p.a();
  p.apply(s3ev::BucketCreated{false, p.a()});
  EXPECT_FALSE(st.bucket_busy || st.missing_bucket || st.error_line);
  EXPECT_EQ(st.status_line, "Bucket created.");
  EXPECT_TRUE(st.connecting);  // the selected integration reconnects
}

// A failed transfer keeps its row, in words with the raw text for the tooltip, and can be
// asked again once the page is connected to its integration; a cancelled one the same; Dismiss
// drops the row.
TEST(S3Apply, AFailedOrCancelledTransferKeepsItsRowWithRetryAndDismiss) {
  Page p;
  S3TabState& st = *p.st;
  resolve_ui_language("de");
  std::ofstream(p.dir.path / "a.bin") << "abc";
  spawn_upload(st, p.rt.executor(), UploadRequest{(p.dir.path / "a.bin").string(), "a.bin", false}, "in");
  ASSERT_EQ(st.transfers.size(), 1u);
  const std::uint64_t job = st.transfers[0].job;
  st.transfers[0].task.abort();
  p.apply(s3ev::TransferDone{true, "put in/a.bin: connect: Failed to connect to 127.0.0.1 port 4569", p.a(), job,
                             ErrorKind::kUnreachable});
  ASSERT_EQ(st.ended.size(), 1u);
  EXPECT_EQ(st.ended[0].failure.shown, "Der Server ist nicht erreichbar. Prüfen Sie den Endpunkt und das Netzwerk.");
  EXPECT_EQ(st.ended[0].failure.detail, "put in/a.bin: connect: Failed to connect to 127.0.0.1 port 4569");
  EXPECT_TRUE(can_retry(st, st.ended[0]));

  // Retry asks the same upload again, into the folder it went to (not the one shown now).
  st.prefix = "elsewhere";
  apply_action(st, s3act::RetryTransfer{job}, p.rt.executor(), p.work.work, {});
  EXPECT_TRUE(st.ended.empty());
  ASSERT_EQ(st.transfers.size(), 1u);
  EXPECT_EQ(st.transfers[0].folder, "in");
  EXPECT_EQ(std::get<UploadRequest>(st.transfers[0].request).name, "a.bin");

  // Cancelled: the row stays as cancelled; without a connection it cannot be retried.
  const std::uint64_t second = st.transfers[0].job;
  apply_action(st, s3act::CancelTransfer{second}, p.rt.executor(), p.work.work, {});
  ASSERT_EQ(st.ended.size(), 1u);
  EXPECT_TRUE(st.ended[0].cancelled);
  st.connected_id.reset();
  EXPECT_FALSE(can_retry(st, st.ended[0]));
  apply_action(st, s3act::RetryTransfer{second}, p.rt.executor(), p.work.work, {});
  EXPECT_EQ(st.ended.size(), 1u);
  apply_action(st, s3act::DismissTransfer{second}, p.rt.executor(), p.work.work, {});
  EXPECT_TRUE(st.ended.empty());
  resolve_ui_language("en");
}

TEST(S3Apply, AutotuneClampsButReportsTheChosenValue) {
  Page p;
  S3TabState& st = *p.st;
  p.apply(s3ev::Autotuned{p.a(), s3::AutotuneResult{{}, 0}, 5});
  EXPECT_EQ(st.parallel, 1u);
  ASSERT_TRUE(st.status_line);
  EXPECT_TRUE(st.status_line->starts_with("Autotune → parallel 0 (")) << *st.status_line;
  p.apply(s3ev::Autotuned{p.a(), s3::AutotuneResult{{{1, 1000.0}, {2, 2000.0}}, 64}, 5});
  EXPECT_EQ(st.parallel, 32u);
  EXPECT_TRUE(st.status_line->starts_with("Autotune → parallel 64 (1:")) << *st.status_line;
  EXPECT_NE(st.status_line->find("  2:"), std::string::npos) << *st.status_line;
}

TEST(S3Apply, EditorResultsNeedTheSameEditor) {
  Page p;
  S3TabState& st = *p.st;
  p.apply(s3ev::Probed{{}, 0});  // no editor open
  st.editor = IntegrationForm{};
  st.editor->probe_busy = true;
  st.editor_epoch = 3;
  p.apply(s3ev::Probed{fail("nope"), 2});
  EXPECT_TRUE(st.editor->probe_busy);
  p.apply(s3ev::Probed{fail("nope"), 3});
  EXPECT_FALSE(st.editor->probe_busy);
  EXPECT_EQ(st.editor->probe_status, 0);
  EXPECT_EQ(st.editor->message, "nope");
  st.editor->signin_busy = true;
  // The consent address of a sign-in without a browser: kept only by the busy editor that
  // started it, dropped with the sign-in's result.
  p.apply(s3ev::DriveConsentAddress{"https://consent.example/a", 2});
  EXPECT_FALSE(st.editor->consent_url);
  p.apply(s3ev::DriveConsentAddress{"https://consent.example/b", 3});
  EXPECT_EQ(st.editor->consent_url, "https://consent.example/b");
  p.apply(s3ev::DriveSignedIn{s3::gdrive::DriveSignIn{"token", "me@example.com"}, 3});
  EXPECT_FALSE(st.editor->consent_url);
  p.apply(s3ev::DriveConsentAddress{"https://consent.example/late", 3});
  EXPECT_FALSE(st.editor->consent_url);
  EXPECT_FALSE(st.editor->signin_busy);
  EXPECT_EQ(st.editor->secret, "token");
  EXPECT_TRUE(st.editor->secret_edited && st.editor->dirty);
  EXPECT_EQ(st.editor->access_key, "me@example.com");
}

// The integrations file's answers: a read applies only while it is the read under way (one
// that found another account leaves the list loading, to be read again), and a list replaces
// the page's only when no later step's list was shown (answers may come back out of order).
TEST(S3Apply, FileAnswersApplyInTheOrderTheStepsWereAskedFor) {
  Page p;
  S3TabState& st = *p.st;
  st.profiles.clear();
  st.selected_id.reset();
  st.connected_id.reset();
  st.profiles_loading = true;
  const Profile a = new_profile("A", "local-mount"), b = new_profile("B", "local-mount"),
                c = new_profile("C", "local-mount");
  auto names = [&] {
    std::string out;
    for (const auto& x : st.profiles) out += x.name;
    return out;
  };
  st.read_step = st.file_steps = 1;
  p.apply(s3ev::ProfilesRead{std::vector<Profile>{c}, 1, true});
  EXPECT_TRUE(st.profiles_loading) << "another account's read";
  EXPECT_EQ(st.read_step, 0u) << "the next frame reads again";
  EXPECT_EQ(names(), "");
  st.read_step = st.file_steps = 2;
  p.apply(s3ev::ProfilesRead{std::vector<Profile>{c}, 1, false});  // the first read, late
  EXPECT_TRUE(st.profiles_loading);
  p.apply(s3ev::ProfilesRead{std::vector<Profile>{a, b}, 2, false});
  EXPECT_FALSE(st.profiles_loading);
  EXPECT_EQ(names(), "AB");
  EXPECT_EQ(st.selected_id, a.id);
  // Step 3 saves C, step 4 removes A; the removal answers first.
  st.editor = IntegrationForm{};
  st.editor->save_busy = true;
  st.editor_epoch = 7;
  p.apply(s3ev::IntegrationRemoved{a, std::vector<Profile>{b, c}, 4});
  EXPECT_EQ(names(), "BC");
  EXPECT_EQ(st.selected_id, b.id);
  EXPECT_EQ(st.status_line, "Removed “A”.");
  p.apply(s3ev::IntegrationSaved{c, 7, std::vector<Profile>{a, b, c}, 3});
  EXPECT_EQ(names(), "BC") << "an older step's list";
  EXPECT_FALSE(st.editor);
  EXPECT_EQ(st.selected_id, c.id);
  EXPECT_EQ(st.status_line, "Integration saved.");
  // A failed removal says why and changes nothing.
  st.status_line.reset();
  p.apply(s3ev::IntegrationRemoved{b, fail("write /x: disk full"), 5});
  EXPECT_EQ(names(), "BC");
  EXPECT_EQ(st.error_line, "write /x: disk full");
  EXPECT_FALSE(st.status_line);
  // A read that fails: the error shown, the list empty.
  st.read_step = st.file_steps = 6;
  st.profiles_loading = true;
  p.apply(s3ev::ProfilesRead{fail("parse /x: bad"), 6, false});
  EXPECT_FALSE(st.profiles_loading);
  EXPECT_EQ(st.load_error, "parse /x: bad");
  EXPECT_EQ(names(), "");
}

TEST(S3Apply, DialogOrderAndEscape) {
  Page p;
  S3TabState& st = *p.st;
  EXPECT_FALSE(pending_dialog(st));
  st.pending_download = DownloadRequest{};
  EXPECT_EQ(pending_dialog(st), S3Dialog::LocalConflict);
  st.pending_upload = UploadRequest{};
  EXPECT_EQ(pending_dialog(st), S3Dialog::RemoteConflict);
  st.confirm_discard = true;
  EXPECT_EQ(pending_dialog(st), S3Dialog::UnsavedChanges);
  st.confirm_delete = 0;  // no such entry: not shown
  EXPECT_EQ(pending_dialog(st), S3Dialog::UnsavedChanges);
  st.listing = {ObjectEntry{}};
  EXPECT_EQ(pending_dialog(st), S3Dialog::Delete);
  st.confirm_remove = p.a();
  EXPECT_EQ(pending_dialog(st), S3Dialog::RemoveIntegration);
  EXPECT_TRUE(std::holds_alternative<s3act::CancelRemoveIntegration>(escape_action(S3Dialog::RemoveIntegration)));
  EXPECT_TRUE(std::holds_alternative<s3act::CancelDelete>(escape_action(S3Dialog::Delete)));
  EXPECT_TRUE(std::holds_alternative<s3act::KeepEditing>(escape_action(S3Dialog::UnsavedChanges)));
  EXPECT_TRUE(std::holds_alternative<s3act::CancelRemoteConflict>(escape_action(S3Dialog::RemoteConflict)));
  EXPECT_TRUE(std::holds_alternative<s3act::CancelLocalConflict>(escape_action(S3Dialog::LocalConflict)));
}

}  // namespace
}  // namespace kavri::gui
