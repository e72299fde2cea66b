// The security-code window and the security-level chooser in the App's headless frames:
// prompts answered in order by clicking their buttons, abandoned prompts dropped unanswered,
// the key pinned through the real pins file only where confirming pins (the tag state's view
// of the pins read again after it), Abort holding the focus in the warning cases, the window's
// texts, and the first-start chooser with the level it stores; a reload into a locked profile
// keeps the security in force.
#include <gtest/gtest.h>
#include <imgui.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <kavri/agent/sas_gate.hpp>
#include <kavri/core/userdirs.hpp>
#include <kavri/runtime/channel.hpp>
#include <kavri/tag/pins.hpp>
#include <kavri/test/scoped_env.hpp>
#include <kavri/test/temp_dir.hpp>
#include <kavri/test_gui/headless_app.hpp>

#include "i18n/i18n.hpp"
#include "sas/sas_frame.hpp"
#include "sas/sas_window.hpp"
#include "sas/security_level.hpp"
#include "settings/settings_cycle.hpp"
#include "shell/app.hpp"
#include "kit/text.hpp"

using namespace kavri;
using namespace kavri::gui;
using kavri::test::ScopedEnv;
using kavri::test::slurp;
using kavri::test_gui::HeadlessGui;
using kavri::window::ItemKind;
using kavri::window::Key;

namespace fs = std::filesystem;

namespace {

// A prompt for the App's queue and the waiting transfer's end of its reply channel.
struct Waiting {
  // Optional so that a test can reset it to play a transfer that stopped waiting. answer_of moves
  // the receiver out and resets it, so a Waiting can be asked for its answer once; a second call
  // would dereference an empty optional.
  std::optional<runtime::OneShotReceiver<bool>> rx;
};

// The defaults make a plain prompt without tag, key or warning, and a test names just the fields
// that matter to it. Designated initialisers must follow the declaration order, so moving a field
// here breaks rows such as {.tag, .key, .first}.
struct PromptSpec {
  std::string code = "04711032";
  std::string role = "receiving";
  std::optional<std::string> tag = std::nullopt;
  std::optional<std::string> key = std::nullopt;
  bool relayed = false, first = false, changed = false, missing = false;
  PinsState pins = PinsState::Read;
};

// Drives the App without a real window: push plays the transfer's side, draw runs App::update on
// frames, and answer_of collects what the clicked button sent back. make has to run before the
// first frame, because the draw closure dereferences app_.
class SasFrames : public test_gui::HeadlessAppTest {
 protected:
  // The security level and the enforcement flag live in the agent, outside the App, so a test that
  // leaves level 2 behind would otherwise change the starting point of the next one.
  void SetUp() override {
    set_up_profile("sas-window");
    agent::set_security_level(1);
    agent::set_enforce_verification(false);
  }
  // The current user is process state as well and outlives the App, so it is cleared here for the
  // tests that follow.
  void TearDown() override {
    HeadlessAppTest::TearDown();
    core::set_current_user(std::nullopt);
  }
  // With chosen false the profile's level stays unset, which makes the first-start chooser due.
  // With true, Standard is put straight into the settings, so the chooser does not come up over
  // the prompt windows. Overlays are closed in both cases.
  App& make(bool chosen = true) {
    App& app = create_app();
    app.nav.overlays.close_all();
    if (chosen) app.settings.security_profile = agent::SecurityLevel::Standard;
    return app;
  }
  // Builds a new Frame on each call and marks the viewport focused; the notification test supplies
  // its own unfocused variant. The closure holds this, not a copy of the App pointer, so it
  // follows whatever app_ points to when it runs.
  HeadlessGui::Draw draw() {
    return [this] {
      window::Frame f(queue_.handle());
      f.viewport.focused = true;
      app_->update(f);
    };
  }
  void frame() { gui_->frame(draw()); }
  // Splits a one-shot channel: the sender travels in the prompt and the receiver comes back to the
  // test. Keep the returned Waiting alive, since a destroyed receiver looks like a transfer that
  // gave up and gets its prompt dropped from the queue.
  Waiting push(const PromptSpec& s) {
    auto [tx, rx] = runtime::oneshot<bool>();
    // Filled by position, with four bools in a row: relayed, first contact, key changed, key
    // missing. Swapping two of them still compiles and quietly tests another case.
    SasPrompt p{s.code, s.role, s.tag, s.key, std::move(tx), s.relayed, s.first, s.changed, s.missing, s.pins};
    // The queue is shared behind a mutex, so the push holds it just as a transfer on another
    // thread would have to.
    std::lock_guard lk(app_->sas.prompts->m);
    app_->sas.prompts->prompts.push_back(std::move(p));
    return Waiting{std::move(rx)};
  }
  // The answer the waiting transfer gets; nullopt when none came (the prompt was dropped).
  std::optional<bool> answer_of(Waiting& w) {
    // The receiver is a by-value parameter and the lambda captures nothing: parameters are moved
    // into the coroutine frame, while captures would stay in the lambda object and could be gone
    // when the coroutine resumes.
    auto job = [](runtime::OneShotReceiver<bool> rx) -> runtime::Task<std::optional<bool>> {
      auto v = co_await rx.recv();
      if (!v) co_return std::nullopt;
      co_return *v;
    };
    auto h = app_->rt.runtime->spawn(job(std::move(*w.rx)));
    w.rx.reset();
    // Blocks the test thread until the job ends. Call it after the click that answers the prompt;
    // while the prompt still sits in the queue with its sender, no reply arrives and this keeps
    // waiting.
    auto r = h.wait();
    // Two optionals are folded into one: the outer says whether the job delivered a result, the
    // inner whether an answer came. A clicked Accept gives true, a dropped prompt gives nullopt.
    return r ? *r : std::nullopt;
  }
  std::size_t queued() { return sas_prompt_count(app_->sas); }
  bool window_shown() {
    auto w = gui_->open_windows();
    return std::find(w.begin(), w.end(), tr("sas.title")) != w.end();
  }
  fs::path pins_path() { return tag::tag_pins_path().value(); }

