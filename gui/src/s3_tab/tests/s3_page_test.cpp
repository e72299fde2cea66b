// The storage page in headless frames, clicked and typed by its visible labels: the empty page,
// the editor per kind with its checks and keys, a whole local-folder run (save with the secret
// sealed in the profile, connect, new folder, upload, download, rename, delete), the
// confirmations with their Escape answers, the transfers section and the Activity card, and
// the Retry of a broken download or upload going on from what it kept.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <imgui.h>

#include <kavri/core/profile_files.hpp>
#include <kavri/core/profile_key.hpp>
#include <kavri/core/userdirs.hpp>
#include <kavri/objstore/store.hpp>
#include <kavri/test/scoped_env.hpp>
#include <kavri/test/temp_dir.hpp>
#include <kavri/test_gui/headless.hpp>

#include <kavri/objstore/download.hpp>
#include <kavri/objstore/store.hpp>

#include "format/format.hpp"
#include "i18n/i18n.hpp"
#include "kavri/window/fonts.hpp"
#include "kavri/window/repaint.hpp"
#include "kit/theme.hpp"
#include "kit/widgets.hpp"
#include "page_work.hpp"
#include "s3_tab/failure_words.hpp"
#include "s3_tab/s3_page.hpp"
#include "s3_tab/s3_spawn.hpp"

