// The Skyvel page's transfers in the real window under Xvfb, captured as PNG artefacts: the
// transfer rows (an upload with its rate, one finishing, a ZIP download before its size is
// known, a paste job counting items and one stopping), the overwrite question, the download
// conflict and the paste conflict, in the light and the dark theme and in the nine languages.
// Each capture is checked to hold a drawn page of the window's size, and the row texts to be
// drawn.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "i18n/i18n.hpp"
#include "kavri/test_gui/shots.hpp"
#include "kavri/test_gui/xvfb.hpp"
#include "kavri/window/record.hpp"
#include "cloud_tab/paste_actions.hpp"
#include "shell/app.hpp"

using namespace kavri;
using namespace kavri::gui;
namespace fs = std::filesystem;

namespace {

KAVRI_TESTS_UNDER_XVFB()

void sign_in(App& app) {
  // Loopback, so the signalling connection of this signed-in page never leaves the machine.
  app.settings.signal = "ws://127.0.0.1:9/ws";
  // The sign-in state is shared, so both fields are written under one lock; a reader that takes
  // the same mutex can't see the id without its line.
  std::lock_guard lk(app.shared.sign_in->m);
  app.shared.sign_in->value.account_id = "acct-1";
  app.shared.sign_in->value.account_line = "ann@example.org";
}

// The page's client asks for a token that is not there: nothing reaches a network.
CloudClient offline_client(std::string_view) {
  CloudClient c;
  c.base_url = "https://127.0.0.1:9/storage";
  c.http = cloud::build_cloud_http_client(cloud::HttpMode::kHttp1);
  // The coroutine fails without awaiting anything, so a request that needs a token gets an error
  // instead of a bearer.
  c.token_source = []() -> runtime::Task<Result<std::string>> { co_return fail("no sign-in here"); };
  return c;
}

std::vector<Entry> full_folder() {
  // The order matters: cloud_scene picks entries 2 (the report) and 3 (budget.xlsx) by index.
  // Photos has no time, which covers a row without a date.
  std::vector<Entry> v = {{"Archive 2025", 0, true, 1735689600},
                          {"Photos", 0, true, std::nullopt},
                          {"Quarterly report (final).pdf", 2'480'112, false, 1765400000},
                          {"budget.xlsx", 48'213, false, 1765300000},
                          {"a file with a rather long name that does not fit into its column at all.tar.zst",
                           7'340'032'000, false, 1765000000},
                          {"notes.txt", 812, false, 1764000000}};
  // Thirty more rows, scan_1000.jpg to scan_1029.jpg, growing from 350'000 to 400'257 bytes and
  // one hour apart.
  for (int i = 0; i < 30; ++i)
    v.push_back(Entry{"scan_" + std::to_string(1000 + i) + ".jpg", static_cast<std::uint64_t>(350'000 + i * 1'733),
                      false, 1763000000 + i * 3600});
  return v;
}

// Rows keeps all five transfers; the other states keep two and put one question on the page.
enum class State { Rows, Overwrite, DownloadConflict, PasteConflict };

// Builds a transfer that no job stands behind: its progress is set once and stays put, so the
// captured numbers are stable.
CloudTransfer row(std::uint64_t id, TransferKind kind, std::string label, std::uint64_t done, std::uint64_t total,
                  std::chrono::seconds ago) {
  CloudTransfer t;
  t.id = id;
  t.kind = kind;
  t.label = std::move(label);
  t.progress->set(done, total);
  // The start is set back from now, so the row has an age at once: 73'400'320 bytes in 12 s is
  // about 6.1 MB/s.
  t.started = CloudClock::now() - ago;
  return t;
}

// Replaces the whole page state, so it can be called again after something else has reset it. The
// transfer labels are translated here and stored as plain strings, so the language has to be
// resolved before the call.
void cloud_scene(App& app, State state) {
  app.cloud = cloud_tab_new("/tmp/Downloads");
  CloudTab& t = app.cloud;
  // Set before the page is shown, so that a request the page starts finds the offline client.
  t.make_client = offline_client;
  app.set_page(Page::Cloud);
  t.status_loaded = true;
  t.status_busy = t.listing_busy = false;
  CloudStatus st;
  st.plan = "pro";
  t.status = st;
  t.current_path = "Work/2025/Reports";
  t.entries = full_folder();
  using namespace std::chrono_literals;
  t.transfers.push_back(row(0, TransferKind::Upload,
                            tr_fill("s3.uploading", "Uploading {name}", {{"name", "holiday-video-2025-final.mov"}}),
                            73'400'320, 209'715'200, 12s));
  // Done equals total while the row is still listed: all bytes are sent and the server's answer is
  // outstanding, which the test expects to read as "Finishing".
  t.transfers.push_back(row(1, TransferKind::Upload, tr_fill("s3.uploading_folder", "Uploading {name}/", {{"name", "scans"}}),
                            5'242'880, 5'242'880, 75s));
  // A total of 0 stands for a size not known yet; the test looks for the received amount alone,
  // 1.6 MB.
  t.transfers.push_back(row(2, TransferKind::Download,
                            tr_fill("s3.downloading", "Downloading {name}", {{"name", "Archive 2025.zip"}}), 1'572'864, 0,
                            3s));
  // Paste progress counts items, not bytes: 4 of 10. 3700 s is just over an hour, so the elapsed
  // time needs an hours part.
  auto paste = row(3, TransferKind::Paste, tr_fill("cloud.moving_n", "Moving {n} items\u2026", {{"n", "10"}}), 4, 10, 3700s);
  t.transfers.push_back(std::move(paste));
  auto stopping = row(4, TransferKind::Paste,
                      tr_fill("cloud.copying_one", "Copying \u201c{name}\u201d\u2026", {{"name", "budget.xlsx"}}), 0, 1, 90000s);
  // The stop flag is raised but the transfer stays in the list, as between a cancel and the job's
  // end.
  stopping.stop->store(true);
  t.transfers.push_back(std::move(stopping));
  if (state == State::Rows) return;
  t.transfers.resize(2);
  if (state == State::Overwrite) {
    // Each local path is paired by position with the entry it would replace: entries[3] is
    // budget.xlsx, and notes.txt is given without a time.
    t.upload_overwrite = UploadOverwrite{{{"/home/ann/budget.xlsx", false}, {"/home/ann/notes.txt", false}},
                                         {t.entries[3], Entry{"notes.txt", 812, false, std::nullopt}}};
  }
  if (state == State::DownloadConflict) {
    t.download_conflict = DownloadConflict{t.entries[2], "Work/2025/Reports/Quarterly report (final).pdf",
                                           "/home/ann/Downloads/Quarterly report (final).pdf", false};
  }
  if (state == State::PasteConflict) {
    auto job = new_paste_job({CloudItem{"Work/2024/notes.txt", "notes.txt", false},
                              CloudItem{"Work/2024/Photos", "Photos", true}},
                             "Work/2025/Reports", true, true);
    // No job runs here to find the clash, so it is set by hand: the target folder plus the first
    // item's name, which full_folder also holds.
    job.conflict_target = "Work/2025/Reports/notes.txt";
    t.paste_conflict = std::move(job);
  }
}

// What one scene drew in its latest frame. The scene's callback fills it and the test reads it
// after the run, so both hold it through a shared_ptr.
struct Seen {
  window::DrawRecord record;
  bool has(std::string_view text) const {
    for (const auto& it : record.items)
      if (it.label.find(text) != std::string::npos) return true;
    return false;
  }
};

test_gui::Scene scene(const std::string& name, const std::string& lang, const char* theme, State state,
                      std::shared_ptr<Seen> seen) {
  test_gui::Scene s{name, [](App& a) { sign_in(a); }};
  s.before = [=](App& a, int frame) {
    // Every scene has its own record, so the window is pointed at this one on each frame; clearing
    // it first leaves only that frame's items.
    window::set_draw_record(&seen->record);
    seen->record.clear();
    if (frame == 3) {
      sign_in(a);
      a.settings.language = lang;
      a.settings.theme = theme;
      // Must come before cloud_scene, which stores translated labels.
      resolve_ui_language(lang);
      cloud_scene(a, state);
    } else if (frame > 3 && frame < 10 && a.cloud.entries.empty()) {
      // The sign-in of the first scene replaced the page state after it was set: again.
      cloud_scene(a, state);
    }
  };
  return s;
}

TEST(CloudTransfersXvfb, RowsAndQuestionsThemesAndLanguages) {
  test_gui::ShotProfile profile("cloud_transfers_xvfb");
  // The page is set at frame 3 and may be set again up to frame 9, so a capture at frame 12 still
  // has settled frames before it.
  test_gui::ShotRun run{.out = fs::path(KAVRI_ARTEFACTS) / "cloud", .inner_size = {1280, 860}, .capture_at = 12,
                        .next_at = 14};
  std::vector<test_gui::Scene> scenes;
  // Keeps the records of the two English rows scenes, the only ones whose texts are compared.
  std::vector<std::pair<std::string, std::shared_ptr<Seen>>> english_rows;
  const std::pair<State, const char*> states[] = {{State::Rows, "xfer_rows"},
                                                  {State::Overwrite, "xfer_overwrite"},
                                                  {State::DownloadConflict, "xfer_download_conflict"},
                                                  {State::PasteConflict, "xfer_paste_conflict"}};
  for (const char* theme : {"light", "dark"})
    for (const auto& [state, name] : states) {
      auto seen = std::make_shared<Seen>();
      if (state == State::Rows) english_rows.emplace_back(theme, seen);
      scenes.push_back(scene(std::string(name) + "_en_" + theme, "en", theme, state, seen));
    }
  for (const char* lang : {"de", "es", "fr", "it", "pl", "sv", "uk", "ru"}) {
    // Compares alphabetically: de, es, fr and it are light; pl, sv, uk and ru are dark. Each
    // language is thus captured in one theme only.
    const char* theme = std::string(lang) < "pl" ? "light" : "dark";
    for (const auto& [state, name] : states)
      scenes.push_back(scene(std::string(name) + "_" + lang + "_" + theme, lang, theme, state, std::make_shared<Seen>()));
  }
  auto r = test_gui::run_scenes(run, scenes);
  ASSERT_TRUE(r) << r.error().message;
  for (const auto& s : scenes) {
    const auto png = test_gui::shot_path(run, s);
    ASSERT_TRUE(fs::exists(png)) << png;
    // A size floor for a page with content; an almost uniform image compresses to far less.
    EXPECT_GT(fs::file_size(png), 10'000u) << png;
    EXPECT_TRUE(test_gui::read_capture(png, run.inner_size)) << png;
  }
  // The last frame of each English rows scene: every row's state is drawn (the fifth row is
  // below the section's 150 points and scrolled to).
  for (const auto& [theme, seen] : english_rows) {
    // Sizes are in decimal units: 73'400'320 of 209'715'200 bytes reads 73.4 MB / 209.7 MB, and
    // 1'572'864 reads 1.6 MB.
    for (const char* text : {"Transfers (5)", "\u2b06 Uploading holiday-video-2025-final.mov", "73.4 MB / 209.7 MB",
                             "Finishing \u2014 waiting for the server\u2026", "\u2b07 Downloading Archive 2025.zip",
                             "1.6 MB", "4 / 10", "1h"})
      EXPECT_TRUE(seen->has(text)) << theme << ": " << text;
  }
}

}  // namespace
