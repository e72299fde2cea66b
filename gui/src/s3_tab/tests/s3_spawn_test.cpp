// The spawners: without an open connection, a valid index or a name they do nothing; with
// them they set the page's flags and lines, raise the epoch where asked and start one task.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <kavri/core/profile_files.hpp>
#include <kavri/core/profile_key.hpp>
#include <kavri/core/secrets.hpp>
#include <kavri/core/userdirs.hpp>
#include <kavri/test/scoped_env.hpp>
#include <kavri/test/temp_dir.hpp>

#include "page_work.hpp"
#include "s3_tab/s3_spawn.hpp"

namespace kavri::gui {
namespace {

namespace fs = std::filesystem;

// A signed-in user with an unlocked profile and one local-folder integration whose (empty)
// secret is sealed, so nothing here reaches a keychain.
struct Page {
  // root reads dir's path while it is being built, so dir has to come first. Members go in reverse
  // order, so st, work and rt are gone before root and dir.
  test::TempDir dir{"s3spawn"};
  test::ScopedEnv root{"KAVRI_CONFIG_ROOT", (dir.path / "config").c_str()};
  runtime::Runtime rt{2, 2};
  s3test::PageWork work{rt};
  // Empty until the constructor has signed in the user and saved the integration, since the list
  // is then read for that user.
  std::optional<S3TabState> st;
  fs::path store_dir;

  Page() {
    core::set_current_user("user-1");
    std::array<std::uint8_t, 32> key{};
    key.fill(1);
    core::unlock_profile("user-1", key, 1);
    EXPECT_TRUE(core::write_seal_marker(1, std::nullopt));
    store_dir = dir.path / "store";
    fs::create_directories(store_dir);
    Profile p = new_profile("Local", "local-mount");
    // For a local-mount integration the bucket field holds the folder's path, so the tests can
    // look at the files under store_dir directly.
    p.bucket = store_dir.string();
    EXPECT_TRUE(save_profiles({p}));
    EXPECT_TRUE(store_profile_secret(p.id, ""));
    st.emplace(new_s3_tab(dir.path / "Downloads"));
    // A new state has not read its integrations yet. Without this read the list would be empty and
    // index 0 would name nothing.
    EXPECT_TRUE(work.read(*st));
  }
  ~Page() {
    // The key and the user live outside this object, so they are taken back here, or the next test
    // would start signed in.
    core::clear_profile_key();
    core::set_current_user(std::nullopt);
  }
  // The next event, waiting for it with a hang guard.
  S3Event next() {
    // 30000 tries with a sleep of at least 1 ms each give the 30 s. Running out throws, so a lost
    // event fails the test instead of hanging it.
    for (int i = 0; i < 30000; ++i) {
      if (auto ev = st->rx.try_recv()) return std::move(*ev);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw std::runtime_error("no event within 30 s");
  }
  // Opens integration 0 and then does the receiver's part by hand, because spawn_connect leaves
  // the backend to the Connected event. A failed ASSERT returns from this function alone, so
  // callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void connect() {
    spawn_connect(*st, rt.executor(), 0);
    S3Event ev = next();
    auto* c = std::get_if<s3ev::Connected>(&ev);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->backend) << c->backend.error().message;
    ASSERT_EQ(c->epoch, st->epoch);
    // active_backend gives nothing while either connecting field is set, or while connected_id
    // differs from the selected_id that spawn_connect set.
    st->connecting = false;
    st->connecting_id.reset();
    st->connected_id = c->id;
    // c points into the local event, so the backend is moved out before the event goes away.
    st->backend = std::move(*c->backend);
  }
};

TEST(S3Spawn, NothingHappensWithoutAConnection) {
  Page p;
  S3TabState& st = *p.st;
  // With one integration, index 0 is valid and the index 1 passed to spawn_connect below is just
  // past the end.
  ASSERT_EQ(st.profiles.size(), 1u);
  const auto ex = p.rt.executor();
  spawn_browse(st, ex);
  spawn_mkdir(st, ex, "new");
  spawn_delete(st, ex, 0);
  spawn_rename(st, ex, 0, "x");
  spawn_check_destination(st, ex, "/tmp/a", false);
  spawn_upload(st, ex, UploadRequest{"/tmp/a", "a", false});
  spawn_download(st, ex, DownloadRequest{});
  spawn_connect(st, ex, 1);  // no such integration
  EXPECT_FALSE(st.busy());
  EXPECT_TRUE(st.transfers.empty());
  EXPECT_EQ(st.epoch, 0u);
  // A refused upload or download uses up no job number, so the first real transfer still gets job
  // 0.
  EXPECT_EQ(st.next_job, 0u);
  EXPECT_FALSE(st.error_line || st.status_line);
  EXPECT_FALSE(st.rx.try_recv());
}

TEST(S3Spawn, ConnectRaisesTheEpochAndClearsTheOldConnection) {
  Page p;
  S3TabState& st = *p.st;
  // Stale values go into the fields first, so that the checks after the call show them being
  // cleared and not merely found empty.
  st.error_line = "old";
  st.status_line = "old";
  st.prefix = "a";
  st.missing_bucket = "m";
  st.listing_busy = true;
  spawn_connect(st, p.rt.executor(), 0);
  // The epoch starts at 0, so the first connect makes it 1. The event must carry the same 1, which
  // is how an answer is matched to the connection that asked for it.
  EXPECT_EQ(st.epoch, 1u);
  EXPECT_TRUE(st.connecting);
  EXPECT_EQ(st.connecting_id, st.profiles[0].id);
  EXPECT_EQ(st.selected_id, st.profiles[0].id);
  EXPECT_FALSE(st.error_line || st.status_line || st.missing_bucket || st.listing_busy);
  EXPECT_TRUE(st.prefix.empty());
  // While it runs, nothing counts as open.
  EXPECT_FALSE(active_backend(st));
  S3Event ev = p.next();
  auto* c = std::get_if<s3ev::Connected>(&ev);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->epoch, 1u);
  EXPECT_TRUE(c->backend) << c->backend.error().message;
}