namespace kavri::gui {
namespace {

namespace fs = std::filesystem;
using window::ItemKind;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void write_file(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

class S3Page : public ::testing::Test {
 protected:
  void SetUp() override {
    resolve_ui_language("en");
    core::set_current_user("user-1");
    // Secrets go to the sealed profile secrets: no keychain is asked.
    std::array<std::uint8_t, 32> key{};
    key.fill(7);
    core::unlock_profile("user-1", key, 1);
    ASSERT_TRUE(core::write_seal_marker(1, std::nullopt));
    fs::create_directories(dir.path / "store");
    st.emplace(new_s3_tab(dir.path / "Downloads"));
    // The page's first frame reads the integrations off the GUI thread.
    ASSERT_TRUE(frames_until([&] { return !st->profiles_loading; }));
  }
  void TearDown() override {
    st.reset();
    core::clear_profile_key();
    core::set_current_user(std::nullopt);
  }

  test_gui::HeadlessGui::Draw draw() {
    return [this] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(gui.display().x, gui.display().y));
      ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      window::Frame f(queue.handle());
      f.now = now;
      work.drain();  // first thing in the window's frame
      s3_page(*st, f, rt.executor(), work, pick);
      ImGui::End();
    };
  }
  // Frames until `done` holds; the limit only guards against a hang.
  bool frames_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < limit) {
      gui.frame(draw());
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  bool shows(std::string_view text) { return gui.has_text(text); }
  // No background step and no transfer runs.
  bool settled() { return !st->busy() && st->transfers.empty(); }
  bool window_shown(std::string_view title) {
    for (const auto& w : gui.open_windows())
      if (w == title) return true;
    return false;
  }
  // Opens the provider drop-down and picks an entry.
  void choose_provider(std::string_view closed, std::string_view label) {
    click_item(ItemKind::Other, closed);
    gui.settle(draw());
    click_item(ItemKind::Selectable, label);
    gui.frame(draw());
  }
  bool click(std::string_view label) { return gui.click_button(label, draw()); }
  void click_item(ItemKind kind, std::string_view label) {
    const auto* it = gui.find(kind, label);
    ASSERT_TRUE(it) << label;
    gui.click_at(it->rect.center(), draw());
  }
  void type_into(std::string_view field, std::string_view text) {
    click_item(ItemKind::TextField, field);
    gui.type(text);
    gui.frame(draw());
  }
  // The "•••" button on the row that shows `name`.
  void open_row_menu(std::string_view name) {
    const window::DrawnItem* row = nullptr;
    for (const auto& it : gui.record().items)
      if (it.label == name && it.window.find("s3_rows") != std::string::npos) row = &it;
    if (!row)
      for (const auto& it : gui.record().items) std::cerr << int(it.kind) << " [" << it.window << "] " << it.label << "\n";
    ASSERT_TRUE(row) << name;
    for (const auto& it : gui.record().items)
      if (it.kind == ItemKind::Button && it.label == "\u2022\u2022\u2022" && it.rect.min.y <= row->rect.center().y &&
          it.rect.max.y >= row->rect.center().y) {
        gui.click_at(it.rect.center(), draw());
        gui.frame(draw());
        return;
      }
    FAIL() << "no menu button on the row of " << name;
  }
  bool enabled_button(std::string_view label) {
    const auto* b = gui.find(ItemKind::Button, label);
    return b && b->enabled;
  }

  test::TempDir dir{"s3page"};
  test::ScopedEnv root{"KAVRI_CONFIG_ROOT", (dir.path / "config").c_str()};
  test::ScopedEnv no_drive_id{"KAVRI_GDRIVE_CLIENT_ID", nullptr};
  runtime::Runtime rt{2, 2};
  window::RepaintQueue queue;
  OffThread work{rt.executor(), queue.handle()};
  test_gui::HeadlessGui gui{{1280, 900}};
  std::optional<S3TabState> st;
  std::optional<std::string> next_pick;
  // The test's dialog answers at once with next_pick; the page takes it in the next frame.
  PickLocalPath pick{[this](PickFor what, std::function<void(PickAnswer)> answer) {
    answer(PickAnswer{what, next_pick, std::nullopt});
  }};
  SteadyTime now = std::chrono::steady_clock::now();
};

TEST_F(S3Page, AnEmptyPageOffersANewIntegration) {
  gui.settle(draw());
  EXPECT_TRUE(shows("Storages"));
  EXPECT_TRUE(shows("Integrations"));
  EXPECT_TRUE(shows(tr("s3.empty_integrations")));
  EXPECT_TRUE(shows("Select an integration"));
  EXPECT_TRUE(enabled_button(tr("s3.new_integration_button")));
  ASSERT_TRUE(click(tr("s3.new_integration_button")));
  gui.frame(draw());
  ASSERT_TRUE(st->editor);
  EXPECT_EQ(st->editor->provider_id, "amazon-s3");
  EXPECT_TRUE(shows("New integration"));
  EXPECT_FALSE(enabled_button(tr("s3.new_integration_button")));  // inert while the editor is open
  EXPECT_TRUE(shows("Give the integration a name."));               // the check, in the weak colour
  EXPECT_FALSE(enabled_button("Save"));
}

TEST_F(S3Page, TheEditorChecksTheFormAndKeepsChangesFromEscape) {
  gui.settle(draw());
  ASSERT_TRUE(click(tr("s3.new_integration_button")));
  gui.settle(draw());
  gui.type("Backups");  // the name field has the focus
  gui.frame(draw());
  EXPECT_EQ(st->editor->name, "Backups");
  type_into("s3_bucket", "b1");
  EXPECT_TRUE(shows("An access key is required for this provider."));
  type_into("s3_access_key", "AK");
  EXPECT_TRUE(shows("A secret or credential is required for this provider."));
  type_into("s3_endpoint", "http://127.0.0.1:9000");
  EXPECT_TRUE(shows("Enable \u201cAllow http://\u201d to use an unencrypted endpoint."));
  click_item(ItemKind::Checkbox, tr("s3.allow_http"));
  gui.frame(draw());
  EXPECT_TRUE(st->editor->allow_http);
  EXPECT_TRUE(shows("Unencrypted HTTP can expose credentials and file contents. Use it only for a trusted local endpoint."));
  type_into("s3_secret", "sk");
  EXPECT_TRUE(st->editor->secret_edited);
  EXPECT_TRUE(enabled_button("Save"));
  // The provider drop-down: the local folder drops the credential rows.
  choose_provider("Amazon S3", "Desktop / mounted storage (NAS)");
  EXPECT_EQ(st->editor->provider_id, "local-mount");
  click_item(ItemKind::Other, "Desktop / mounted storage (NAS)");
  gui.settle(draw());
  EXPECT_TRUE(gui.find(ItemKind::Selectable, "MinIO"));
  EXPECT_FALSE(gui.find(ItemKind::Selectable, "Google Drive"));  // no Google client configured
  EXPECT_FALSE(gui.find(ItemKind::Selectable, "Dropbox"));       // not offered
  click_item(ItemKind::Heading, "New integration");  // a click beside it closes it
  gui.settle(draw());
  EXPECT_TRUE(shows("Folder path *"));
  EXPECT_FALSE(shows("Access key *"));
  // Escape on a changed form asks; Escape in that dialog keeps editing.
  gui.press_key(window::Key::Escape, {}, draw());
  gui.settle(draw(), 3);
  EXPECT_TRUE(st->confirm_discard);
  EXPECT_TRUE(window_shown("Discard unsaved changes?"));
  gui.press_key(window::Key::Escape, {}, draw());
  EXPECT_FALSE(st->confirm_discard);
  ASSERT_TRUE(st->editor);
  gui.press_key(window::Key::Escape, {}, draw());
  gui.settle(draw(), 3);
  ASSERT_TRUE(click("Discard changes"));
  gui.frame(draw());
  EXPECT_FALSE(st->editor);
}

TEST_F(S3Page, AnUnchangedEditorClosesOnEscapeAndDriveIsOfferedWhenConfigured) {
  test::ScopedEnv id{"KAVRI_GDRIVE_CLIENT_ID", "client"};
  test::ScopedEnv secret{"KAVRI_GDRIVE_CLIENT_SECRET", "secret"};
  gui.settle(draw());
  ASSERT_TRUE(click(tr("s3.new_integration_button")));
  gui.settle(draw());
  choose_provider("Amazon S3", "Google Drive");
  EXPECT_TRUE(shows("Google account *"));
  EXPECT_TRUE(enabled_button("Sign in with Google"));
  EXPECT_FALSE(gui.find(ItemKind::TextField, "s3_bucket"));
  EXPECT_FALSE(gui.find(ItemKind::TextField, "s3_endpoint"));
  EXPECT_TRUE(shows(tr("s3.gdrive_hint")));
  st->editor->dirty = false;
  gui.press_key(window::Key::Escape, {}, draw());
  EXPECT_FALSE(st->editor);
  EXPECT_FALSE(st->confirm_discard);
}

// A sign-in that could not open the browser: the editor shows the consent page's address in a
// read-only field beside the waiting line, and its button copies the whole address.
TEST_F(S3Page, ASignInWithoutABrowserShowsTheAddressToOpenByHand) {
  test::ScopedEnv id{"KAVRI_GDRIVE_CLIENT_ID", "client"};
  test::ScopedEnv secret{"KAVRI_GDRIVE_CLIENT_SECRET", "secret"};
  gui.settle(draw());
  ASSERT_TRUE(click(tr("s3.new_integration_button")));
  gui.settle(draw());
  choose_provider("Amazon S3", "Google Drive");
  st->editor->signin_busy = true;  // as the sign-in's action leaves it
  gui.frame(draw());
  EXPECT_TRUE(shows("Waiting for the browser sign-in\u2026"));
  EXPECT_FALSE(gui.find(ItemKind::TextField, "s3_drive_consent_url"));
  const std::string url = "https://accounts.example/o/oauth2/v2/auth?response_type=code&client_id=client";
  post_event(st->tx, s3ev::DriveConsentAddress{url, st->editor_epoch});
  gui.settle(draw());
  EXPECT_TRUE(shows("Waiting for the browser sign-in\u2026"));
  EXPECT_TRUE(shows("The browser could not be opened. Open this address in your browser to sign in:"));
  const auto* field = gui.find(ItemKind::TextField, "s3_drive_consent_url");
  ASSERT_TRUE(field);
  ASSERT_TRUE(click("Copy address"));
  ImGuiContext* before = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(gui.context());
  const std::string copied = ImGui::GetClipboardText();
  ImGui::SetCurrentContext(before);
  EXPECT_EQ(copied, url);
  EXPECT_EQ(st->editor->consent_url, url);  // copying changes nothing
  // The sign-in's result takes the address away with the waiting line.
  post_event(st->tx, s3ev::DriveSignedIn{fail("timed out waiting for the browser sign-in"), st->editor_epoch});
  gui.frame(draw());
  gui.frame(draw());
  EXPECT_FALSE(gui.find(ItemKind::TextField, "s3_drive_consent_url"));
  EXPECT_TRUE(shows("timed out waiting for the browser sign-in"));
  EXPECT_TRUE(enabled_button("Sign in with Google"));
}

TEST_F(S3Page, ALocalFolderFromTheEditorToRenameAndDelete) {
  gui.settle(draw());
  ASSERT_TRUE(click(tr("s3.new_integration_button")));
  gui.settle(draw());
  gui.type("Shelf");
  gui.frame(draw());
  choose_provider("Amazon S3", "Desktop / mounted storage (NAS)");
  type_into("s3_bucket", (dir.path / "store").string());
  ASSERT_TRUE(click("Save"));
  ASSERT_TRUE(frames_until([&] { return !st->editor; }));
  EXPECT_TRUE(shows("Integration saved."));
  ASSERT_EQ(st->profiles.size(), 1u);
  EXPECT_EQ(st->selected_id, st->profiles[0].id);
  auto stored = load_profiles();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].bucket, (dir.path / "store").string());
  // The not-connected card, then Connect.
  gui.frame(draw());
  EXPECT_TRUE(shows("Not connected"));
  EXPECT_TRUE(shows("Folder path"));
  ASSERT_TRUE(click("Connect"));
  ASSERT_TRUE(frames_until([&] { return st->connected_id && !st->listing_busy; }));
  gui.frame(draw());
  EXPECT_TRUE(shows("Connected."));
  EXPECT_TRUE(shows("(empty)"));
  EXPECT_TRUE(st->sidebar_collapsed);
  EXPECT_TRUE(enabled_button("Disconnect"));
  // A new folder through its prompt.
  ASSERT_TRUE(click(tr("s3.new_folder")));
  gui.settle(draw());
  gui.type("docs");  // the empty field takes the focus
  gui.frame(draw());
  ASSERT_TRUE(click("Create"));
  ASSERT_TRUE(frames_until([&] { return !st->op_busy && !st->listing_busy && !st->listing.empty(); }));
  EXPECT_TRUE(fs::is_directory(dir.path / "store" / "docs"));
  // An upload from the native picker (answered by the test), then F5 lists it.
  write_file(dir.path / "local" / "report.txt", "twelve bytes");
  next_pick = (dir.path / "local" / "report.txt").string();
  ASSERT_TRUE(click(tr("s3.upload_file")));
  ASSERT_TRUE(frames_until([&] { return !st->checking_destination && st->transfers.empty() && !st->listing_busy; }));
  EXPECT_EQ(read_file(dir.path / "store" / "report.txt"), "twelve bytes");
  gui.press_key(window::Key::F5, {}, draw());
  ASSERT_TRUE(frames_until([&] { return !st->listing_busy && shows("report.txt"); }));
  EXPECT_TRUE(shows("docs"));
  // Download it, then again: the local conflict, answered with Keep both.
  open_row_menu("report.txt");
  ASSERT_TRUE(click("\u2b07 Download"));
  ASSERT_TRUE(frames_until([&] { return settled() && fs::exists(dir.path / "Downloads" / "report.txt"); }));
  open_row_menu("report.txt");
  ASSERT_TRUE(click("\u2b07 Download"));
  // The destination is looked at off the GUI thread: the question comes once that has answered.
  ASSERT_TRUE(frames_until([&] { return window_shown("An item already exists at the destination"); }));
  gui.settle(draw(), 3);
  ASSERT_TRUE(click("Keep both"));
  ASSERT_TRUE(frames_until([&] { return settled() && fs::exists(dir.path / "Downloads" / "report (1).txt"); }));
  EXPECT_EQ(read_file(dir.path / "Downloads" / "report (1).txt"), "twelve bytes");
  // Rename: a name with a slash stays in the prompt with the error; a good one renames.
  open_row_menu("report.txt");
  ASSERT_TRUE(click("Rename"));
  gui.frame(draw());
  ASSERT_TRUE(st->rename_index);
  EXPECT_EQ(st->rename_text, "report.txt");
  EXPECT_TRUE(shows("Rename \u201creport.txt\u201d to:"));
  st->rename_text = "a/b";
  gui.frame(draw());
  ASSERT_TRUE(click("Rename"));
  gui.frame(draw());
  EXPECT_TRUE(st->rename_index);
  EXPECT_TRUE(shows("\u2715 Use a single name without \u201c/\u201d or \u201c\\\u201d."));
  st->rename_text = "final.txt";
  ASSERT_TRUE(click("Rename"));
  ASSERT_TRUE(frames_until([&] { return !st->op_busy && !st->listing_busy && shows("final.txt"); }));
  EXPECT_TRUE(fs::exists(dir.path / "store" / "final.txt"));
  EXPECT_FALSE(fs::exists(dir.path / "store" / "report.txt"));
  // Delete through its confirmation.
  open_row_menu("final.txt");
  ASSERT_TRUE(click("Delete"));
  gui.settle(draw(), 3);
  EXPECT_TRUE(window_shown("Delete object?"));
  EXPECT_TRUE(shows("This object will be permanently deleted. This cannot be undone."));
  ASSERT_TRUE(click("Delete"));
  ASSERT_TRUE(frames_until([&] { return !st->op_busy && !st->listing_busy && !shows("final.txt"); }));
  EXPECT_FALSE(fs::exists(dir.path / "store" / "final.txt"));
  // Disconnect opens the list column again.
  ASSERT_TRUE(click("Disconnect"));
  gui.frame(draw());
  EXPECT_FALSE(st->connected_id);
  EXPECT_FALSE(st->sidebar_collapsed);
  EXPECT_TRUE(shows("Not connected"));
}

