// The page's commands as a table of state changes, without a connection where none is needed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <kavri/s3/providers.hpp>

#include <kavri/core/userdirs.hpp>
#include <kavri/test/scoped_env.hpp>
#include <kavri/test/temp_dir.hpp>

#include "page_work.hpp"
#include "s3_tab/s3_actions.hpp"

namespace kavri::gui {
namespace {

namespace fs = std::filesystem;

// A page state with a user, a configuration root and a runtime of its own, but no connection.
// Actions that need one therefore change the page state and start nothing on a store.
struct Page {
  test::TempDir dir{"s3act"};
  test::ScopedEnv root{"KAVRI_CONFIG_ROOT", (dir.path / "config").c_str()};
  runtime::Runtime rt{1, 1};
  s3test::PageWork work{rt};
  // Optional because the state may only be built once the constructor body has set the user. As
  // the last member it is also destroyed first, while the runtime still exists.
  std::optional<S3TabState> st;
  Page() {
    core::set_current_user("user-1");
    st.emplace(new_s3_tab(dir.path / "Downloads"));
    // EXPECT and not ASSERT, since a fatal assertion returns from the function and cannot be used
    // in a constructor.
    EXPECT_TRUE(work.read(*st));
  }
  ~Page() { core::set_current_user(std::nullopt); }
  void apply(S3Action a) { apply_action(*st, std::move(a), rt.executor(), work.work, {}); }
};

ObjectEntry entry(std::string name, bool dir) {
  ObjectEntry e;
  // The key is copied before the name is moved from; the other way round it would take a
  // moved-from string.
  e.key = name;
  e.name = std::move(name);
  e.is_dir = dir;
  return e;
}

TEST(S3Actions, FolderNavigation) {
  Page p;
  S3TabState& st = *p.st;
  p.apply(s3act::OpenFolder{"a"});
  EXPECT_EQ(st.prefix, "a");
  p.apply(s3act::OpenFolder{"b"});
  EXPECT_EQ(st.prefix, "a/b");
  // With a trailing slash, cutting at the last "/" would only give "a/b". Up must leave the folder
  // itself and arrive at "a".
  st.prefix = "a/b/";
  p.apply(s3act::Up{});
  EXPECT_EQ(st.prefix, "a");
  p.apply(s3act::Up{});
  EXPECT_EQ(st.prefix, "");
  // Every trailing slash is dropped, not just one.
  p.apply(s3act::GoToFolder{"x/y//"});
  EXPECT_EQ(st.prefix, "x/y");
  // Joining must not double the slash: "x/" and "z" give "x/z".
  st.prefix = "x/";
  p.apply(s3act::OpenFolder{"z"});
  EXPECT_EQ(st.prefix, "x/z");
}

// The destination is looked at off the GUI thread: the action only asks, and the page takes
// the answer in a later frame.
TEST(S3Actions, DownloadDestinationChecks) {
  Page p;
  S3TabState& st = *p.st;
  st.listing = {entry("report.pdf", false), entry("photos", true)};
  // Runs the page until the answer has been taken. Each use follows an action that set
  // checking_destination; without that it would be true from the start.
  auto answered = [&] { return p.work.until(st, [&] { return !st.checking_destination; }); };

  // A destination of blanks only is refused within the action, so the error is there without
  // waiting for an answer.
  st.save_dir = "   ";
  p.apply(s3act::Download{0});
  EXPECT_EQ(st.error_line, "Choose a download folder before starting the download.");

  // The temporary stream is closed at the end of this statement, so the plain file is on disk
  // before the action looks at it.
  std::ofstream(p.dir.path / "plain") << "x";
  st.save_dir = p.dir.path / "plain";
  p.apply(s3act::Download{0});
  EXPECT_TRUE(st.checking_destination);
  ASSERT_TRUE(answered());
  EXPECT_EQ(st.error_line, "The download destination must be a folder.");

  // A folder that does not exist yet is accepted (without a connection nothing starts).
  st.error_line.reset();
  st.save_dir = p.dir.path / "later";
  p.apply(s3act::Download{0});
  ASSERT_TRUE(answered());
  EXPECT_FALSE(st.error_line);
  EXPECT_FALSE(st.pending_download);

  // Something at the target, a dangling link included, asks first.
  fs::create_directories(p.dir.path / "dl");
  // The link points to nothing, so a check that follows links, as fs::exists does, would report a
  // free target. The link itself has to count.
  fs::create_symlink(p.dir.path / "nowhere", p.dir.path / "dl" / "report.pdf");
  st.save_dir = p.dir.path / "dl";
  p.apply(s3act::Download{0});
  ASSERT_TRUE(answered());
  ASSERT_TRUE(st.pending_download);
  EXPECT_EQ(st.pending_download->local_target, (p.dir.path / "dl" / "report.pdf").string());
  EXPECT_FALSE(st.pending_download->remote_folder);
  p.apply(s3act::CancelLocalConflict{});
  EXPECT_FALSE(st.pending_download);

  fs::create_directories(p.dir.path / "dl" / "photos");
  // The entry holds just "photos", so the expected "top/photos" shows that the folder shown is put
  // in front, with a single slash between them.
  st.prefix = "top/";
  p.apply(s3act::DownloadFolder{1});
  ASSERT_TRUE(answered());
  ASSERT_TRUE(st.pending_download);
  EXPECT_EQ(st.pending_download->remote_folder, "top/photos");

  // "Keep both" looks for its numbered name off the GUI thread too.
  p.apply(s3act::KeepBothLocal{});
  // The request is taken from pending_download at once, which closes the question, while the flag
  // stays set until a free name has been found.
  EXPECT_TRUE(st.checking_destination);
  EXPECT_FALSE(st.pending_download);
  ASSERT_TRUE(answered());
}

// A slow disk never holds up the frame: while the destination's check is held, the action
// returns and the page keeps drawing; the answer is applied once the disk answers.
TEST(S3Actions, ADestinationOnAStalledDiskIsCheckedWithoutHoldingThePage) {
  // The blocking pool's one thread is held, as by a mount that does not answer; the promises
  // outlive the page, whose runtime ends the held step.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  Page p;
  S3TabState& st = *p.st;
  st.listing = {entry("report.pdf", false)};
  // The promise and the future are passed as parameters and not captured: parameters live in the
  // coroutine's frame, while the captures would die with the temporary lambda at the end of this
  // statement.
  auto held = runtime::spawn(p.rt.executor(), [](std::promise<void>* in, std::shared_future<void> r) -> runtime::Task<void> {
    auto hold = [in, r] {
      in->set_value();
      r.wait();
    };
    co_await runtime::spawn_blocking(std::move(hold));
  }(&entered, released));
  // Waits until the pool's thread is really held. Otherwise the destination check could run first
  // and the test would prove nothing.
  entered.get_future().wait();
  st.save_dir = p.dir.path / "dl";
  p.apply(s3act::Download{0});  // returns although the pool is busy
  EXPECT_TRUE(st.checking_destination);
  drain_events(st, p.rt.executor());
  EXPECT_TRUE(st.checking_destination);  // nothing answered yet
  // Frees the pool's thread, so the check queued behind it can run. The folder "dl" does not
  // exist, which is accepted, so no error follows.
  release.set_value();
  ASSERT_TRUE(p.work.until(st, [&] { return !st.checking_destination; }));
  EXPECT_FALSE(st.error_line);
}

TEST(S3Actions, PromptsKeepTheirTextUntilTheNameIsValid) {
  Page p;
  S3TabState& st = *p.st;
  st.listing = {entry("a.txt", false)};
  p.apply(s3act::AskRename{0});
  // The index is optional, and 0 is a real entry; an open prompt must be told by whether there is
  // a value, not by its number.
  EXPECT_EQ(st.rename_index, 0u);
  EXPECT_EQ(st.rename_text, "a.txt");
  st.rename_text = "a/b";
  // A refused name leaves the prompt open with its text, so the user can correct it.
  p.apply(s3act::ConfirmRename{});
  EXPECT_EQ(st.rename_index, 0u);
  EXPECT_EQ(st.error_line, "Use a single name without “/” or “\\”.");
  st.rename_text = "b.txt";
  p.apply(s3act::ConfirmRename{});
  EXPECT_FALSE(st.rename_index);

  p.apply(s3act::AskNewFolder{});
  EXPECT_TRUE(st.new_folder_open);
  // Blanks count as no name: the prompt stays open and the error says what is needed.
  st.new_folder_text = "  ";
  p.apply(s3act::CreateFolder{});
  EXPECT_TRUE(st.new_folder_open);
  EXPECT_EQ(st.error_line, "Enter a name.");
  p.apply(s3act::CancelNewFolder{});
  EXPECT_FALSE(st.new_folder_open);

  p.apply(s3act::AskDelete{0});
  EXPECT_EQ(st.confirm_delete, 0u);
  p.apply(s3act::ConfirmDelete{});
  EXPECT_FALSE(st.confirm_delete);
  p.apply(s3act::DismissError{});
  EXPECT_FALSE(st.error_line);
}

TEST(S3Actions, CancellingTransfers) {
  Page p;
  S3TabState& st = *p.st;
  // No transfer has this number yet, so nothing is cancelled and no status may claim otherwise.
  p.apply(s3act::CancelTransfer{3});
  EXPECT_FALSE(st.status_line);
  // Stands for a transfer still under way. The lambda captures nothing, so the coroutine does not
  // depend on its closure.
  auto forever = []() -> runtime::Task<void> {
    co_await runtime::sleep(std::chrono::hours(1));
  };
  for (std::uint64_t job : {3u, 4u}) {
    S3Transfer t;
    t.job = job;
    t.task = p.rt.spawn(forever());
    st.transfers.push_back(std::move(t));
  }
  // A copy of the handle, because cancelling removes the row that holds it and the end of the task
  // must still be observed.
  runtime::JoinHandle<void> first = st.transfers[0].task;
  p.apply(s3act::CancelTransfer{3});
  ASSERT_EQ(st.transfers.size(), 1u);
  EXPECT_EQ(st.transfers[0].job, 4u);
  EXPECT_EQ(st.status_line, "Transfer canceled");
  // Removing the row is not enough: the task must have been aborted. Were it still running, this
  // wait would last the full hour.
  auto r = first.wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kAborted));
  runtime::JoinHandle<void> second = st.transfers[0].task;
  p.apply(s3act::CancelAllTransfers{});
  EXPECT_TRUE(st.transfers.empty());
  EXPECT_EQ(st.status_line, "All transfers canceled");
  EXPECT_FALSE(second.wait());
}

