// The settings in the running application: loaded at creation, saved by the frame when they
// changed and at exit, and reloaded before any save after the account changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <kavri/core/userdirs.hpp>
#include <kavri/test/scoped_env.hpp>
#include <kavri/test_gui/headless_app.hpp>

#include "settings/app_settings.hpp"
#include "shell/app.hpp"
#include "i18n/i18n.hpp"
#include "profile_root.hpp"

namespace kavri::gui {
namespace {

namespace fs = std::filesystem;
using test_gui::HeadlessGui;

// The settings reads of an App held at a step the test controls (a disk that does not
// answer): each read waits until `release`; `entered` is ready once the first read started.
// The hold ends with the test at the latest (the App's end waits for a read under way).
class HeldReads {
 public:
  explicit HeldReads(SettingsWrites& writes) : state_(std::make_shared<State>()) {
    state_->released = state_->release.get_future().share();
    entered_ = state_->entered.get_future();
    writes.reader = [state = state_, real = writes.reader](const std::optional<std::string>& owner,
                                                           const std::optional<std::uint32_t>& key) {
      if (state->reads.fetch_add(1) == 0) state->entered.set_value();
      state->released.wait();
      return real(owner, key);
    };
  }
  ~HeldReads() { release(); }
  void release() {
    try {
      state_->release.set_value();
    } catch (const std::future_error&) {
    }
  }
  std::future<void>& entered() { return entered_; }
  int reads() const { return state_->reads.load(); }

 private:
  struct State {
    std::promise<void> entered, release;
    std::shared_future<void> released;
    std::atomic<int> reads{0};
  };
  std::shared_ptr<State> state_;
  std::future<void> entered_;
};

class SettingsInApp : public test_gui::HeadlessAppTest {
 protected:
  void SetUp() override { set_up_profile("settings-app"); }
  void TearDown() override {
    HeadlessAppTest::TearDown();
    core::set_current_user(std::nullopt);
  }

