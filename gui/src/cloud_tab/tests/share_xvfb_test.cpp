// The Skyvel page's share dialogs, shares table and speed-test panel in the real window under
// Xvfb, captured as PNG artefacts in the light and the dark theme and in the nine languages:
// the share form (filled, with its counters), the created link, the shares table with a revoked
// link shown, the edit-link dialog, the revoke question, the running speed test and its result.
// Each capture is checked to hold a drawn page of the window's size, and the frame to have drawn
// the scene's own item.
#include <gtest/gtest.h>
#include <imgui.h>

#include <filesystem>
#include <memory>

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
  // The lock covers both writes, so a reader holding the same mutex never sees the account id
  // without its line.
  std::lock_guard lk(app.shared.sign_in->m);
  app.shared.sign_in->value.account_id = "acct-1";
  app.shared.sign_in->value.account_line = "ann@example.org";
}

// Builds the client the scenes use in place of a real one: its address is on loopback and its
// token source reports an error. The name argument is ignored.
CloudClient offline_client(std::string_view) {
  CloudClient c;
  c.base_url = "https://127.0.0.1:9/storage";
  c.http = cloud::build_cloud_http_client(cloud::HttpMode::kHttp1);
  // The co_return makes this lambda a coroutine, so the failure arrives as the awaited result and
  // takes the same route as a failed token read.
  c.token_source = []() -> runtime::Task<Result<std::string>> { co_return fail("no sign-in here"); };
  return c;
}

// Whole seconds since the epoch. The sample shares are dated relative to this, so their ages and
// remaining times look the same on whatever day the test runs.
std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Four shares that differ in their optional fields, so one table shows filled, blank, absent and
// zero values. The values are positional and must follow the field order of ShareInfo.
std::vector<ShareInfo> some_shares() {
  const std::int64_t now = now_secs();
  std::vector<ShareInfo> v(4);
  // All optional fields are filled here: created one day ago, expiring in six. The edit scene
  // dereferences this entry's name and message, so both must stay set.
  v[0] = {"s1", "https://share.example/s/s1", "Work/2025/Reports/Quarterly report (final).pdf", false, true, 3, now - 86400,
          false, "Quarterly report", "For the board", 10, now + 6 * 86400};
  // A name of three spaces is present but blank, which is a different case from the absent names
  // of the next two entries.
  v[1] = {"s2", "https://share.example/s/s2", "Photos/", true, false, 0, now - 3600, false, "   ", std::nullopt,
          std::nullopt, std::nullopt};
  // The one revoked entry, which the table scene brings into view with show_revoked. It is 40 days
  // old and its expiry passed a day ago.
  v[2] = {"s3", "https://share.example/s/s3", "budget.xlsx", false, false, 12, now - 40 * 86400, true, std::nullopt,
          std::nullopt, std::nullopt, now - 86400};
  // The limit is present with the value 0, unlike the absent limits above, and the expiry is 5400
  // seconds, or 90 minutes, ahead.
  v[3] = {"s4", "https://share.example/s/s4", "notes.txt", false, false, 1, now - 7200, false, std::nullopt,
          std::nullopt, 0, now + 5400};
  return v;
}

enum class State { Form, Created, Shares, Edit, Revoke, SpeedRunning, SpeedResult };