TEST(S3Spawn, OperationsCheckTheirArgumentsAndCarryTheEpoch) {
  Page p;
  ASSERT_NO_FATAL_FAILURE(p.connect());
  S3TabState& st = *p.st;
  const auto ex = p.rt.executor();
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the listing starts.
  std::ofstream(p.store_dir / "report.pdf") << "pdf";
  fs::create_directories(p.store_dir / "docs");
  std::ofstream(p.store_dir / "docs" / "a") << "a";

  spawn_browse(st, ex);
  EXPECT_TRUE(st.listing_busy);
  S3Event ev = p.next();
  auto* listed = std::get_if<s3ev::Listed>(&ev);
  ASSERT_TRUE(listed && listed->entries);
  EXPECT_EQ(listed->epoch, st.epoch);
  // Rename and delete take a row index into st.listing, so the answer has to be stored before they
  // are called. Folders sort first: docs is row 0, report.pdf row 1, and 2 is past the end.
  st.listing = *listed->entries;
  st.listing_busy = false;
  ASSERT_EQ(st.listing.size(), 2u);  // docs, report.pdf

  spawn_mkdir(st, ex, "   ");
  spawn_rename(st, ex, 0, "renamed");  // a folder
  spawn_rename(st, ex, 1, "  ");
  spawn_rename(st, ex, 2, "x");  // no such entry
  spawn_delete(st, ex, 2);
  // One check covers the five calls above: a started operation would have set op_busy, and nothing
  // in between clears it.
  EXPECT_FALSE(st.op_busy);

  // The blanks around the name are trimmed, so "  final.pdf " becomes final.pdf both on disk and
  // in the answer's text.
  spawn_rename(st, ex, 1, "  final.pdf ");
  EXPECT_TRUE(st.op_busy);
  ev = p.next();
  auto* done = std::get_if<s3ev::OperationDone>(&ev);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->failed) << done->text;
  EXPECT_EQ(done->text, "Renamed to final.pdf");
  EXPECT_TRUE(fs::exists(p.store_dir / "final.pdf"));
  EXPECT_FALSE(fs::exists(p.store_dir / "report.pdf"));

  // The task just posts its answer. The flag stays set until the receiver of the event clears it,
  // which the test does here.
  st.op_busy = false;
  spawn_mkdir(st, ex, " fresh ");
  ev = p.next();
  done = std::get_if<s3ev::OperationDone>(&ev);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->text, "Created folder fresh");
  EXPECT_TRUE(fs::exists(p.store_dir / "fresh" / ".keep"));

  // The name checked is the last part of the local path, docs. That local folder was never made,
  // so the answer comes from the store, where docs exists.
  spawn_check_destination(st, ex, (p.dir.path / "docs").string(), true);
  EXPECT_TRUE(st.checking_destination);
  EXPECT_EQ(st.status_line, "Checking the destination…");
  ev = p.next();
  auto* checked = std::get_if<s3ev::DestinationChecked>(&ev);
  ASSERT_TRUE(checked && checked->taken);
  EXPECT_EQ(checked->request.name, "docs");
  EXPECT_TRUE(*checked->taken);
}