  App& make() { return create_app(); }
  void frame() { gui_->frame(app_draw()); }
  fs::path file() const { return root_ / "gui_settings.json"; }
  // Frames until `started` is ready (the limit only guards against a hang).
  bool frames_until_ready(std::future<void>& started) {
    for (int i = 0; i < 30000 && started.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
      frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return started.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
};

TEST_F(SettingsInApp, AChangeIsSavedByTheNextFrameAndReadAtTheNextStart) {
  App& app = make();
  frame();
  EXPECT_FALSE(fs::exists(file()));  // nothing changed: nothing written
  app.settings.relay = true;
  app.settings.language = "de";
  ASSERT_TRUE(settle_settings());
  ASSERT_TRUE(fs::exists(file()));
  auto stored = parse_app_settings(test::slurp(file()));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->relay, true);

  App& again = make();
  EXPECT_TRUE(again.settings.relay);
  EXPECT_EQ(again.settings.language, "de");
}

TEST_F(SettingsInApp, ExitWritesAChangeNoFrameSaw) {
  App& app = make();
  frame();
  app.settings.speedtest.secs = 15;
  app.on_exit();
  App& again = make();
  EXPECT_EQ(again.settings.speedtest.secs, 15u);
}

TEST_F(SettingsInApp, AnAccountChangeReloadsBeforeTheFrameSaves) {
  App& app = make();
  frame();
  app.settings.relay = true;
  core::set_current_user("bob");
  frame();
  ASSERT_TRUE(settle_settings());
  EXPECT_FALSE(app.settings.relay);  // bob's settings, not the change made for nobody
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(root_ / "users" / "bob" / "gui_settings.json"));
  EXPECT_EQ(app.settings_book.owner, std::optional<std::string>("bob"));
}

// The window keeps drawing while the settings file's write is held at a step the test
// controls (a disk that does not answer); the change reaches the file once it goes on.
TEST_F(SettingsInApp, FramesAreDrawnWhileASettingsWriteIsStalled) {
  App& app = make();
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  auto real = app.settings_writes.writer;
  auto first = std::make_shared<std::atomic<bool>>(true);
  app.settings_writes.writer = [&entered, released, real, first](std::string_view text, const fs::path& folder) {
    if (first->exchange(false)) entered.set_value();
    released.wait();
    return real(text, folder);
  };
  frame();
  app.settings.relay = true;
  auto in_write = entered.get_future();
  ASSERT_TRUE(frames_until_ready(in_write)) << "no write started";
  // The write hangs: frames still come, each drawing the page.
  for (int i = 0; i < 5; ++i) {
    gui_->frame(app_draw());
    EXPECT_FALSE(gui_->texts().empty());
  }
  EXPECT_FALSE(fs::exists(file()));
  release.set_value();
  ASSERT_TRUE(settle_settings());
  auto stored = parse_app_settings(test::slurp(file()));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->relay, true);
}

// After a change of account the new account's settings are read off the GUI thread: with
// the read held at a step the test controls (a disk that does not answer), frames are drawn,
// nothing is saved, and a setting the user changes meanwhile is kept over the file's value
// and written into the new account's file once the read has ended.
TEST_F(SettingsInApp, FramesAreDrawnWhileAnAccountChangesSettingsReadIsStalled) {
  const fs::path bobs = root_ / "users" / "bob" / "gui_settings.json";
  fs::create_directories(bobs.parent_path());
  std::ofstream(bobs) << R"({"relay":true,"speedtest_secs":12,"theme":"light"})";
  App& app = make();
  frame();
  HeldReads held(app.settings_writes);
  core::set_current_user("bob");
  ASSERT_TRUE(frames_until_ready(held.entered())) << "no read started";
  // The read hangs: frames still come, each drawing the window, and nothing is written.
  for (int i = 0; i < 5; ++i) {
    gui_->frame(app_draw());
    EXPECT_FALSE(gui_->texts().empty());
    EXPECT_TRUE(app.settings_book.loading);
  }
  app.settings.speedtest.secs = 17;  // the user's change while the read runs
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_EQ(test::slurp(bobs), R"({"relay":true,"speedtest_secs":12,"theme":"light"})");
  held.release();
  ASSERT_TRUE(settle_settings());
  EXPECT_EQ(held.reads(), 1);
  EXPECT_FALSE(app.settings_book.loading);
  EXPECT_EQ(app.settings_book.owner, std::optional<std::string>("bob"));
  EXPECT_TRUE(app.settings.relay) << "bob's file";
  EXPECT_EQ(app.settings.theme, "light");
  EXPECT_EQ(app.settings.speedtest.secs, 17u) << "the change made during the read";
  auto stored = parse_app_settings(test::slurp(bobs));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->speedtest_secs, 17u);
  EXPECT_EQ(stored->relay, true);
  EXPECT_EQ(stored->theme, "light");
  EXPECT_FALSE(fs::exists(file())) << "nothing went to the previous owner's file";
}

// The window closed while the new account's settings are still being read (the read held at
// a step the test controls): a setting changed during the read still reaches the new
// account's file, over the file's own values, once the read has ended.
TEST_F(SettingsInApp, AWindowClosedWhileAnAccountChangesSettingsReadIsStalledWritesTheChangeMadeMeanwhile) {
  const fs::path bobs = root_ / "users" / "bob" / "gui_settings.json";
  fs::create_directories(bobs.parent_path());
  std::ofstream(bobs) << R"({"relay":true,"speedtest_secs":12,"theme":"light"})";
  App& app = make();
  frame();
  HeldReads held(app.settings_writes);
  core::set_current_user("bob");
  ASSERT_TRUE(frames_until_ready(held.entered())) << "no read started";
  app.settings.speedtest.secs = 17;  // the user's change while the read runs
  frame();
  ASSERT_TRUE(app.settings_book.loading);
  // The window closes; its exit waits for the read under way, which the test lets go only now.
  auto closed = std::async(std::launch::async, [&app] { app.on_exit(); });
  held.release();
  closed.get();
  auto stored = parse_app_settings(test::slurp(bobs));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->speedtest_secs, 17u) << "the change made during the read";
  EXPECT_EQ(stored->relay, true) << "bob's own values stay";
  EXPECT_EQ(stored->theme, "light");
  EXPECT_FALSE(fs::exists(file())) << "nothing went to the previous owner's file";
}