// A removal held at its write and a save made right after it: the save waits in line behind
// the removal, and both are in the file; the page shows the file's list.
TEST_F(S3Page, ARemovalAndASaveMadeOneAfterTheOtherBothLand) {
  Profile old = new_profile("Old shelf", "local-mount");
  old.bucket = (dir.path / "store").string();
  ASSERT_TRUE(save_profiles({old}));
  ASSERT_TRUE(store_profile_secret(old.id, ""));
  st.emplace(new_s3_tab(dir.path / "Downloads"));
  ASSERT_TRUE(frames_until([&] { return !st->profiles_loading; }));
  ASSERT_EQ(st->profiles.size(), 1u);
  auto hold = std::make_shared<s3test::Hold>();
  s3test::LetGo go{hold};
  auto real = st->file.io.save;
  st->file.io.save = [hold, real](const std::vector<Profile>& list) {
    hold->step();
    return real(list);
  };
  gui.settle(draw());
  const auto* more = gui.find(ItemKind::Button, "\u2022\u2022\u2022");
  ASSERT_TRUE(more);
  gui.click_at(more->rect.center(), draw());
  gui.settle(draw());
  ASSERT_TRUE(click("Remove"));
  gui.settle(draw(), 3);
  ASSERT_TRUE(click("Remove integration"));
  ASSERT_TRUE(frames_until([&] { return hold->is_entered(); })) << "no write started";
  // While the removal's write hangs, a new integration is saved.
  ASSERT_TRUE(click(tr("s3.new_integration_button")));
  gui.settle(draw());
  gui.type("Shelf");
  gui.frame(draw());
  choose_provider("Amazon S3", "Desktop / mounted storage (NAS)");
  type_into("s3_bucket", (dir.path / "store").string());
  ASSERT_TRUE(click("Save"));
  for (int i = 0; i < 3; ++i) gui.frame(draw());
  EXPECT_TRUE(st->editor && st->editor->save_busy) << "the save waits behind the removal";
  hold->let_go();
  ASSERT_TRUE(frames_until([&] { return !st->editor && work.in_flight() == 0; }));
  gui.frame(draw());
  auto stored = load_profiles();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].name, "Shelf");
  ASSERT_EQ(st->profiles.size(), 1u);
  EXPECT_EQ(st->profiles[0].name, "Shelf");
  EXPECT_EQ(st->selected_id, st->profiles[0].id);
  EXPECT_EQ(hold->calls.load(), 2);
  EXPECT_TRUE(shows("Shelf"));
  EXPECT_FALSE(shows("Old shelf"));
}