  ScopedEnv pins_env_{"KAVRI_TAG_PINS_PATH", nullptr};
};

}  // namespace

// Only the front prompt is on screen. Answering it must reach its own transfer and leave the
// second one queued, whose code then shows in the very next frame.
TEST_F(SasFrames, TwoPromptsAreAnsweredInQueueOrder) {
  make();
  gui_->settle(draw());
  PromptSpec a, b;
  a.code = "11111111";
  b.code = "22222222";
  auto wa = push(a);
  auto wb = push(b);
  gui_->settle(draw());
  EXPECT_TRUE(window_shown());
  EXPECT_TRUE(gui_->has_text("11111111"));
  EXPECT_FALSE(gui_->has_text("22222222"));
  ASSERT_TRUE(gui_->click_button(tr("sas.accept"), draw()));
  EXPECT_EQ(answer_of(wa), true);
  frame();
  EXPECT_TRUE(gui_->has_text("22222222"));
  ASSERT_TRUE(gui_->click_button(tr("sas.reject"), draw()));
  EXPECT_EQ(answer_of(wb), false);
  gui_->settle(draw());  // the window list notes a window until the frame after its last
  EXPECT_FALSE(window_shown());
  EXPECT_EQ(queued(), 0u);
}

// A new window is laid out once without being seen, so it has to request another frame itself, or
// it would stay invisible until some unrelated event. The queue is emptied of earlier requests
// first, so that what it holds afterwards comes from the prompt.
TEST_F(SasFrames, AWindowThatAppearsAsksForTheFrameThatShowsIt) {
  make();
  gui_->settle(draw());
  ASSERT_TRUE(settle_work(draw()));  // the start-up's jobs are done
  (void)queue_.take_due(window::Clock::now() + std::chrono::hours(1));
  auto w = push({});
  frame();  // laid out unseen
  // An empty result means no frame is scheduled, and zero means one is due now. After the unseen
  // layout zero is expected; after the visible frame the result must be empty, so a waiting prompt
  // does not keep the App redrawing.
  auto due = queue_.sleep_for(window::Clock::now());
  ASSERT_TRUE(due);
  EXPECT_EQ(*due, window::Clock::duration::zero());
  (void)queue_.take_due(window::Clock::now() + std::chrono::hours(1));
  frame();  // shown; nothing more is asked while it waits
  EXPECT_FALSE(queue_.sleep_for(window::Clock::now()));
  ASSERT_TRUE(gui_->click_button(tr("sas.accept"), draw()));
  EXPECT_EQ(answer_of(w), true);
}