// Settings changed frame after frame are written once, when they have been left alone.
TEST_F(SettingsInApp, ChangesInABurstAreWrittenOnce) {
  App& app = make();
  app.settings_writes.quiet = std::chrono::hours(1);
  std::atomic<int> writes{0};
  auto real = app.settings_writes.writer;
  app.settings_writes.writer = [&writes, real](std::string_view text, const fs::path& folder) {
    ++writes;
    return real(text, folder);
  };
  for (std::uint64_t secs = 11; secs <= 40; ++secs) {
    app.settings.speedtest.secs = secs;
    frame();
  }
  EXPECT_TRUE(app.settings_writes.holding());
  EXPECT_EQ(writes.load(), 0);
  app.settings_writes.quiet = std::chrono::milliseconds(0);
  ASSERT_TRUE(settle_settings());
  EXPECT_EQ(writes.load(), 1);
  EXPECT_EQ(parse_app_settings(test::slurp(file()))->speedtest_secs, 40u);
}

// A settings file that does not read is kept aside, the user is told once in the window, and
// the next change writes a new file instead of replacing the user's.
TEST_F(SettingsInApp, ADamagedFileIsKeptAsideAndToldOnce) {
  const std::string damaged = R"({"language": "de", "language": "fr", "relay": true})";
  test::spit(file(), damaged);
  App& app = make();
  app.nav.overlays.close_all();  // the Send page, where the notices are
  gui_->settle(app_draw());
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(root_))
    if (e.path().filename().string().starts_with("gui_settings.json.damaged-")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(test::slurp(kept[0]), damaged);
  const std::string told = tr_fill("settings.file_damaged", "", {{"path", kept[0].string()}});
  EXPECT_EQ(std::count(app.messages.notices.begin(), app.messages.notices.end(), told), 1);
  EXPECT_TRUE(gui_->has_text("\u2022 " + told)) << "the notice is on screen";
  EXPECT_FALSE(app.settings.relay);

  app.settings.relay = true;
  ASSERT_TRUE(settle_settings());
  EXPECT_EQ(test::slurp(kept[0]), damaged);
  EXPECT_EQ(parse_app_settings(test::slurp(file()))->relay, true);
  App& again = make();
  gui_->settle(app_draw());
  EXPECT_TRUE(again.messages.notices.empty()) << "told once: the next start reads the new file";
}

// A save that fails is told in the window (here the file's place is taken by a folder).
TEST_F(SettingsInApp, AFailedSaveIsTold) {
  App& app = make();
  app.nav.overlays.close_all();
  frame();
  fs::create_directories(file() / "in-the-way");
  app.settings.relay = true;
  ASSERT_TRUE(settle_settings());
  ASSERT_EQ(app.messages.notices.size(), 1u);
  const std::string& told = app.messages.notices.front();
  EXPECT_TRUE(told.starts_with(tr_fill("settings.save_failed", "", {{"error", ""}}))) << told;
  EXPECT_NE(told.find("rename " + file().string()), std::string::npos) << told;
  gui_->settle(app_draw());
  EXPECT_TRUE(gui_->has_text("\u2022 " + told));
}

// What a crash between the temporary file and its rename left of our files is gone after the
// next start; a temporary of another program's naming is not touched.
TEST_F(SettingsInApp, AStartRemovesLeftoversOfInterruptedWrites) {
  const fs::path leftover = root_ / "gui_settings.json.0a1b2c3d4e5f.kvtmp";
  const fs::path foreign = root_ / "notes.txt.kvtmp";
  for (const auto& p : {leftover, foreign}) {
    test::spit(p, "{\"relay\": tr");
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(p, old);
  }
  make();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // hang guard
  while (fs::exists(leftover) && std::chrono::steady_clock::now() < until) {
    frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(foreign));
}

}  // namespace
}  // namespace kavri::gui
