// The storage page in the real window under Xvfb, captured to PNG artefacts: the empty list,
// the list while it is read, the editor of each kind of storage, a connected browser, running transfers with lane lines,
// each confirmation, in the light and the dark theme and in every language. Each capture is
// checked to hold the theme's panel fill.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include <kavri/objstore/store.hpp>

#include "i18n/i18n.hpp"
#include "kavri/test_gui/shots.hpp"
#include "kavri/test_gui/xvfb.hpp"
#include "s3_tab/failure_words.hpp"
#include "s3_tab/s3_page.hpp"
#include "shell/app.hpp"

using namespace kavri;
using namespace kavri::gui;

namespace {

namespace fs = std::filesystem;

KAVRI_TESTS_UNDER_XVFB()

fs::path store_dir() { return fs::temp_directory_path() / ("kavri_s3_shots_store_" + std::to_string(::getpid())); }

// Three integrations of different kinds, the second one selected.
void integrations(S3TabState& st) {
  // The order of this list is a contract: scenes below reach profiles by index, with 0 the
  // amazon-s3 "Team bucket" and 1 the "NAS share". A new entry belongs at the end, or the
  // confirmation and missing-bucket scenes change subject.
  Profile a = new_profile("Team bucket", "amazon-s3");
  a.bucket = "team-media";
  a.region = "eu-central-1";
  Profile b = new_profile("NAS share", "local-mount");
  b.bucket = store_dir().string();
  Profile c = new_profile("Archive", "azure-blob");
  c.bucket = "archive";
  c.access_key = "kavriarchive";
  Profile d = new_profile("Drive", "google-drive");
  d.bucket = "Google Drive";
  Profile e = new_profile("Backups", "google-cloud");
  e.bucket = "backups-2026";
  st.profiles = {a, b, c, d, e};
  // The initializer list above copied the profiles, so b is still intact here and its id matches
  // that of the second entry.
  st.selected_id = b.id;
}

// The local folder connected, its top level listed.
void connected(S3TabState& st) {
  integrations(st);
  // The folder is really created, but nothing is put in it. The rows shown come from the
  // hand-written listing below, so the capture doesn't depend on what is on the disk.
  fs::create_directories(store_dir());
  s3::StorageBackend be;
  be.client = objstore::make_local({store_dir().string()}).value();
  be.kind = s3::BackendKind::LocalMount;
  st.backend = std::move(be);
  // Scenes that build ended transfers dereference connected_id, so they must call this setup
  // first.
  st.connected_id = st.selected_id;
  st.sidebar_collapsed = true;
  st.status_line = tr("s3.connected");
  // Folders come first and carry no time, a zero size and a true flag. Positions matter: resize(2)
  // in later scenes keeps just the two folders, and the local overwrite scene takes entry 4,
  // notes.txt, so it needs all five rows.
  st.listing = {{std::nullopt, "photos", "photos", 0, true},
                {std::nullopt, "reports", "reports", 0, true},
                {1765900000, "budget-2026.xlsx", "budget-2026.xlsx", 48'213, false},
                {1765000000, "holiday video.mp4", "holiday video.mp4", 1'825'361'920, false},
                {1760000000, "notes.txt", "notes.txt", 812, false}};
}

// Builds a transfer frozen at a given point: done and total are stored once and no work runs
// behind them. An empty lanes list leaves the lane statistics allocated but without a record,
// which gives a row with no lane addresses.
S3Transfer transfer(std::uint64_t job, bool upload, std::string label, std::uint64_t done, std::uint64_t total,
                    std::vector<std::string> lanes) {
  S3Transfer t;
  t.label = std::move(label);
  t.integration = "NAS share";
  // The start is set twelve seconds back, so the elapsed time is not close to zero when the row is
  // drawn.
  t.started = std::chrono::steady_clock::now() - std::chrono::seconds(12);
  t.progress = std::make_shared<ProgressCell>();
  t.progress->set(done, total);
  t.lanes = std::make_shared<s3::LaneStats>();
  if (!lanes.empty()) {
    s3::LaneRecord r;
    r.addrs = lanes;
    // The bytes done are split evenly over the lanes by integer division: 734,003,200 over two
    // addresses gives 367,001,600 each. A remainder would be dropped, so lane sums can fall just
    // short of done.
    for (std::size_t i = 0; i < lanes.size(); ++i)
      r.counters.push_back(std::make_shared<std::atomic<std::uint64_t>>(done / lanes.size()));
    r.started = t.started;
    t.lanes->record = std::move(r);
  }
  t.job = job;
  t.upload = upload;
  return t;
}

using PageSetup = std::function<void(S3TabState&)>;

// Returns a closure that is run later, when the scene is shot, so it captures by value. The theme
// and language are captured as bare pointers and must outlive the scenes; the string literals
// passed here do.
std::function<void(App&)> page(const char* theme, PageSetup setup, const char* language = "en") {
  return [=](App& a) {
    a.settings.theme = theme;
    a.settings.language = language;
    // This has to come before setup runs, because the setups call tr and tr_fill, whose text would
    // otherwise be in the language of an earlier scene.
    resolve_ui_language(language);
    a.set_page(Page::Storages);
    // A new tab state for each scene keeps editors, transfers and confirmations of one capture out
    // of the next.
    a.s3.emplace(new_s3_tab(fs::temp_directory_path() / "Downloads"));
    a.s3->profiles_loading = false;  // the scene's list stands for the one read
    // Setup runs last so that it can override the defaults above, as the loading scene does by
    // turning profiles_loading on again. An empty function, as in the "empty_" scenes, leaves the
    // new tab untouched.
    if (setup) setup(*a.s3);
  };
}

PageSetup editor(const char* provider, bool editing = false) {
  return [=](S3TabState& st) {
    integrations(st);
    IntegrationForm f;
    f.provider_id = provider;
    f.name = "New storage";
    // The std::string makes this a comparison of text; two const char* would be compared by
    // address.
    f.bucket = provider == std::string("local-mount") ? "" : "media";
    f.endpoint = provider == std::string("minio") ? "http://127.0.0.1:9000" : "";
    f.allow_http = provider == std::string("minio");
    if (editing) f.editing_id = st.profiles[0].id;
    st.editor = std::move(f);
  };
}

}  // namespace

TEST(S3PageXvfb, ListEditorBrowserTransfersAndConfirmations) {
  test_gui::ShotProfile profile("s3_page_xvfb");
  test_gui::ShotRun run{.out = fs::path(KAVRI_ARTEFACTS)};
  std::vector<test_gui::Scene> scenes;
  // This only records a scene; nothing is drawn until shoot_all. The name matters beyond its
  // label, since the pixel check at the end works out the theme from it.
  auto add = [&](std::string name, const char* theme, PageSetup s, const char* lang = "en") {
    scenes.push_back({std::move(name), page(theme, std::move(s), lang)});
  };
  for (const char* theme : {"light", "dark"}) {
    const std::string t = theme;
    add("empty_" + t, theme, {});
    // The list while the file is read (a read that never answers stands for a slow disk).
    add("loading_" + t, theme, [](S3TabState& st) {
      st.profiles_loading = true;
      st.read_step = st.file_steps = 1;
    });
    add("list_" + t, theme, integrations);
    add("editor_s3_" + t, theme, editor("amazon-s3"));
    add("editor_minio_http_" + t, theme, editor("minio"));
    add("editor_azure_" + t, theme, editor("azure-blob"));
    add("editor_gcs_" + t, theme, editor("google-cloud"));
    add("editor_local_" + t, theme, editor("local-mount"));
    add("editor_drive_" + t, theme, editor("google-drive", true));
    add("editor_drive_consent_" + t, theme, [](S3TabState& st) {
      // editor() only returns a setup, so the second call runs it at once. It must run first, as
      // it fills st.editor, which the next lines dereference.
      editor("google-drive")(st);
      st.editor->signin_busy = true;
      st.editor->consent_url =
          "https://accounts.google.com/o/oauth2/v2/auth?response_type=code&client_id=1234567890-abcdef.apps."
          "googleusercontent.com&redirect_uri=http%3A%2F%2F127.0.0.1%3A40123%2Fcallback&scope=https%3A%2F%2F"
          "www.googleapis.com%2Fauth%2Fdrive.file&state=Qm9vdHN0cmFwU3RhdGUx";
    });
    add("browser_" + t, theme, connected);
    add("transfers_" + t, theme, [](S3TabState& st) {
      connected(st);
      st.listing.resize(2);  // the transfers in view below a short listing
      // About 40 percent done over two lanes; the download below stands at exactly 25 percent with
      // no lanes.
      st.transfers.push_back(transfer(1, true, "Uploading holiday video.mp4", 734'003'200, 1'825'361'920,
                                      {"192.168.1.20", "10.0.0.7"}));
      st.transfers.push_back(transfer(2, false, "Downloading photos/", 52'428'800, 209'715'200, {}));
    });
    add("confirm_remove_" + t, theme, [](S3TabState& st) {
      integrations(st);
      st.confirm_remove = st.profiles[1].id;
    });
    add("confirm_delete_" + t, theme, [](S3TabState& st) {
      connected(st);
      st.confirm_delete = 0;
    });
    add("confirm_discard_" + t, theme, [](S3TabState& st) {
      editor("amazon-s3")(st);
      st.confirm_discard = true;
    });
    add("confirm_remote_" + t, theme, [](S3TabState& st) {
      connected(st);
      st.pending_upload = UploadRequest{"/home/ann/photos", "photos", true};
    });
    add("confirm_local_" + t, theme, [](S3TabState& st) {
      connected(st);
      st.pending_download = DownloadRequest{st.listing[4], "/home/ann/Downloads/notes.txt", std::nullopt};
    });
    add("missing_bucket_" + t, theme, [](S3TabState& st) {
      integrations(st);
      // Moves the selection from the NAS share to the amazon-s3 profile, so that the missing
      // bucket belongs to the integration on show.
      st.selected_id = st.profiles[0].id;
      st.missing_bucket = st.profiles[0].id;
      st.error_line = "list: NoSuchBucket: The specified bucket does not exist";
    });
  }
  // In every language: the Azure editor with the emulator on (its unused rows disabled with
  // their reason), the list with its second lines, and a failed and a cancelled transfer kept
  // with Retry and Dismiss.
  for (const char* lang : {"en", "de", "es", "fr", "it", "pl", "ru", "sv", "uk"}) {
    add(std::string("editor_azure_emulator_") + lang, "light", [](S3TabState& st) {
      editor("azure-blob")(st);
      st.editor->allow_http = true;
      st.editor->endpoint = "https://kavriarchive.blob.core.windows.net";
      st.editor->access_key = "kavriarchive";
    }, lang);
    add(std::string("list_") + lang, "light", integrations, lang);
    add(std::string("ended_") + lang, "light", [](S3TabState& st) {
      connected(st);
      st.listing.resize(2);
      EndedTransfer failed;
      failed.job = 1;
      // The label is filled inside the scene, after page() has set the language, and not while the
      // scenes are being collected.
      failed.label = tr_fill("s3.uploading", "Uploading {name}", {{"name", "holiday video.mp4"}});
      failed.integration = "NAS share";
      failed.integration_id = *st.connected_id;
      failed.upload = true;
      failed.failure = storage_failure_words(
          Error(ErrorKind::kUnreachable, "put holiday video.mp4: connect: Failed to connect to 127.0.0.1 port 4569"));
      st.ended.push_back(failed);
      EndedTransfer cancelled;
      cancelled.job = 2;
      cancelled.label = tr_fill("s3.downloading_folder", "Downloading {name}/", {{"name", "photos"}});
      cancelled.integration = "NAS share";
      cancelled.integration_id = *st.connected_id;
      cancelled.cancelled = true;
      cancelled.failure = cancelled_words();
      st.ended.push_back(cancelled);
    }, lang);
  }
  // English is left out because the theme loop already captures both of these pages in it.
  for (const char* lang : {"de", "es", "fr", "it", "pl", "ru", "sv", "uk"}) {
    add(std::string("editor_s3_") + lang, "light", editor("amazon-s3"), lang);
    add(std::string("browser_") + lang, "dark", [](S3TabState& st) {
      connected(st);
      // The row's label as the page makes it, in the language shown.
      st.transfers.push_back(transfer(1, true, tr_fill("s3.uploading", "Uploading {name}", {{"name", "holiday video.mp4"}}),
                                      734'003'200, 1'825'361'920, {"10.0.0.7"}));
    }, lang);
  }
  // An upload whose parts are all in while the store assembles the object.
  for (const char* lang : {"en", "de", "ru"}) {
    add(std::string("finishing_") + lang, "light", [](S3TabState& st) {
      connected(st);
      st.listing.resize(2);
      st.transfers.push_back(transfer(1, true, tr_fill("s3.uploading", "Uploading {name}", {{"name", "holiday video.mp4"}}),
                                      1'825'361'920, 1'825'361'920, {}));
      // The byte count already equals the total, so this flag is what sets the scene apart from a
      // plain transfer at 100 percent.
      st.transfers.back().progress->set_finishing();
    }, lang);
  }
  const auto shots = test_gui::shoot_all(run, scenes);
  ASSERT_EQ(shots.size(), scenes.size());
  for (const auto& s : shots) {
    // The theme is read back from the name. "list_dark" matches the first test; "browser_de" has
    // no theme in its name but is shot dark, so the second test catches it, while "browser_light"
    // is excluded. "list_de" matches neither and counts as light. A new dark scene must fit one of
    // these patterns.
    const bool dark = s.name.find("_dark") != std::string::npos ||
                      (s.name.starts_with("browser_") && s.name.find("_light") == std::string::npos);
    const bool behind = s.name.starts_with("confirm_");
    // The panel's right margin, where the page draws nothing.
    const int red = test_gui::pixel(s.img, static_cast<int>(s.img.width) - 6, 300)[0];
    // A confirmation dims the page, so red must be strictly below the panel fill: under 243 in
    // light, under 32 in dark. Other scenes must be within 3 of it, 240 to 246 or 29 to 35. EXPECT
    // lets the remaining captures be checked after a mismatch.
    if (behind)
      EXPECT_LT(red, dark ? 0x20 : 0xf3) << s.name << ": behind the backdrop";
    else
      EXPECT_NEAR(red, dark ? 0x20 : 0xf3, 3) << s.name;
  }
  // With an error code, remove_all reports failure without throwing, so a failed cleanup doesn't
  // fail the test. The scenes share this folder, hence its removal only after the last capture.
  std::error_code ec;
  fs::remove_all(store_dir(), ec);
}