// Each confirmation shows alone, in its order, over a page that takes no clicks; Escape writes
// its cancel answer.
TEST_F(S3Page, ConfirmationsInTheirOrderWithTheirEscapeAnswers) {
  st->profiles = {new_profile("Alpha", "minio")};
  st->profiles[0].bucket = "media";
  st->selected_id = st->profiles[0].id;
  st->listing = {{std::nullopt, "docs", "docs", 0, true}};
  st->confirm_remove = st->profiles[0].id;
  st->confirm_delete = 0;
  st->pending_upload = UploadRequest{"/tmp/x", "x", true};
  gui.settle(draw(), 3);
  EXPECT_TRUE(window_shown("Remove integration?"));
  EXPECT_FALSE(window_shown("Delete folder and its contents?"));
  EXPECT_TRUE(shows("MinIO \u00b7 media"));
  // The page behind takes no clicks.
  const auto* connect = gui.find(ItemKind::Button, "Connect");
  ASSERT_TRUE(connect);
  gui.click_at(connect->rect.center(), draw());
  EXPECT_FALSE(st->connecting);
  gui.press_key(window::Key::Escape, {}, draw());
  EXPECT_FALSE(st->confirm_remove);
  gui.settle(draw(), 3);
  EXPECT_TRUE(window_shown("Delete folder and its contents?"));
  EXPECT_TRUE(shows("Every object under this folder prefix will be permanently deleted. This cannot be undone."));
  ASSERT_TRUE(click("Cancel"));
  EXPECT_FALSE(st->confirm_delete);
  gui.settle(draw(), 3);
  EXPECT_TRUE(window_shown("An item with this name already exists"));
  EXPECT_TRUE(shows("Replacing a folder merges its contents and replaces files with matching names."));
  gui.press_key(window::Key::Escape, {}, draw());
  EXPECT_FALSE(st->pending_upload);
  st->pending_download = DownloadRequest{st->listing[0], "/tmp/dl/docs", "docs"};
  gui.settle(draw(), 3);
  EXPECT_TRUE(window_shown("An item already exists at the destination"));
  EXPECT_TRUE(shows("/tmp/dl/docs"));
  gui.press_key(window::Key::Escape, {}, draw());
  EXPECT_FALSE(st->pending_download);
  gui.settle(draw());
  EXPECT_TRUE(shows("Not connected"));
}