TEST(S3Spawn, TransfersGetConsecutiveJobsAndLaneSetsOfTheirOwn) {
  Page p;
  ASSERT_NO_FATAL_FAILURE(p.connect());
  S3TabState& st = *p.st;
  // Zero parallel parts must not stall a transfer: both uploads below still have to finish.
  st.parallel = 0;
  const fs::path local = p.dir.path / "up.txt";
  std::ofstream(local) << "upload me";
  spawn_upload(st, p.rt.executor(), UploadRequest{local.string(), "one.txt", false});
  spawn_upload(st, p.rt.executor(), UploadRequest{local.string(), "two.txt", false});
  ASSERT_EQ(st.transfers.size(), 2u);
  EXPECT_EQ(st.transfers[0].job, 0u);
  EXPECT_EQ(st.transfers[1].job, 1u);
  EXPECT_EQ(st.next_job, 2u);
  EXPECT_EQ(st.transfers[0].label, "Uploading one.txt");
  EXPECT_EQ(st.transfers[0].integration, "Local");
  EXPECT_TRUE(st.transfers[0].upload);
  // The pointers are compared, not the counts. Sharing one set would mix the lanes of two
  // transfers, or of a transfer and the connection.
  EXPECT_NE(st.transfers[0].lanes, st.transfers[1].lanes);
  EXPECT_NE(st.transfers[0].lanes, st.backend->lane_stats);
  // The two uploads run at the same time and may finish in either order, so the job numbers are
  // gathered in a set.
  std::set<std::uint64_t> jobs;
  for (int i = 0; i < 2; ++i) {
    S3Event ev = p.next();
    auto* done = std::get_if<s3ev::TransferDone>(&ev);
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->failed) << done->text;
    jobs.insert(done->job);
  }
  EXPECT_EQ(jobs, (std::set<std::uint64_t>{0, 1}));
  EXPECT_EQ(test::slurp(p.store_dir / "one.txt"), "upload me");
  EXPECT_EQ(test::slurp(p.store_dir / "two.txt"), "upload me");
}

TEST(S3Spawn, RenamedKeyStaysInItsFolder) {
  // The part after the last slash is replaced and the rest of the key is kept; a key without a
  // slash is replaced whole.
  EXPECT_EQ(renamed_key("docs/2024/report.pdf", "final.pdf"), "docs/2024/final.pdf");
  EXPECT_EQ(renamed_key("report.pdf", "final.pdf"), "final.pdf");
}

}  // namespace
}  // namespace kavri::gui
