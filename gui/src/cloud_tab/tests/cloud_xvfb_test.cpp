// The Skyvel page in the real window under Xvfb, captured as PNG artefacts: the three page
// states, a full folder table, its row menu (opened by a right click through the X server), the
// delete question and the move/copy picker, in the light and the dark theme and in the nine
// languages. Each capture is checked to hold a drawn page of the window's size.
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
#include "shell/app.hpp"

using namespace kavri;
using namespace kavri::gui;
namespace fs = std::filesystem;

namespace {

KAVRI_TESTS_UNDER_XVFB()

void sign_in(App& app) {
  app.settings.signal = "ws://127.0.0.1:9/ws";
  // Held to the end of the function, so id and line change together for a reader that locks the
  // same mutex.
  std::lock_guard lk(app.shared.sign_in->m);
  app.shared.sign_in->value.account_id = "acct-1";
  app.shared.sign_in->value.account_line = "ann@example.org";
}

// The page's client asks for a token that is not there: nothing reaches a network.
CloudClient offline_client(std::string_view) {
  CloudClient c;
  c.base_url = "https://127.0.0.1:9/storage";
  c.http = cloud::build_cloud_http_client(cloud::HttpMode::kHttp1);
  c.token_source = []() -> runtime::Task<Result<std::string>> { co_return fail("no sign-in here"); };
  return c;
}

std::vector<Entry> full_folder() {
  // cloud_scene relies on this order and length: it selects entries 2 and 3 and takes the first
  // ten for the delete question.
  std::vector<Entry> v = {{"Archive 2025", 0, true, 1735689600},
                          {"Photos", 0, true, std::nullopt},
                          {"Quarterly report (final).pdf", 2'480'112, false, 1765400000},
                          {"budget.xlsx", 48'213, false, 1765300000},
                          {"a file with a rather long name that does not fit into its column at all.tar.zst",
                           7'340'032'000, false, 1765000000},
                          {"notes.txt", 812, false, 1764000000}};
  for (int i = 0; i < 30; ++i)
    v.push_back(Entry{"scan_" + std::to_string(1000 + i) + ".jpg", static_cast<std::uint64_t>(350'000 + i * 1'733),
                      false, 1763000000 + i * 3600});
  return v;
}

// SignIn and Connecting leave cloud_scene early. Menu gets the same page state as Table; its menu
// comes from a real click later on.
enum class State { SignIn, Connecting, Table, Menu, Delete, Picker };

// Starts from a fresh page state each time, so nothing of the previous scene's selection, question
// or picker carries over.
void cloud_scene(App& app, State state) {
  app.cloud = cloud_tab_new("/tmp/Downloads");
  CloudTab& t = app.cloud;
  t.make_client = offline_client;
  app.set_page(Page::Cloud);
  if (state == State::SignIn) {
    // Undoes what sign_in set when the scene began; without this the page would count as signed
    // in.
    std::lock_guard lk(app.shared.sign_in->m);
    app.shared.sign_in->value.account_id.reset();
    app.shared.sign_in->value.account_line.reset();
    return;
  }
  if (state == State::Connecting) {
    t.status_loaded = false;
    t.status_busy = true;  // a status request is out
    // An error next to a running request shows the page retrying after a failed attempt.
    t.error = "network: connect to 127.0.0.1:9: connection refused";
    return;
  }
  t.status_loaded = true;
  t.status_busy = t.listing_busy = false;
  CloudStatus st;
  st.plan = "pro";
  t.status = st;
  t.current_path = "Work/2025/Reports";
  t.entries = full_folder();
  // Indices into entries, not names: the report and budget.xlsx. The anchor is the first of them.
  t.selection = {2, 3};
  t.anchor = 2;
  t.notice = tr_fill("s3.folder_created", "Created folder {name}", {{"name", "Photos"}});
  // The clipboard holds a full path, here a file of the open folder, and is marked as cut rather
  // than copied.
  t.clipboard = {CloudItem{"Work/2025/Reports/notes.txt", "notes.txt", false}};
  t.clipboard_cut = true;
  if (state == State::Delete) {
    // The six named entries and scan_1000.jpg to scan_1003.jpg, folders and files mixed; the
    // listing must hold at least ten.
    std::vector<Entry> d(t.entries.begin(), t.entries.begin() + 10);
    t.delete_confirm = d;
  }
  if (state == State::Picker) {
    CloudFolderPicker p;
    p.items = selected_items(t.entries, t.current_path, {2, 3});
    p.target = "Work/2025";
    p.is_move = true;
    // Folders are keyed by their full path, with the empty string for the root. Every level down
    // to the open folder is expanded, so each needs a children entry below.
    p.expanded = {"", "Work", "Work/2025", "Work/2025/Reports"};
    p.children[""] = std::vector<std::string>{"Family", "Shared", "Work"};
    p.children["Work"] = std::vector<std::string>{"2024", "2025", "Clients"};
    p.children["Work/2025"] = std::vector<std::string>{"Invoices", "Reports"};
    p.children["Work/2025/Reports"] = std::nullopt;  // still listing
    t.picker = std::move(p);
  }
}

// The row menu: a right click on the budget row through the X server, as a user opens it.
struct RowClick {
  window::DrawRecord record;
  // Keeps the click to one: the after callback asks on every frame, and a second right click could
  // disturb the open menu.
  bool clicked = false;
  void click(const std::string& scene) {
    // Points into the record, so it is valid only until the next frame clears it. With several
    // matches the last one drawn wins.
    const window::DrawnItem* row = nullptr;
    for (const auto& it : record.items)
      if (it.kind == window::ItemKind::Text && it.label.find("budget.xlsx") != std::string::npos) row = &it;
    // Leaves the function before clicked is set, so the failure is recorded and the next frame
    // looks again.
    ASSERT_TRUE(row) << scene;
    clicked = true;
    // %1 is the first window the search found, and the position is relative to that window. Button
    // 3 is the right button.
    const std::string cmd = "xdotool search --sync --onlyvisible --name Kavri mousemove --window %1 " +
                            std::to_string(static_cast<int>(row->rect.center().x)) + " " +
                            std::to_string(static_cast<int>(row->rect.center().y)) + " click 3 >/dev/null 2>&1";
    // The command blocks until xdotool ends, while the window must go on drawing to receive the
    // click, so it runs on its own thread. The string is copied because this function returns
    // first.
    std::thread([cmd] { (void)std::system(cmd.c_str()); }).detach();
  }
  bool menu_shown() const {
    // ImGui names its popup windows with this prefix; rfind from position 0 tests only the start
    // of the name.
    for (const auto& it : record.items)
      if (it.window.rfind("##Popup", 0) == 0) return true;
    return false;
  }
};

test_gui::Scene scene(const std::string& name, const std::string& lang, const char* theme, State state) {
  // Shared by both callbacks, which are copied into the scene and outlive this function.
  auto rows = std::make_shared<RowClick>();
  test_gui::Scene s{name, [](App& a) { sign_in(a); }};
  s.before = [=](App& a, int frame) {
    window::set_draw_record(&rows->record);
    rows->record.clear();
    if (frame == 3) {
      a.settings.language = lang;
      a.settings.theme = theme;
      resolve_ui_language(lang);
      cloud_scene(a, state);
    }
  };
  s.after = [=](App&, int frame) {
    // Only the menu scene waits, and from frame 6 on, when the table set at frame 3 has been drawn
    // and the row's place is known.
    if (state != State::Menu || frame < 6) return true;
    if (!rows->clicked) rows->click(name);
    // False holds the scene until the popup is in this frame's record, since the click arrives
    // some frames after it is sent.
    return rows->menu_shown();
  };
  s.waits_for = "the row menu";
  return s;
}

TEST(CloudXvfb, PageStatesThemesAndLanguages) {
  test_gui::ShotProfile profile("cloud_xvfb");
  test_gui::ShotRun run{.out = fs::path(KAVRI_ARTEFACTS) / "cloud", .inner_size = {1280, 860}, .capture_at = 12,
                        .next_at = 14};
  std::vector<test_gui::Scene> scenes;
  const std::pair<State, const char*> states[] = {{State::SignIn, "signin"},   {State::Connecting, "connecting"},
                                                  {State::Table, "table"},     {State::Menu, "menu"},
                                                  {State::Delete, "delete"},   {State::Picker, "picker"}};
  for (const char* theme : {"light", "dark"})
    for (const auto& [state, name] : states) scenes.push_back(scene(std::string(name) + "_en_" + theme, "en", theme, state));
  // Five states in each of eight languages; the menu is captured in English only. With the twelve
  // English scenes that makes 52.
  for (const char* lang : {"de", "es", "fr", "it", "pl", "sv", "uk", "ru"}) {
    const char* theme = std::string(lang) < "pl" ? "light" : "dark";
    for (const auto& [state, name] : states)
      if (state != State::Menu) scenes.push_back(scene(std::string(name) + "_" + lang + "_" + theme, lang, theme, state));
  }
  auto r = test_gui::run_scenes(run, scenes);
  ASSERT_TRUE(r) << r.error().message;
  for (const auto& s : scenes) {
    const auto png = test_gui::shot_path(run, s);
    // Stops here if the capture is absent, as file_size would throw on a missing file.
    ASSERT_TRUE(fs::exists(png)) << png;
    EXPECT_GT(fs::file_size(png), 10'000u) << png;
    EXPECT_TRUE(test_gui::read_capture(png, run.inner_size)) << png;
  }
}

}  // namespace