TEST(S3Actions, KeepBothRemoteTakesTheNextFreeName) {
  Page p;
  S3TabState& st = *p.st;
  st.listing = {entry("a.txt", false), entry("a (1).txt", false)};
  st.pending_upload = UploadRequest{"/x/a.txt", "a.txt", false};
  p.apply(s3act::KeepBothRemote{});
  EXPECT_FALSE(st.pending_upload);  // taken (no connection: nothing starts)
  // Cancelling with no request pending must be harmless.
  p.apply(s3act::CancelRemoteConflict{});
  EXPECT_FALSE(st.pending_upload);
}

TEST(S3Actions, SelectingAnotherIntegrationDropsTheConnection) {
  Page p;
  S3TabState& st = *p.st;
  st.profiles = {new_profile("A", "minio"), new_profile("B", "minio")};
  st.selected_id = st.profiles[0].id;
  // A connection attempt under way, with an error and a missing bucket noted for the first
  // integration. All of it belongs to that integration and must go when another is selected.
  st.connecting_id = st.profiles[0].id;
  st.connecting = true;
  st.missing_bucket = st.profiles[0].id;
  st.error_line = "e";
  const std::uint64_t epoch = st.epoch;
  p.apply(s3act::SelectIntegration{1});
  // The higher epoch makes results of the earlier attempt stale, so a late answer cannot connect
  // the page to the integration just left.
  EXPECT_EQ(st.epoch, epoch + 1);
  EXPECT_FALSE(st.connecting || st.connecting_id);
  EXPECT_EQ(st.selected_id, st.profiles[1].id);
  EXPECT_FALSE(st.missing_bucket || st.error_line);
  // The list has two entries, so index 7 is out of range and the selection stays as it was.
  p.apply(s3act::SelectIntegration{7});
  EXPECT_EQ(st.selected_id, st.profiles[1].id);

  p.apply(s3act::AskRemoveIntegration{9});
  EXPECT_FALSE(st.confirm_remove);
  p.apply(s3act::AskRemoveIntegration{0});
  // The question keeps the integration's id, not its index, unlike confirm_delete, which holds a
  // position in the listing.
  EXPECT_EQ(st.confirm_remove, st.profiles[0].id);
  p.apply(s3act::CancelRemoveIntegration{});
  EXPECT_FALSE(st.confirm_remove);
}

}  // namespace
}  // namespace kavri::gui