TEST_F(SasFrames, AbandonedPromptsAreDroppedWithoutAnAnswer) {
  make();
  PromptSpec a, b, c;
  a.code = "10000001";
  b.code = "10000002";
  c.code = "10000003";
  auto wa = push(a);
  auto wb = push(b);
  auto wc = push(c);
  wa.rx.reset();  // the first two transfers stopped waiting
  wb.rx.reset();
  gui_->settle(draw());
  // Both abandoned prompts ahead of the third are gone, so the third has become the front one
  // although no button was clicked.
  EXPECT_EQ(queued(), 1u);
  EXPECT_TRUE(gui_->has_text("10000003"));
  wc.rx.reset();  // and now the last one, while its window is open
  // One frame is enough to take the code off the screen; the window list lags behind, which is why
  // the title is checked only after settling.
  frame();
  EXPECT_FALSE(gui_->has_text("10000003"));
  gui_->settle(draw());
  EXPECT_FALSE(window_shown());
  EXPECT_EQ(queued(), 0u);
  // A click where the button was answers nothing any more.
  EXPECT_FALSE(gui_->click_button(tr("sas.accept"), draw()));
}

// The rows share one pins file and run in order, so each expects what the earlier ones left: KEY-A
// after the first, KEY-B after the second, and KEY-B from then on because no later row may pin.
// Reordering the rows changes the expected values.
TEST_F(SasFrames, ConfirmingPinsOnlyAFirstContactOrAChangedKeyWithTagAndKey) {
  make();
  struct Row {
    const char* name;
    PromptSpec spec;
    const char* click;  // key of the button
    bool answer;
    // Filled in every row, as the loop dereferences it without a check. In the last row, which
    // concerns bob, it still names alice's key, to show that rejecting him left her pin alone.
    std::optional<std::string> pinned;  // the pin of "alice" afterwards
  } rows[] = {
      {"first contact, yes", {.tag = "alice", .key = "KEY-A", .first = true}, "sas.accept", true, "KEY-A"},
      {"changed key, yes", {.tag = "alice", .key = "KEY-B", .changed = true}, "sas.trust_new_key", true, "KEY-B"},
      {"changed key, abort", {.tag = "alice", .key = "KEY-C", .changed = true}, "sas.abort", false, "KEY-B"},
      {"missing key, yes", {.tag = "alice", .missing = true}, "sas.accept", true, "KEY-B"},
      {"first contact without a key, yes", {.tag = "alice", .first = true}, "sas.accept", true, "KEY-B"},
      {"no flags, yes", {.tag = "alice", .key = "KEY-D"}, "sas.accept", true, "KEY-B"},
      {"pins locked, yes", {.tag = "alice", .key = "KEY-E", .pins = PinsState::Unavailable}, "sas.accept", true,
       "KEY-B"},
      {"first contact, reject", {.tag = "bob", .key = "KEY-F", .first = true}, "sas.reject", false, "KEY-B"},
  };
  for (auto& row : rows) {
    auto w = push(row.spec);
    gui_->settle(draw());
    ASSERT_TRUE(gui_->click_button(tr(row.click), draw())) << row.name;
    EXPECT_EQ(answer_of(w), row.answer) << row.name;
    // Loaded from disk instead of taken from the App's view, and before another frame is drawn, so
    // the pin has to be stored by the time the answer has arrived.
    auto pins = tag::load_tag_pins().value().file.pins;
    ASSERT_TRUE(pins.contains("alice")) << row.name;
    EXPECT_EQ(pins.at("alice").pubkey, *row.pinned) << row.name;
    EXPECT_TRUE(pins.at("alice").verified);
    EXPECT_FALSE(pins.contains("bob")) << row.name;
    // The frame after the answer reads the pins again for the offer window and the picker.
    frame();
    ASSERT_TRUE(app_->tag.pins_view.contains("alice")) << row.name;
    EXPECT_EQ(app_->tag.pins_view.at("alice").pubkey, *row.pinned) << row.name;
    EXPECT_FALSE(app_->tag.pins_view.contains("bob")) << row.name;
  }
}