// A missing bucket's offer, a status line and an error line at once: the page's body leaves
// them room, so the error and its Dismiss are on the page, not below its foot.
TEST_F(S3Page, TheLinesUnderTheBodyStayOnThePage) {
  st->profiles = {new_profile("Alpha", "minio")};
  st->profiles[0].bucket = "media";
  st->selected_id = st->profiles[0].id;
  st->missing_bucket = st->profiles[0].id;
  st->status_line = "Checking the bucket";
  st->error_line = "list: NoSuchBucket: The specified bucket does not exist";
  gui.settle(draw(), 4);
  const auto* error = gui.find(ItemKind::Text, "\u2715 list: NoSuchBucket: The specified bucket does not exist");
  ASSERT_TRUE(error);
  EXPECT_LE(error->rect.max.y, gui.display().y) << "the error line is below the page";
  const auto* dismiss = gui.find(ItemKind::Button, "dismiss");
  ASSERT_TRUE(dismiss);
  EXPECT_LE(dismiss->rect.max.y, gui.display().y);
  // Its Dismiss, on the page, answers.
  ASSERT_TRUE(click("dismiss"));
  EXPECT_FALSE(st->error_line);
}

// Two running transfers: the header with Cancel all, a block each with its bytes, rate line and
// its own lanes; a Cancel removes that one. The Activity card cancels the same way.
TEST_F(S3Page, TransfersShowTheirProgressAndCancel) {
  auto make = [&](std::uint64_t job, bool upload, std::uint64_t done, std::uint64_t total) {
    S3Transfer t;
    t.label = upload ? "Uploading big.bin" : "Downloading a.txt";
    t.integration = "Shelf";
    t.started = now - std::chrono::seconds(10);
    t.progress = std::make_shared<ProgressCell>();
    t.progress->set(done, total);
    t.lanes = std::make_shared<s3::LaneStats>();
    t.job = job;
    t.upload = upload;
    return t;
  };
  st->transfers.push_back(make(1, true, 50'000'000, 100'000'000));
  st->transfers.push_back(make(2, false, 0, 0));
  {
    std::lock_guard lk(st->transfers[0].lanes->m);
    s3::LaneRecord r;
    r.addrs = {"10.0.0.1"};
    r.counters = {std::make_shared<std::atomic<std::uint64_t>>(20'000'000)};
    r.started = now - std::chrono::seconds(10);
    st->transfers[0].lanes->record = std::move(r);
  }
  gui.settle(draw());
  EXPECT_TRUE(shows("Transfers (2)"));
  EXPECT_TRUE(enabled_button("Cancel all"));
  EXPECT_TRUE(shows("\u2b06 Uploading big.bin \u00b7 Shelf"));
  EXPECT_TRUE(shows("50.0 MB / 100.0 MB"));
  EXPECT_TRUE(shows(format_rate(5'000'000) + " \u00b7 ETA 0:10"));
  EXPECT_TRUE(shows("    \u21c4 10.0.0.1: 2.0 MB/s (20.0 MB)"));
  EXPECT_TRUE(shows("0 B / 0 B"));
  EXPECT_TRUE(shows(format_rate(0) + " \u00b7 ETA \u2014"));
  ASSERT_TRUE(click("Cancel"));  // the first block's
  ASSERT_EQ(st->transfers.size(), 1u);
  EXPECT_EQ(st->transfers[0].job, 2u);
  EXPECT_EQ(st->status_line, "Transfer canceled");
  gui.frame(draw());
  EXPECT_FALSE(shows("Cancel all"));  // one transfer: no header
  st->status_line.reset();
  auto card = [&] { draw_activity_storage_card(*st, now); };
  gui.settle(card);
  EXPECT_TRUE(shows("Storages"));
  ASSERT_TRUE(gui.click_button("Cancel", card));
  EXPECT_TRUE(st->transfers.empty());
  EXPECT_EQ(st->status_line, "Transfer canceled");
}

// What the test does to a store's reads and part writes: breaks them, holds one, and counts.
struct Steps {
  std::mutex m;
  std::optional<std::uint64_t> break_reads_from;  // reads at or after this offset fail
  std::optional<std::size_t> break_part;          // this part's sends fail
  std::vector<std::uint64_t> reads;               // offsets read, in order
  std::vector<std::size_t> parts;                 // parts sent, in order
  std::shared_ptr<s3test::Hold> hold_read;        // the first read from then on waits
  std::shared_ptr<s3test::Hold> hold_complete;    // the first completion from then on waits
};

