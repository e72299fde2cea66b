// The page's uploads, downloads, paste jobs and cancels as actions on the page state: which
// questions open, which rows start with which labels and counters, what the clipboard holds.
// The tasks are spawned but never run (page_fixture.hpp).
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <fmt/format.h>

#include <kavri/test/temp_dir.hpp>

#include "cloud_tab/cloud_transfers.hpp"
#include "cloud_tab/paste_actions.hpp"
#include "cloud_tab/paste_task.hpp"
#include "cloud_tab/transfer_dialogs.hpp"
#include "i18n/i18n.hpp"
#include "page_fixture.hpp"

namespace kavri::gui {
namespace {

namespace fs = std::filesystem;
using testing::dir;
using testing::file;
using testing::PageFixture;

std::vector<std::string> labels(const CloudTab& tab) {
  std::vector<std::string> out;
  for (const auto& t : tab.transfers) out.push_back(t.label);
  return out;
}

TEST(CloudUploads, OnlyNamesTheFolderHoldsAreAsked) {
  resolve_ui_language("en");
  PageFixture f;
  f.tab.current_path = "docs";
  f.tab.entries = {file("b.txt", 2048), file("Report.pdf"), dir("photos")};
  queue_cloud_uploads(f.tab, f.env(), {{"/x/a.txt", false}, {"/x/b.txt", false}, {"/x/report.pdf", false},
                                        {"/y/photos", true}});
  // Names are compared exactly: report.pdf is not Report.pdf.
  EXPECT_EQ(labels(f.tab), (std::vector<std::string>{"Uploading a.txt", "Uploading report.pdf"}));
  ASSERT_TRUE(f.tab.upload_overwrite);
  EXPECT_EQ(f.tab.upload_overwrite->sources,
            (std::vector<UploadSource>{{"/x/b.txt", false}, {"/y/photos", true}}));
  ASSERT_EQ(f.tab.upload_overwrite->infos.size(), 2u);
  EXPECT_EQ(f.tab.upload_overwrite->infos[0].size, 2048u);
  EXPECT_EQ(f.tab.focus_request, focus::kUploadOverwrite);
  EXPECT_EQ(f.tab.transfers[0].id, 0u);
  EXPECT_EQ(f.tab.transfers[1].id, 1u);

  // A second question replaces the first: b.txt and photos are never sent.
  queue_cloud_uploads(f.tab, f.env(), {{"/z/Report.pdf", false}});
  ASSERT_TRUE(f.tab.upload_overwrite);
  EXPECT_EQ(f.tab.upload_overwrite->sources, (std::vector<UploadSource>{{"/z/Report.pdf", false}}));
  EXPECT_EQ(f.tab.transfers.size(), 2u);
  f.dispatch(act::ConfirmOverwrite{});
  EXPECT_FALSE(f.tab.upload_overwrite);
  EXPECT_EQ(labels(f.tab).back(), "Uploading Report.pdf");
  EXPECT_EQ(f.tab.transfers.back().id, 2u);

  queue_cloud_uploads(f.tab, f.env(), {{"/x/b.txt", false}});
  f.dispatch(act::CancelOverwrite{});
  EXPECT_FALSE(f.tab.upload_overwrite);
  EXPECT_EQ(f.tab.transfers.size(), 3u);
  // A folder upload's label ends with "/".
  queue_cloud_uploads(f.tab, f.env(), {{"/y/albums/", true}});
  EXPECT_EQ(labels(f.tab).back(), "Uploading albums/");
}

// The upload dialogs answer later, through the page's results: what was picked uploads into
// the folder it was picked for, and only while the page knows that folder's names.
TEST(CloudUploads, PickedFilesUploadOnlyIntoTheFolderTheyWerePickedForWhileItsNamesAreKnown) {
  resolve_ui_language("en");
  struct Case {
    const char* name;
    bool listing_fails;
    const char* move_to;  // the folder shown when the answer comes, if another
    std::optional<std::string> error;
    std::size_t uploads;
    bool asks;
    const char* notice;  // key
  };
  const Case cases[] = {
      {"known folder", false, nullptr, std::nullopt, 1, true, nullptr},
      {"listing failed", true, nullptr, std::nullopt, 0, false, "cloud.upload_unknown_folder"},
      {"folder changed", false, "other", std::nullopt, 0, false, "cloud.pending_cancelled"},
      {"no dialog", false, nullptr, std::string("org.freedesktop.DBus.Error.ServiceUnknown"), 0, false,
       "cloud.no_upload_dialog"},
  };
  for (const auto& c : cases) {
    PageFixture f;
    f.tab.status_loaded = true;
    f.tab.current_path = "docs";
    if (c.listing_fails)
      f.post(cmsg::Listing{"docs", 0, std::unexpected(CloudError::other("500: boom"))});
    else
      f.post(cmsg::Listing{"docs", 0, std::vector<Entry>{file("b.txt")}});
    f.drain();
    std::function<void(std::vector<std::string>, std::optional<std::string>)> answer;
    int opened = 0;
    f.tab.pick_upload_paths = [&](bool folder, auto a) {
      EXPECT_FALSE(folder);
      ++opened;
      answer = std::move(a);
    };
    f.dispatch(act::UploadFiles{});
    f.dispatch(act::UploadFiles{});  // a second dialog waits for the first
    ASSERT_EQ(opened, 1) << c.name;
    ASSERT_TRUE(answer) << c.name;
    EXPECT_TRUE(f.tab.upload_dialog_open);
    if (c.move_to) f.tab.current_path = c.move_to;
    answer(c.error ? std::vector<std::string>{} : std::vector<std::string>{"/x/a.txt", "/x/b.txt"}, c.error);
    f.drain();
    EXPECT_FALSE(f.tab.upload_dialog_open) << c.name;
    EXPECT_EQ(f.tab.transfers.size(), c.uploads) << c.name;
    EXPECT_EQ(f.tab.upload_overwrite.has_value(), c.asks) << c.name;
    if (c.notice)
      EXPECT_EQ(f.tab.notice, tr(c.notice)) << c.name;
    else
      EXPECT_FALSE(f.tab.notice) << c.name;
  }
}

TEST(CloudUploads, DroppedPathsAreFilesOrFolders) {
  test::TempDir d("drop");
  std::ofstream(d.path / "a.txt") << "a";
  fs::create_directory(d.path / "sub");
  fs::create_directory_symlink(d.path / "sub", d.path / "link");
  auto got = local_upload_sources({(d.path / "a.txt").string(), "", (d.path / "sub").string(), (d.path / "link").string()});
  EXPECT_EQ(got, (std::vector<UploadSource>{{(d.path / "a.txt").string(), false},
                                            {(d.path / "sub").string(), true},
                                            {(d.path / "link").string(), true}}));
}

TEST(CloudDownloads, AnythingAtTheTargetAsksFirst) {
  resolve_ui_language("en");
  test::TempDir d("dl");
  runtime::Runtime rt{1, 1};
  PageFixture f;
  f.rt = &rt;
  f.tab.download_dir = d.path.string();
  f.tab.current_path = "work";
  f.tab.entries = {file("report.pdf", 500), file("notes.txt"), dir("photos"), file("free.txt", 7)};
  std::ofstream(d.path / "report.pdf") << "old";
  fs::create_symlink(d.path / "nowhere", d.path / "notes.txt");  // dangling: still there
  fs::create_directory(d.path / "photos.zip");                     // a folder named like the ZIP
  auto ask = [&](CloudAction a) {
    f.dispatch(std::move(a));
    return f.looked();
  };

  ASSERT_TRUE(ask(act::Download{3}));
  ASSERT_EQ(labels(f.tab), (std::vector<std::string>{"Downloading free.txt"}));
  EXPECT_EQ(f.tab.transfers[0].progress->get(), std::make_pair(std::uint64_t{0}, std::uint64_t{7}));
  EXPECT_EQ(f.tab.transfers[0].kind, TransferKind::Download);
  EXPECT_EQ(*f.tab.transfers[0].cleanup_path, (d.path / ".free.txt.kavri-0.partial").string());

  ASSERT_TRUE(ask(act::Download{1}));
  ASSERT_TRUE(f.tab.download_conflict);
  EXPECT_EQ(f.tab.download_conflict->target, (d.path / "notes.txt").string());
  EXPECT_EQ(f.tab.focus_request, focus::kDownloadConflict);
  // A second conflict replaces the first.
  ASSERT_TRUE(ask(act::DownloadZip{2}));
  ASSERT_TRUE(f.tab.download_conflict);
  EXPECT_EQ(f.tab.download_conflict->target, (d.path / "photos.zip").string());
  EXPECT_TRUE(f.tab.download_conflict->zip);
  f.dispatch(act::DownloadKeepBoth{});
  EXPECT_FALSE(f.tab.download_conflict);
  ASSERT_TRUE(f.looked());
  EXPECT_EQ(labels(f.tab).back(), "Downloading photos.zip");
  // A ZIP's size comes with the answer.
  EXPECT_EQ(f.tab.transfers.back().progress->get(), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
  const std::uint64_t zip_id = f.tab.transfers.back().id;
  EXPECT_EQ(*f.tab.transfers.back().cleanup_path,
            (d.path / fmt::format(".photos (1).zip.kavri-{}.partial", zip_id)).string());

  ASSERT_TRUE(ask(act::Download{0}));
  ASSERT_TRUE(ask(act::DownloadReplace{}));
  EXPECT_EQ(labels(f.tab).back(), "Downloading report.pdf");
  // Two downloads of one entry stage under different names.
  ASSERT_TRUE(ask(act::Download{3}));
  EXPECT_NE(*f.tab.transfers.back().cleanup_path, *f.tab.transfers.front().cleanup_path);
  ASSERT_TRUE(ask(act::DownloadEach{2}));
  EXPECT_EQ(labels(f.tab).back(), "Downloading photos/");

  ASSERT_TRUE(ask(act::Download{1}));
  f.dispatch(act::CancelDownloadConflict{});
  EXPECT_FALSE(f.tab.download_conflict);
  EXPECT_EQ(f.tab.transfers.size(), 5u);
  f.dispatch(act::Download{9});  // no longer listed
  EXPECT_EQ(f.tab.local_looks, 0u);
  EXPECT_EQ(f.tab.transfers.size(), 5u);
  EXPECT_FALSE(f.tab.download_conflict);

  // A question that comes back after the folder changed is not asked there.
  f.dispatch(act::Download{0});
  f.tab.current_path = "elsewhere";
  ASSERT_TRUE(f.looked());
  EXPECT_FALSE(f.tab.download_conflict);
  EXPECT_EQ(f.tab.notice, tr("cloud.pending_cancelled"));
}

// A slow disk never holds up the frame: while the blocking pool is held, as by a mount that
// does not answer, a download, a keep-both answer and a drop return at once and the page
// keeps repainting; each answer is applied once the disk answers.
TEST(CloudDownloads, TheLocalSideIsLookedAtWithoutHoldingThePage) {
  resolve_ui_language("en");
  test::TempDir d("dlheld");
  runtime::Runtime rt{1, 1};
  PageFixture f;
  f.rt = &rt;
  f.tab.download_dir = d.path.string();
  f.tab.entries = {file("report.pdf", 500), file("free.txt", 7)};
  std::ofstream(d.path / "report.pdf") << "old";
  std::ofstream(d.path / "drop.txt") << "x";
  fs::create_directory(d.path / "album");

  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  auto hold = [](std::promise<void>* in, std::shared_future<void> r) -> runtime::Task<void> {
    auto wait = [in, r] {
      in->set_value();
      r.wait();
    };
    co_await runtime::spawn_blocking(std::move(wait));
  };
  auto held = runtime::spawn(rt.executor(), hold(&entered, released));
  entered.get_future().wait();

  f.dispatch(act::Download{1});  // free
  f.dispatch(act::Download{0});  // taken
  queue_dropped_uploads(f.tab, f.env(), {(d.path / "drop.txt").string(), (d.path / "album").string()});
  EXPECT_TRUE(f.tab.transfers.empty());
  EXPECT_FALSE(f.tab.download_conflict);
  EXPECT_EQ(f.tab.local_looks, 3u);
  EXPECT_TRUE(f.tab.wants_repaint());
  f.drain();  // a frame: nothing has answered yet
  EXPECT_TRUE(f.tab.transfers.empty());

  release.set_value();
  ASSERT_TRUE(f.looked());
  EXPECT_EQ(labels(f.tab), (std::vector<std::string>{"Downloading free.txt", "Uploading drop.txt", "Uploading album/"}));
  ASSERT_TRUE(f.tab.download_conflict);
  EXPECT_EQ(f.tab.download_conflict->target, (d.path / "report.pdf").string());

  // Keep both: the numbered name is looked for on the pool too.
  f.dispatch(act::DownloadKeepBoth{});
  EXPECT_EQ(f.tab.transfers.size(), 3u);
  ASSERT_TRUE(f.looked());
  EXPECT_EQ(labels(f.tab).back(), "Downloading report.pdf");
  EXPECT_EQ(f.tab.transfers.back().cleanup_path->rfind((d.path / ".report (1).pdf.kavri-").string(), 0), 0u);
}

TEST(CloudTransfers, CancelRemovesRowsButOnlyAsksPasteJobsToStop) {
  resolve_ui_language("en");
  test::TempDir d("cancel");
  runtime::Runtime rt{1, 1};
  PageFixture f;
  f.tab.download_dir = d.path.string();
  f.tab.entries = {file("a.txt"), file("b.txt")};
  queue_cloud_uploads(f.tab, f.env(), {{"/x/c.txt", false}});
  // The download's local side is looked at on a runtime; its row is the page's like any other.
  f.rt = &rt;
  f.dispatch(act::Download{0});
  ASSERT_TRUE(f.looked());
  f.rt = nullptr;
  f.dispatch(act::Copy{{1}});
  f.dispatch(act::Paste{});
  ASSERT_EQ(f.tab.transfers.size(), 3u);
  EXPECT_EQ(f.tab.transfers[2].label, "Copying \u201cb.txt\u201d\u2026");

  f.dispatch(act::CancelTransfer{2});
  EXPECT_EQ(f.tab.transfers.size(), 3u);
  EXPECT_TRUE(f.tab.transfers[2].stop->load());
  EXPECT_FALSE(f.tab.listing_busy);

  f.dispatch(act::CancelTransfer{0});
  EXPECT_EQ(labels(f.tab), (std::vector<std::string>{"Downloading a.txt", "Copying \u201cb.txt\u201d\u2026"}));
  EXPECT_EQ(f.tab.notice, "Transfer canceled");
  EXPECT_TRUE(f.tab.listing_busy);  // the folder and the status are asked again
  f.dispatch(act::CancelTransfer{7});
  EXPECT_EQ(f.tab.transfers.size(), 2u);
}

TEST(CloudClipboard, CopyCutAndWhatAPasteLeaves) {
  resolve_ui_language("en");
  PageFixture f;
  std::vector<std::string> system;
  f.tab.set_clipboard_text = [&](const std::string& t) { system.push_back(t); };
  f.tab.current_path = "a";
  f.tab.entries = {file("x.txt"), dir("f"), file("y.txt")};
  f.dispatch(act::Copy{{0}});
  f.dispatch(act::Cut{{1, 2}});
  ASSERT_EQ(system.size(), 2u);
  EXPECT_EQ(system[1], "a/f\na/y.txt");
  EXPECT_EQ(f.tab.notice, "2 item(s) cut \u2014 paste to move");
  ASSERT_EQ(f.tab.clipboard.size(), 2u);
  EXPECT_TRUE(f.tab.clipboard_cut);
  f.dispatch(act::Copy{{}});  // nothing selected: nothing changes
  EXPECT_EQ(system.size(), 2u);

  // Paste of the cut items into "b": one row, moving 2 items; finished, the clipboard empties.
  f.tab.current_path = "b";
  f.tab.entries.clear();
  f.dispatch(act::Paste{});
  ASSERT_EQ(f.tab.transfers.size(), 1u);
  EXPECT_EQ(f.tab.transfers[0].label, "Moving 2 items\u2026");
  EXPECT_EQ(f.tab.transfers[0].progress->get(), std::make_pair(std::uint64_t{0}, std::uint64_t{2}));
  PasteJob done = new_paste_job(f.tab.clipboard, "b", true, true);
  done.items.clear();
  done.done = done.succeeded = 2;
  done.moved = f.tab.clipboard;
  f.post(cmsg::PasteDone{PasteOutcome{done, false, false, std::nullopt}, f.tab.transfers[0].id});
  f.drain();
  EXPECT_TRUE(f.tab.transfers.empty());
  EXPECT_EQ(f.tab.notice, "Moved 2 item(s)");
  EXPECT_TRUE(f.tab.clipboard.empty());
  EXPECT_FALSE(f.tab.clipboard_cut);
}

TEST(CloudClipboard, ConflictAnswers) {
  resolve_ui_language("en");
  PageFixture f;
  f.tab.current_path = "b";
  auto job = new_paste_job({{"a/x.txt", "x.txt", false}, {"a/d", "d", true}, {"a/z.txt", "z.txt", false}}, "b",
                           true, false);
  job.done = 1;
  job.succeeded = 1;
  job.items.erase(job.items.begin());
  job.conflict_target = "b/d";
  f.post(cmsg::PasteDone{PasteOutcome{job, true, false, std::nullopt}, 99});
  f.drain();
  ASSERT_TRUE(f.tab.paste_conflict);
  const auto texts = paste_conflict_texts(*f.tab.paste_conflict);
  EXPECT_EQ(texts.title, "Merge into existing folder \u201cd\u201d?");
  EXPECT_EQ(texts.primary, "Merge");
  EXPECT_EQ(texts.remaining, 1u);

  // Skip: the folder counts as done and the job goes on with the rest in a new row.
  f.dispatch(act::ConflictSkip{});
  EXPECT_FALSE(f.tab.paste_conflict);
  ASSERT_EQ(f.tab.transfers.size(), 1u);
  EXPECT_EQ(f.tab.transfers[0].progress->get(), std::make_pair(std::uint64_t{2}, std::uint64_t{3}));

  // Cancel at a conflict ends the job as stopped.
  job.items = {{"a/z.txt", "z.txt", false}};
  job.done = 2;
  job.conflict_target = "b/z.txt";
  f.post(cmsg::PasteDone{PasteOutcome{job, true, false, std::nullopt}, 98});
  f.drain();
  const auto file_texts = paste_conflict_texts(*f.tab.paste_conflict);
  EXPECT_EQ(file_texts.title, "Replace \u201cz.txt\u201d?");
  EXPECT_EQ(file_texts.body, "A file with this name already exists in \u201cb\u201d.");
  EXPECT_EQ(file_texts.primary, "Replace");
  EXPECT_EQ(file_texts.remaining, 0u);
  f.dispatch(act::ConflictCancel{});
  EXPECT_FALSE(f.tab.paste_conflict);
  EXPECT_EQ(f.tab.notice, "Stopped after 2 of 3 item(s)");

  // Replace sends the item again, overwrite set, to the target it met.
  job.done = 2;
  f.post(cmsg::PasteDone{PasteOutcome{job, true, false, std::nullopt}, 97});
  f.drain();
  f.dispatch(act::ConflictReplace{});
  EXPECT_FALSE(f.tab.paste_conflict);
  EXPECT_EQ(f.tab.transfers.size(), 2u);
}

TEST(CloudPicker, ConfirmStartsAJobOnlyWhereItCanGo) {
  resolve_ui_language("en");
  PageFixture f;
  f.tab.current_path = "a";
  f.tab.entries = {dir("f"), file("x.txt")};
  f.dispatch(act::MoveTo{{0}});
  ASSERT_TRUE(f.tab.picker);
  f.dispatch(act::PickerSelect{"a/f/g"});
  f.dispatch(act::PickerConfirm{});  // a folder into itself: the picker just closes
  EXPECT_FALSE(f.tab.picker);
  EXPECT_TRUE(f.tab.transfers.empty());

  f.dispatch(act::CopyTo{{1}});
  f.dispatch(act::PickerNewFolder{});
  f.tab.picker->new_folder_name = "new/one";
  f.dispatch(act::PickerCreateFolder{});  // "/" in the name: nothing
  EXPECT_FALSE(f.tab.picker->creating);
  f.tab.picker->new_folder_name = "  New  ";
  f.dispatch(act::PickerCreateFolder{});
  EXPECT_TRUE(f.tab.picker->creating);
  f.dispatch(act::PickerConfirm{});  // not while a folder is made
  EXPECT_TRUE(f.tab.transfers.empty());
  f.post(cmsg::PickerFolderCreated{"a", "New", std::nullopt});
  f.drain();
  f.dispatch(act::CopyTo{{1}});
  f.dispatch(act::PickerSelect{"a/New"});
  f.dispatch(act::PickerConfirm{});
  ASSERT_EQ(f.tab.transfers.size(), 1u);
  EXPECT_EQ(f.tab.transfers[0].label, "Copying \u201cx.txt\u201d\u2026");
}

}  // namespace
}  // namespace kavri::gui