TEST_F(SasFrames, AbortHoldsTheFocusInTheWarningCases) {
  make();
  struct Row {
    const char* name;
    PromptSpec spec;
    // What the transfer receives when Enter is pressed at once: false where Abort has the focus,
    // nullopt where Enter must leave the prompt unanswered.
    std::optional<bool> on_enter;
  } rows[] = {
      {"changed", {.tag = "alice", .key = "K", .changed = true}, false},
      {"missing", {.tag = "alice", .missing = true}, false},
      {"pins unavailable", {.tag = "alice", .key = "K", .pins = PinsState::Unavailable}, false},
      {"no warning", {.tag = "alice", .key = "K", .first = true}, std::nullopt},
  };
  for (auto& row : rows) {
    auto w = push(row.spec);
    gui_->settle(draw());
    gui_->press_key(Key::Enter, {}, draw());
    if (row.on_enter) {
      EXPECT_EQ(queued(), 0u) << row.name;
      EXPECT_EQ(answer_of(w), *row.on_enter) << row.name;
    } else {
      EXPECT_EQ(queued(), 1u) << row.name;  // Enter answers nothing here
      // Clears the prompt that Enter left standing; otherwise it would stay at the front and the
      // following prompt would not be shown.
      ASSERT_TRUE(gui_->click_button(tr("sas.reject"), draw()));
      EXPECT_EQ(answer_of(w), false);
    }
  }
  // Escape never answers the window.
  auto w = push({});
  gui_->settle(draw());
  gui_->press_key(Key::Escape, {}, draw());
  EXPECT_EQ(queued(), 1u);
  ASSERT_TRUE(gui_->click_button(tr("sas.accept"), draw()));
  EXPECT_EQ(answer_of(w), true);
}

TEST_F(SasFrames, TheWindowsTexts) {
  make();
  // The tag is inserted as given, so callers add the leading @ themselves. An empty string yields
  // the wording expected for a peer without a tag.
  auto fill = [](const char* key, std::string_view tag) { return tr_fill(key, key, {{"tag", tag}}); };
  struct Row {
    const char* name;
    PromptSpec spec;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
    std::string no, yes;
  } rows[] = {
      {"first contact, sender, relayed",
       {.code = "00012345", .role = "sending", .tag = "alice", .key = "K", .relayed = true, .first = true},
       {"00012345", tr("sas.you_are_sending"), fill("sas.with_peer", "@alice"), tr("sas.relayed_note"),
        tr("sas.compare_hint"), fill("sas.first_time_note", "@alice")},
       {tr("sas.you_are_receiving")},
       tr("sas.reject"),
       tr("sas.accept")},
      {"no tag: no peer line, no first-time note, empty tag in the titles",
       {.role = "", .first = true, .changed = true},
       {fill("sas.key_changed_title", ""), tr("sas.key_changed_body"), tr("sas.you_are_receiving")},
       {fill("sas.first_time_note", ""), fill("sas.with_peer", "")},
       tr("sas.abort"),
       tr("sas.trust_new_key")},
      {"changed and missing: the changed warning",
       {.tag = "alice", .key = "K", .changed = true, .missing = true},
       {fill("sas.key_changed_title", "@alice"), tr("sas.key_changed_body")},
       {fill("sas.key_missing_title", "@alice"), fill("sas.with_peer", "@alice")},
       tr("sas.abort"),
       tr("sas.trust_new_key")},
      {"missing",
       {.tag = "alice", .missing = true},
       {fill("sas.key_missing_title", "@alice"), tr("sas.key_missing_body")},
       {fill("sas.with_peer", "@alice")},
       tr("sas.abort"),
       tr("sas.accept")},
      {"pins unavailable: a caution, never the first-time note",
       {.tag = "alice", .key = "K", .first = true, .pins = PinsState::Unavailable},
       {fill("sas.pins_unavailable_title", "@alice"), tr("sas.pins_unavailable_body")},
       {fill("sas.first_time_note", "@alice"), fill("sas.with_peer", "@alice")},
       tr("sas.abort"),
       tr("sas.accept")},
  };
  // The hidden texts pin down which message wins when several flags are set: a changed key beats a
  // missing one, and unreadable pins suppress the first-time note. Each prompt is refused at the
  // end so that the next row's prompt reaches the front.
  for (auto& row : rows) {
    auto w = push(row.spec);
    gui_->settle(draw());
    for (const auto& t : row.shown) EXPECT_TRUE(gui_->has_text(t)) << row.name << ": " << t;
    for (const auto& t : row.hidden) EXPECT_FALSE(gui_->has_text(t)) << row.name << ": " << t;
    EXPECT_TRUE(gui_->find(ItemKind::Button, row.no)) << row.name;
    EXPECT_TRUE(gui_->find(ItemKind::Button, row.yes)) << row.name;
    ASSERT_TRUE(gui_->click_button(row.no, draw()));
    EXPECT_EQ(answer_of(w), false);
  }
  // Every text of the body stays inside its 380 points.
  auto w = push({.tag = "alice", .key = "K", .relayed = true, .changed = true});
  gui_->settle(draw());
  // The title's left edge serves as the left edge of the text column. With the title starting at x
  // = 100, a text may end at 481 at most: the 380 points plus one of slack.
  const window::DrawnItem* title = gui_->find(ItemKind::Text, fill("sas.key_changed_title", "@alice"));
  ASSERT_TRUE(title);
  for (const auto& it : gui_->record().items) {
    if (it.window == tr("sas.title") && it.kind == ItemKind::Text) {
      EXPECT_LE(it.rect.max.x - title->rect.min.x, 381) << it.label;
    }
  }
  ASSERT_TRUE(gui_->click_button(tr("sas.abort"), draw()));
  EXPECT_EQ(answer_of(w), false);
}