runtime::Task<void> held(std::shared_ptr<s3test::Hold> h) {
  if (!h) co_return;
  auto wait = [h] { h->step(); };
  co_await runtime::spawn_blocking(std::move(wait));
}

class StepSink : public objstore::PartSink {
 public:
  StepSink(std::unique_ptr<objstore::PartSink> inner, std::shared_ptr<Steps> steps)
      : inner_(std::move(inner)), steps_(std::move(steps)) {}
  runtime::Task<Result<std::string>> upload_part(std::size_t index, std::uint64_t offset, std::string data,
                                                 objstore::BodyProgress progress) override {
    {
      std::lock_guard lk(steps_->m);
      steps_->parts.push_back(index);
      if (steps_->break_part == index) co_return fail("put part {}: connection reset by peer", index + 1);
    }
    co_return co_await inner_->upload_part(index, offset, std::move(data), std::move(progress));
  }
  runtime::Task<Result<objstore::ObjectMeta>> complete(std::vector<std::string> tokens, std::uint64_t total) override {
    std::shared_ptr<s3test::Hold> h;
    {
      std::lock_guard lk(steps_->m);
      h = steps_->hold_complete;
    }
    co_await held(h);
    co_return co_await inner_->complete(std::move(tokens), total);
  }
  runtime::Task<Result<void>> abort() override { return inner_->abort(); }
  std::size_t max_parallel() const override { return inner_->max_parallel(); }
  std::string resume_token() const override { return inner_->resume_token(); }
  runtime::Task<Result<std::vector<objstore::HeldPart>>> held_parts(std::uint64_t part_size) override {
    return inner_->held_parts(part_size);
  }
  bool completion_refused() const override { return inner_->completion_refused(); }

 private:
  std::unique_ptr<objstore::PartSink> inner_;
  std::shared_ptr<Steps> steps_;
};

// A local folder store whose reads and part writes go through the test's steps.
class StepStore : public objstore::Store {
 public:
  StepStore(objstore::StorePtr inner, std::shared_ptr<Steps> steps) : inner_(std::move(inner)), steps_(std::move(steps)) {}
  std::string_view kind() const override { return inner_->kind(); }
  runtime::Task<Result<objstore::ObjectMeta>> head(objstore::Path path) override { return inner_->head(std::move(path)); }
  runtime::Task<Result<std::string>> get_range(objstore::Path path, objstore::GetRange range,
                                               std::optional<std::string> if_match) override {
    std::shared_ptr<s3test::Hold> h;
    {
      std::lock_guard lk(steps_->m);
      steps_->reads.push_back(range.offset);
      if (steps_->break_reads_from && range.offset >= *steps_->break_reads_from)
        co_return fail("get {}: connection reset by peer", path.str());
      h = steps_->hold_read;
    }
    co_await held(h);
    co_return co_await inner_->get_range(std::move(path), range, std::move(if_match));
  }
  runtime::Task<Result<objstore::ObjectMeta>> put(objstore::Path path, std::string body) override {
    return inner_->put(std::move(path), std::move(body));
  }
  runtime::Task<Result<std::unique_ptr<objstore::PartSink>>> start_parts(objstore::Path path) override {
    auto sink = co_await inner_->start_parts(std::move(path));
    if (!sink) co_return fail(sink.error());
    co_return std::make_unique<StepSink>(std::move(*sink), steps_);
  }
  runtime::Task<Result<std::unique_ptr<objstore::PartSink>>> resume_parts(objstore::Path path, std::string token) override {
    auto sink = co_await inner_->resume_parts(std::move(path), std::move(token));
    if (!sink) co_return fail(sink.error());
    co_return std::make_unique<StepSink>(std::move(*sink), steps_);
  }
  runtime::Task<Result<objstore::ListPage>> list_page(objstore::Path prefix, bool delimited,
                                                      std::optional<std::string> token) override {
    return inner_->list_page(std::move(prefix), delimited, std::move(token));
  }
  runtime::Task<Result<void>> remove(objstore::Path path) override { return inner_->remove(std::move(path)); }
  runtime::Task<Result<void>> copy(objstore::Path from, objstore::Path to) override {
    return inner_->copy(std::move(from), std::move(to));
  }

 private:
  objstore::StorePtr inner_;
  std::shared_ptr<Steps> steps_;
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 + i / 4093);
  return s;
}

class S3PageRetry : public S3Page {
 protected:
  // The page connected to the folder store/ through the test's steps, one range or part at
  // a time.
  void connect() {
    st->profiles = {new_profile("Shelf", "local-mount")};
    st->profiles[0].bucket = (dir.path / "store").string();
    st->selected_id = st->connected_id = st->profiles[0].id;
    s3::StorageBackend b;
    b.profile = st->profiles[0];  // its id names the upload journal
    b.client = objstore::StorePtr(std::make_shared<StepStore>(*objstore::make_local({(dir.path / "store").string()}), steps));
    st->backend = std::move(b);
    st->parallel = 1;
  }
  template <class T>
  std::vector<T> taken(std::vector<T> Steps::*list) {
    std::lock_guard lk(steps->m);
    return std::exchange((*steps).*list, {});
  }
  std::shared_ptr<Steps> steps = std::make_shared<Steps>();
};