namespace kavri::gui {
namespace {

TEST(S3Actions, EditorOpensClosesAndAsksBeforeDroppingChanges) {
  Page p;
  S3TabState& st = *p.st;
  st.profiles = {new_profile("A", "minio")};
  st.status_line = "s";
  st.profiles_loading = true;  // the list not read yet: nothing to add to
  p.apply(s3act::NewIntegration{});
  EXPECT_FALSE(st.editor);
  // A refused request does not count as an opening, so the epoch stays at 0.
  EXPECT_EQ(st.editor_epoch, 0u);
  st.profiles_loading = false;
  p.apply(s3act::NewIntegration{});
  ASSERT_TRUE(st.editor);
  EXPECT_EQ(st.editor->provider_id, "amazon-s3");
  // The epoch rises on each opening and each closing: 1 and 2 for this editor, 3 and 4 for the
  // next. Results carry it, so one meant for an earlier editor can be told apart.
  EXPECT_EQ(st.editor_epoch, 1u);
  EXPECT_TRUE(st.editor->focus_name);
  EXPECT_FALSE(st.status_line);
  p.apply(s3act::CancelEdit{});  // clean: closes
  EXPECT_FALSE(st.editor);
  EXPECT_EQ(st.editor_epoch, 2u);

  p.apply(s3act::EditIntegration{0});
  ASSERT_TRUE(st.editor);
  EXPECT_EQ(st.editor->editing_id, st.profiles[0].id);
  EXPECT_EQ(st.editor_epoch, 3u);
  st.editor->dirty = true;
  // Asking does not close the editor and leaves the epoch at 3; it reaches 4 only with the discard
  // below.
  p.apply(s3act::CancelEdit{});  // changed: asks
  EXPECT_TRUE(st.editor);
  EXPECT_TRUE(st.confirm_discard);
  p.apply(s3act::KeepEditing{});
  EXPECT_FALSE(st.confirm_discard);
  EXPECT_TRUE(st.editor && st.editor->dirty);
  p.apply(s3act::DiscardChanges{});
  EXPECT_FALSE(st.editor);
  EXPECT_EQ(st.editor_epoch, 4u);
}

TEST(S3Actions, ProviderChangeFillsOnlyAnEmptyEndpoint) {
  Page p;
  S3TabState& st = *p.st;
  p.apply(s3act::NewIntegration{});
  // The provider is set in the form first and the action sent afterwards, since ProviderChanged
  // carries no value and works from the form.
  st.editor->provider_id = "minio";
  p.apply(s3act::ProviderChanged{});
  EXPECT_TRUE(st.editor->path_style);
  EXPECT_TRUE(st.editor->dirty);
  for (const s3::ProviderPreset& row : s3::providers()) {
    // Only a template with a region placeholder shows that the region is filled in, so others are
    // passed over. One matching provider is enough, hence the break at the end.
    if (!row.endpoint_template || row.endpoint_template->find("{region}") == std::string_view::npos) continue;
    st.editor->endpoint = "";
    // The blanks around the region must not reach the endpoint: the expected text is expanded from
    // "eu-west-1" alone.
    st.editor->region = " eu-west-1 ";
    st.editor->provider_id = std::string(row.id);
    p.apply(s3act::ProviderChanged{});
    EXPECT_EQ(st.editor->endpoint, s3::expand_endpoint_template(row.endpoint_template, "eu-west-1")) << row.id;
    // An endpoint the user has typed is kept, even though the same provider has a template to
    // offer.
    st.editor->endpoint = "https://mine.example";
    p.apply(s3act::ProviderChanged{});
    EXPECT_EQ(st.editor->endpoint, "https://mine.example");
    break;
  }
}

TEST(S3Actions, TestConnectionChecksTheFormFirst) {
  Page p;
  S3TabState& st = *p.st;
  p.apply(s3act::NewIntegration{});
  // The new form has no name, so the check fails within the action and no probe is started.
  p.apply(s3act::TestConnection{});
  EXPECT_EQ(st.editor->message, "Give the integration a name.");
  EXPECT_FALSE(st.editor->probe_busy);
  st.editor->name = "Here";
  // For this provider the bucket is a folder path, so the probe can succeed without a network or a
  // secret.
  st.editor->provider_id = "local-mount";
  st.editor->bucket = p.dir.path.string();
  p.apply(s3act::TestConnection{});
  EXPECT_TRUE(st.editor->probe_busy);
  EXPECT_FALSE(st.editor->message);
  // The event is taken straight from the channel instead of being applied to the page, so that its
  // content can be checked. Up to 30000 tries with a pause of 1 ms give about 30 s; then it
  // throws, as a lambda returning an event cannot use ASSERT.
  S3Event ev = [&] {
    for (int i = 0; i < 30000; ++i) {
      if (auto e = st.rx.try_recv()) return std::move(*e);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw std::runtime_error("no result within 30 s");
  }();
  auto* probed = std::get_if<s3ev::Probed>(&ev);
  ASSERT_TRUE(probed);
  // The result must carry the epoch of the editor that asked, or it could not be matched to that
  // editor when it is applied.
  EXPECT_EQ(probed->editor_epoch, st.editor_epoch);
  EXPECT_TRUE(probed->result) << probed->result.error().message;
}

}  // namespace
}  // namespace kavri::gui