TEST_F(SasFrames, TheFirstStartChooserStoresTheLevelOnContinue) {
  make(false);
  gui_->settle(draw());
  auto windows = gui_->open_windows();
  EXPECT_NE(std::find(windows.begin(), windows.end(), tr("security.title")), windows.end());
  EXPECT_TRUE(gui_->has_text(tr("security.intro")));
  EXPECT_TRUE(gui_->has_text(tr("security.sas_always")));
  // Confirming without touching the selector stores Standard.
  ASSERT_TRUE(gui_->click_button(tr("security.continue"), draw()));
  EXPECT_EQ(app_->settings.security_profile, agent::SecurityLevel::Standard);
  EXPECT_EQ(agent::security_level(), 1);
  gui_->settle(draw());
  EXPECT_FALSE(gui_->has_text(tr("security.intro")));
  windows = gui_->open_windows();
  EXPECT_EQ(std::find(windows.begin(), windows.end(), tr("security.title")), windows.end());
  // The click changes the settings and the level in force at once, but the file is written
  // separately, so the save has to finish before the file is read.
  ASSERT_TRUE(settle_settings());
  EXPECT_NE(slurp(root_ / "gui_settings.json").find(R"("security_profile": "standard")"), std::string::npos);
}

// The chooser's one button is pressed by Enter, keypad Enter and Space too.
TEST_F(SasFrames, TheFirstStartChooserTakesEnterKeypadEnterAndSpace) {
  make(false);
  for (window::Key key : {window::Key::Enter, window::Key::KeypadEnter, window::Key::Space}) {
    // The previous round stored Standard. Unsetting it brings the chooser back and makes sure the
    // level found after the key press was set by this key.
    app_->settings.security_profile.reset();  // the chooser is due again
    gui_->settle(draw());
    ASSERT_TRUE(gui_->has_text(tr("security.intro")));
    EXPECT_FALSE(app_->settings.security_profile);
    gui_->press_key(key, {}, draw());
    gui_->settle(draw());
    EXPECT_EQ(app_->settings.security_profile, agent::SecurityLevel::Standard) << static_cast<int>(key);
    EXPECT_FALSE(gui_->has_text(tr("security.intro"))) << static_cast<int>(key);
  }
}

// Three values are kept apart: the selector's current choice, the profile's stored level and the
// level the agent enforces. Clicking Paranoid moves just the first; Continue then brings the agent
// from 1 to 2 and writes "paranoid" to the file.
TEST_F(SasFrames, ChoosingALevelTakesEffectOnlyOnContinue) {
  make(false);
  gui_->settle(draw());
  const auto* paranoid = gui_->find(ItemKind::Selectable, tr("security.paranoid"));
  ASSERT_TRUE(paranoid);
  gui_->click_at(paranoid->rect.center(), draw());
  EXPECT_EQ(app_->settings.active_security_level, agent::SecurityLevel::Paranoid);
  EXPECT_EQ(agent::security_level(), 1);  // still Standard in force
  EXPECT_FALSE(app_->settings.security_profile);
  ASSERT_TRUE(settle_settings());
  // Passes both when no settings file exists yet and when one was saved without a level; what must
  // not happen is that the unconfirmed choice gets written.
  EXPECT_FALSE(fs::exists(root_ / "gui_settings.json") &&
                slurp(root_ / "gui_settings.json").find("security_profile") != std::string::npos);
  ASSERT_TRUE(gui_->click_button(tr("security.continue"), draw()));
  EXPECT_EQ(agent::security_level(), 2);
  ASSERT_TRUE(settle_settings());
  EXPECT_NE(slurp(root_ / "gui_settings.json").find(R"("security_profile": "paranoid")"), std::string::npos);
}