// A download broken at its third range keeps the first two: its row offers Retry, the target
// is not there; the Retry's row starts at the bytes kept, only the third range is read, and
// the file is the object's bytes. A second broken download's Dismiss removes what it kept.
TEST_F(S3PageRetry, ARetriedDownloadGoesOnFromTheBytesItKept) {
  constexpr std::uint64_t kRange = objstore::kDownloadRange;
  const std::string body = pattern(2 * kRange + 4096);
  write_file(dir.path / "store" / "big.bin", body);
  connect();
  {
    std::lock_guard lk(steps->m);
    steps->break_reads_from = 2 * kRange;
  }
  const fs::path target = dir.path / "Downloads" / "big.bin";
  ObjectEntry e{std::nullopt, "big.bin", "big.bin", body.size(), false};
  spawn_download(*st, rt.executor(), DownloadRequest{e, target.string(), std::nullopt});
  ASSERT_TRUE(frames_until([&] { return st->transfers.empty() && st->ended.size() == 1; }));
  gui.frame(draw());
  EXPECT_TRUE(enabled_button(tr("common.retry")));
  EXPECT_FALSE(fs::exists(target));
  ASSERT_EQ(objstore::part_files_of(target).size(), 1u);
  EXPECT_EQ(taken(&Steps::reads), (std::vector<std::uint64_t>{0, kRange, 2 * kRange}));

  auto hold = std::make_shared<s3test::Hold>();
  s3test::LetGo let_go{hold};
  {
    std::lock_guard lk(steps->m);
    steps->break_reads_from.reset();
    steps->hold_read = hold;
  }
  ASSERT_TRUE(click(tr("common.retry")));
  ASSERT_TRUE(frames_until([&] { return hold->is_entered(); }));
  gui.frame(draw());
  const std::string kept = tr_fill("s3.progress_frac", "{done} / {total}",
                                   {{"done", format_bytes(static_cast<std::int64_t>(2 * kRange))},
                                    {"total", format_bytes(static_cast<std::int64_t>(body.size()))}});
  EXPECT_TRUE(shows(kept)) << kept;
  hold->let_go();
  ASSERT_TRUE(frames_until([&] { return settled(); }));
  EXPECT_TRUE(st->ended.empty());
  EXPECT_EQ(taken(&Steps::reads), std::vector<std::uint64_t>{2 * kRange});
  EXPECT_TRUE(read_file(target) == body);
  EXPECT_TRUE(objstore::part_files_of(target).empty());

  // Broken again into another file, then dismissed: nothing of it stays.
  {
    std::lock_guard lk(steps->m);
    steps->break_reads_from = kRange;
    steps->hold_read.reset();
  }
  const fs::path other = dir.path / "Downloads" / "again.bin";
  spawn_download(*st, rt.executor(), DownloadRequest{e, other.string(), std::nullopt});
  ASSERT_TRUE(frames_until([&] { return st->transfers.empty() && st->ended.size() == 1; }));
  ASSERT_EQ(objstore::part_files_of(other).size(), 1u);
  gui.frame(draw());
  ASSERT_TRUE(click(tr("s3.dismiss")));
  EXPECT_TRUE(st->ended.empty());
  EXPECT_TRUE(objstore::part_files_of(other).empty());
  EXPECT_FALSE(fs::exists(other));
}

// An upload broken at its second part fails with the first held by the store; its Retry sends
// the second and third only, and while the store assembles the object the row says so.
TEST_F(S3PageRetry, AnUploadsRetryGoesOnFromTheHeldPartsAndShowsItsFinishing) {
  const std::string body = pattern(2 * objstore::kPartSize + 1000);  // above one put's 8 MiB
  write_file(dir.path / "local" / "up.bin", body);
  connect();
  {
    std::lock_guard lk(steps->m);
    steps->break_part = 1;
  }
  spawn_upload(*st, rt.executor(), UploadRequest{(dir.path / "local" / "up.bin").string(), "up.bin", false}, "");
  ASSERT_TRUE(frames_until([&] { return st->transfers.empty() && st->ended.size() == 1; }));
  EXPECT_EQ(taken(&Steps::parts), (std::vector<std::size_t>{0, 1}));
  EXPECT_FALSE(fs::exists(dir.path / "store" / "up.bin"));

  auto hold = std::make_shared<s3test::Hold>();
  s3test::LetGo let_go{hold};
  {
    std::lock_guard lk(steps->m);
    steps->break_part.reset();
    steps->hold_complete = hold;
  }
  gui.frame(draw());
  ASSERT_TRUE(click(tr("common.retry")));
  ASSERT_TRUE(frames_until([&] { return hold->is_entered(); }));
  gui.frame(draw());
  EXPECT_TRUE(shows(tr("s3.finishing")));
  EXPECT_EQ(taken(&Steps::parts), (std::vector<std::size_t>{1, 2}));
  hold->let_go();
  ASSERT_TRUE(frames_until([&] { return settled(); }));
  EXPECT_TRUE(st->ended.empty());
  EXPECT_TRUE(read_file(dir.path / "store" / "up.bin") == body);
}