// Replaces the whole cloud tab with hand-made data common to the scenes, then sets the fields that
// put one dialog or view on screen. Nothing is clicked, so whatever an action would have left
// behind has to be written here.
void share_scene(App& app, State state) {
  app.cloud = cloud_tab_new("/tmp/Downloads");
  CloudTab& t = app.cloud;
  t.make_client = offline_client;
  app.set_page(Page::Cloud);
  // The status is supplied by hand and marked as loaded, because the offline client has no token
  // to fetch one with.
  t.status_loaded = true;
  CloudStatus st;
  st.plan = "pro";
  t.status = st;
  t.current_path = "Work/2025/Reports";
  t.entries = {{"Archive 2025", 0, true, 1735689600},
               {"Quarterly report (final).pdf", 2'480'112, false, 1765400000},
               {"budget.xlsx", 48'213, false, 1765300000}};
  t.shares = some_shares();
  switch (state) {
    case State::Form:
      t.share_dialog = ShareDialog{"Work/2025/Reports/Quarterly report (final).pdf", "Quarterly report (final).pdf", false};
      t.share_name = "Quarterly report";
      t.share_message = "For the board.\nPlease do not forward.";
      t.share_password = "correct horse";
      t.share_limit = "0";
      // The limit "0" is not greater than zero, so it belongs with this message. The text is set
      // directly because no press of the create button runs the check.
      t.share_error = tr_or_text("cloud.share_limit_error", "Enter a whole number greater than zero, or leave this blank.");
      break;
    case State::Created:
      t.share_dialog = ShareDialog{"Work/2025/Reports/Quarterly report (final).pdf", "Quarterly report (final).pdf", false};
      t.share_name = "Quarterly report";
      t.created_share = ShareCreated{"s5", "https://share.example/s/s5Qm8ZrT2"};
      break;
    case State::Shares:
      t.sub_tab = 1;
      t.show_revoked = true;
      break;
    case State::Edit:
      t.sub_tab = 1;
      t.edit_share = t.shares[0];
      t.edit_name = *t.shares[0].name;
      t.edit_message = *t.shares[0].message;
      t.edit_remove_password = true;
      t.edit_expiry = 1;
      break;
    case State::Revoke:
      t.sub_tab = 1;
      // This is the token of the first sample share and has to match an entry in t.shares.
      t.revoke_confirm = "s1";
      break;
    case State::SpeedRunning:
      t.speedtest_open = true;
      t.speedtest_running = true;
      // The phase key for the parallel upload, which the panel words as four parallel streams.
      t.speedtest_phase->second = "upn";
      break;
    case State::SpeedResult: {
      t.speedtest_open = true;
      cloud::CloudSpeedResult r;
      // Rates are in bytes per second. The largest, 171e6, is 171 MB/s or 1368 Mbit/s. The QUIC
      // rate is optional and is set so that the result includes that measurement.
      r.mb = 64;
      r.parallel = 4;
      r.single_up_bps = 31.5e6;
      r.parallel_up_bps = 92.25e6;
      r.single_down_bps = 48e6;
      r.parallel_down_bps = 171e6;
      r.protocol = "HTTP/2 (adaptive window)";
      r.quic_up_bps = 64.5e6;
      t.speedtest_result = r;
      break;
    }
  }
}

// What each scene's frame must have drawn: an item of its own.
std::string own_item(State s) {
  // The labels are looked up when called, so they follow the language resolved for the running
  // scene and match what its page draws.
  switch (s) {
    case State::Form: return tr("cloud.share_create");
    case State::Created: return tr("common.close");
    case State::Shares: return tr("cloud.my_shares");
    case State::Edit: return tr("cloud.remove_password");
    case State::Revoke: return tr("cloud.share_revoke");
    case State::SpeedRunning: return tr("common.cancel");
    case State::SpeedResult: return tr("common.ok");
  }
  return {};
}

// Holds the items drawn in one frame. The label comparison is exact, not a search for part of the
// text.
struct Seen {
  window::DrawRecord record;
  bool has(const std::string& label) const {
    for (const auto& it : record.items)
      if (it.label == label) return true;
    return false;
  }
};

// Both hooks capture the same shared record by value, so it outlives this function and any copies
// of the Scene: `before` empties it for the coming frame and `after` looks in it for the scene's
// item.
test_gui::Scene scene(const std::string& name, const std::string& lang, const char* theme, State state) {
  auto seen = std::make_shared<Seen>();
  test_gui::Scene s{name, [](App& a) { sign_in(a); }};
  s.before = [=](App& a, int frame) {
    window::set_draw_record(&seen->record);
    // Without the clear, an item drawn in an earlier frame would satisfy the check in `after`.
    seen->record.clear();
    // The start-up account read may end after the scene's set-up and sign the hand-made
    // sign-in out: it is made again before every frame.
    sign_in(a);
    // Runs on one frame only, since share_scene rebuilds the tab. The language is resolved first
    // because the form scene stores an already translated error text.
    if (frame == 3) {
      a.settings.language = lang;
      a.settings.theme = theme;
      resolve_ui_language(lang);
      share_scene(a, state);
    }
  };
  s.after = [=](App&, int frame) {
    // Frames before 6 pass unchecked, which leaves the scene built on frame 3 time to be drawn.
    // From frame 6 on, the item must be in the frame's record.
    return frame < 6 || seen->has(own_item(state));
  };
  s.waits_for = "the scene's own item";
  return s;
}

TEST(ShareXvfb, DialogsTableAndSpeedTestThemesAndLanguages) {
  test_gui::ShotProfile profile("share_xvfb");
  // The capture on frame 12 comes well after the scene is built on frame 3 and first checked on
  // frame 6.
  test_gui::ShotRun run{.out = fs::path(KAVRI_ARTEFACTS) / "cloud_shares", .inner_size = {1280, 860}, .capture_at = 12,
                        .next_at = 14};
  std::vector<test_gui::Scene> scenes;
  const std::pair<State, const char*> states[] = {
      {State::Form, "share_form"},    {State::Created, "share_created"}, {State::Shares, "shares_table"},
      {State::Edit, "edit_link"},     {State::Revoke, "revoke"},         {State::SpeedRunning, "speedtest_running"},
      {State::SpeedResult, "speedtest_result"}};
  // English gets the seven states in both themes, 14 scenes. The other eight languages get one
  // theme each, 56 more, so 70 in all.
  for (const char* theme : {"light", "dark"})
    for (const auto& [state, name] : states) scenes.push_back(scene(std::string(name) + "_en_" + theme, "en", theme, state));
  for (const char* lang : {"de", "es", "fr", "it", "pl", "sv", "uk", "ru"}) {
    // Splits the languages by alphabet: de, es, fr and it sort before "pl" and are light, while
    // pl, ru, sv and uk are dark. The std::string is needed because < on two char pointers would
    // compare addresses.
    const char* theme = std::string(lang) < "pl" ? "light" : "dark";
    for (const auto& [state, name] : states)
      scenes.push_back(scene(std::string(name) + "_" + lang + "_" + theme, lang, theme, state));
  }
  auto r = test_gui::run_scenes(run, scenes);
  ASSERT_TRUE(r) << r.error().message;
  for (const auto& s : scenes) {
    const auto png = test_gui::shot_path(run, s);
    ASSERT_TRUE(fs::exists(png)) << png;
    // A window of one flat colour compresses to far less than 10,000 bytes, so the floor catches
    // an empty page.
    EXPECT_GT(fs::file_size(png), 10'000u) << png;
    EXPECT_TRUE(test_gui::read_capture(png, run.inner_size)) << png;
  }
}

}  // namespace