// A locked profile's settings cannot be read, so an unset level does not yet mean that none was
// chosen. The chooser therefore appears only once the profile is unlocked.
TEST_F(SasFrames, TheChooserWaitsWhileTheProfileIsLockedAndBlocksThePage) {
  make(false);
  app_->profile.locked = true;
  gui_->settle(draw());
  EXPECT_FALSE(gui_->has_text(tr("security.intro")));
  app_->profile.locked = false;
  gui_->settle(draw());
  EXPECT_TRUE(gui_->has_text(tr("security.intro")));
  // Escape neither closes it nor reaches the overlays behind.
  app_->nav.overlays.settings = true;
  gui_->press_key(Key::Escape, {}, draw());
  EXPECT_TRUE(gui_->has_text(tr("security.intro")));
  EXPECT_TRUE(app_->nav.overlays.settings);
}

TEST_F(SasFrames, ANewPromptNotifiesWhileTheWindowIsUnfocused) {
  make();
  std::vector<std::string> sent;
  app_->messages.desktop = [&](std::string s, std::string) { sent.push_back(std::move(s)); };
  // Same as draw() but with the viewport unfocused, the condition under which a new prompt sends a
  // desktop message. The first settle runs with an empty queue, so the count below belongs to the
  // prompt.
  auto unfocused = [this] {
    return [this] {
      window::Frame f(queue_.handle());
      f.viewport.focused = false;
      app_->update(f);
    };
  };
  gui_->settle(unfocused());
  auto w = push({});
  gui_->frame(unfocused());
  EXPECT_EQ(sent.size(), 1u);
  gui_->frame(unfocused());
  EXPECT_EQ(sent.size(), 1u);  // once per new prompt
  ASSERT_TRUE(gui_->click_button(tr("sas.accept"), unfocused()));
  EXPECT_EQ(answer_of(w), true);
}

TEST(SecurityLevels, ThreeOptionsInOrderInEveryLanguage) {
  for (const char* lang : {"en", "de", "es", "fr", "it", "pl", "sv", "uk", "ru"}) {
    // Switches the language for the whole process, and tr follows it, so the options must be built
    // after this call. English is put back after the loop for later tests.
    resolve_ui_language(lang);
    auto o = security_level_options();
    EXPECT_EQ(o[0].level, 0);
    EXPECT_EQ(o[1].level, 1);
    EXPECT_EQ(o[2].level, 2);
    EXPECT_EQ(o[0].label, tr("security.simple")) << lang;
    EXPECT_EQ(o[1].label, tr("security.standard")) << lang;
    EXPECT_EQ(o[2].label, tr("security.paranoid")) << lang;
    EXPECT_EQ(o[2].hint, tr("security.paranoid_hint")) << lang;
    for (const auto& x : o) EXPECT_NE(x.label.find('.'), 0u);
  }
  resolve_ui_language("en");
  EXPECT_EQ(security_level_of(0), agent::SecurityLevel::Simple);
  EXPECT_EQ(security_level_of(1), agent::SecurityLevel::Standard);
  // A number above the known range ends at the strictest level, not at a weaker one.
  EXPECT_EQ(security_level_of(9), agent::SecurityLevel::Paranoid);
}

TEST(SettingsReload, ALockedProfileNeverLowersTheSecurityInForce) {
  test::TempDir tmp("sas-reload");
  const fs::path root = tmp.path;
  ScopedEnv env("KAVRI_CONFIG_ROOT", root.c_str());
  core::set_current_user("user-1");
  fs::path dir = root / "users" / "user-1";
  fs::create_directories(dir);
  // The temporary stream is closed at the end of the statement, so the file is complete on disk
  // before the reload reads it.
  std::ofstream(dir / "gui_settings.json") << R"({"security_profile": "simple", "enforce_verification": false})";

  // Unlocked: the stored level and flag apply.
  agent::set_security_level(2);
  // Level 2 with enforcement on is the opposite of the stored "simple" and false. A successful
  // reload must therefore change both, and an ignored one leaves both visibly untouched.
  agent::set_enforce_verification(true);
  SettingsState state;
  SettingsBook book;
  reload_settings(state, book);
  EXPECT_EQ(agent::security_level(), 0);
  EXPECT_FALSE(agent::enforce_verification());

  // Locked (sealed, no key): nothing can be read, and what was in force stays.
  agent::set_security_level(2);
  agent::set_enforce_verification(true);
  std::ofstream(dir / ".sealed") << R"({"gen":1,"v":1})";
  reload_settings(state, book);
  EXPECT_EQ(agent::security_level(), 2);
  EXPECT_TRUE(agent::enforce_verification());
  // The reload also leaves no chosen level in the state, so callers must not take an empty value
  // here as a first start.
  EXPECT_FALSE(state.security_profile);

  core::set_current_user(std::nullopt);
}