// The page drawn with the window's own fonts and spacing in the central panel's size, connected to a local
// folder with two entries listed and a failed and a cancelled transfer kept, in every language.
class S3PageLayout : public S3Page {
 protected:
  void SetUp() override {
    ImGuiContext* before = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(gui.context());
    install_text_styles(*ImGui::GetIO().Fonts, 1.0f);
    apply_palette(light_palette(), ImGui::GetStyle());
    apply_spacing(ImGui::GetStyle());
    ImGui::SetCurrentContext(before);
    gui.set_display({1070, 880});
    S3Page::SetUp();
  }
  void connected_with_ended() {
    Profile p = new_profile("NAS share", "local-mount");
    p.bucket = (dir.path / "store").string();
    st->profiles = {p};
    st->selected_id = p.id;
    s3::StorageBackend be;
    be.client = objstore::make_local({p.bucket}).value();
    be.kind = s3::BackendKind::LocalMount;
    st->backend = std::move(be);
    st->connected_id = p.id;
    st->sidebar_collapsed = true;
    st->status_line = tr("s3.connected");
    st->listing = {{std::nullopt, "photos", "photos", 0, true}, {std::nullopt, "reports", "reports", 0, true}};
    EndedTransfer failed;
    failed.job = 1;
    failed.label = tr_fill("s3.uploading", "Uploading {name}", {{"name", "holiday video.mp4"}});
    failed.integration = p.name;
    failed.integration_id = p.id;
    failed.upload = true;
    failed.failure = storage_failure_words(Error(ErrorKind::kUnreachable, "put holiday video.mp4: connect refused"));
    EndedTransfer cancelled;
    cancelled.job = 2;
    cancelled.label = tr_fill("s3.downloading_folder", "Downloading {name}/", {{"name", "photos"}});
    cancelled.integration = p.name;
    cancelled.integration_id = p.id;
    cancelled.cancelled = true;
    cancelled.failure = cancelled_words();
    st->ended = {failed, cancelled};
  }
  const window::DrawnItem* item(std::string_view label) {
    for (const auto& it : gui.record().items)
      if (it.label == label) return &it;
    return nullptr;
  }
};

TEST_F(S3PageLayout, EndedRowsAndSortChoicesStayInsideTheirPanels) {
  for (const char* lang : {"en", "de", "es", "fr", "it", "pl", "ru", "sv", "uk"}) {
    SCOPED_TRACE(lang);
    resolve_ui_language(lang);
    connected_with_ended();
    gui.settle(draw(), 4);
    // The sort choices: each label with a button's padding on both sides, the last one ending
    // no farther right than the row of buttons above it (the refresh button at the panel's edge).
    const auto* refresh = item("\u21bb");
    ASSERT_TRUE(refresh);
    for (const std::string& label : {tr("s3.column_name"), tr("s3.column_size")}) {
      const auto* choice = item(label);
      ASSERT_TRUE(choice) << label;
      ImGuiContext* before = ImGui::GetCurrentContext();
      ImGui::SetCurrentContext(gui.context());
      const float text_w = ImGui::CalcTextSize(label.c_str()).x;
      const float pad = ImGui::GetStyle().FramePadding.x;
      ImGui::SetCurrentContext(before);
      EXPECT_GE(choice->rect.max.x - choice->rect.min.x, text_w + 2 * pad - 0.5f) << label;
      EXPECT_LE(choice->rect.max.x, refresh->rect.max.x + 0.5f) << label << " reaches past the panel's edge";
    }
    // Every line and button of both ended rows is wholly inside the panel that draws it.
    int seen = 0;
    for (const auto& e : st->ended) {
      const std::string words = (e.cancelled ? "" : "\u2715 ") + e.failure.shown;
      for (const std::string& label : {words, tr("common.retry"), tr("s3.dismiss")})
        for (const auto& it : gui.record().items) {
          if (it.label != label) continue;
          const auto panel = gui.window_state(it.window);
          ASSERT_TRUE(panel) << it.window;
          EXPECT_GE(it.rect.min.y, panel->rect.min.y - 0.5f) << label;
          EXPECT_LE(it.rect.max.y, panel->rect.max.y + 0.5f) << label << " is cut by the bottom of " << it.window;
          ++seen;
        }
    }
    EXPECT_GE(seen, 6);
    // ... and the listing's rows stay wholly inside the browser above them.
    const auto browser = gui.window_state("s3_browser_scroll");
    ASSERT_TRUE(browser);
    for (const char* name : {"photos", "reports"}) {
      const auto* row = item(name);
      ASSERT_TRUE(row) << name;
      EXPECT_LE(row->rect.max.y, browser->rect.max.y + 0.5f) << name << " is cut by the bottom of the browser";
    }
  }
  resolve_ui_language("en");
}

// The page's own symbols have glyphs in the text styles it draws them with (no boxes).
TEST(S3PageGlyphs, EverySymbolOfThePageHasAGlyph) {
  ImGuiContext* ctx = ImGui::CreateContext();
  const auto& styles = install_text_styles(*ImGui::GetIO().Fonts, 1.0f);
  unsigned char* px = nullptr;
  int w = 0, h = 0;
  ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&px, &w, &h);
  const char* symbols[] = {"\u21bb", "\u2039", "\u203a", "\u2022", "\u2b06", "\u2b07", "\u2715", "\u26a0", "\u2713",
                           "\u26a1", "\u2191", "\u2193", "\u2014", "\u00b7", "\u201c", "\u201d", "\u21c4", "\u2026"};
  for (const char* sym : symbols)
    for (char32_t c : window::decode_utf8(sym))
      for (ImFont* f : {styles.body, styles.heading})
        EXPECT_TRUE(window::font_has_glyph(*f, c)) << "U+" << std::hex << static_cast<unsigned>(c);
  ImGui::DestroyContext(ctx);
}

}  // namespace
}  // namespace kavri::gui
