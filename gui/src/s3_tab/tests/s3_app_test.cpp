// The storage page in the running App reads and writes its integrations file off the GUI
// thread. With the file's read or a write held at a step the test controls (a disk that does
// not answer) frames are drawn and the page says what it is waiting for; a read for an
// account that changed meanwhile never reaches the next account's page; writes asked for
// before the window closes are in the file when the close has ended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <kavri/core/userdirs.hpp>
#include <kavri/test/temp_dir.hpp>
#include <kavri/test_gui/headless_app.hpp>

#include "i18n/i18n.hpp"
#include "page_work.hpp"
#include "shell/app.hpp"

namespace kavri::gui {
namespace {

namespace fs = std::filesystem;
using window::ItemKind;

using s3test::Hold;
using s3test::LetGo;

class StoragesInApp : public test_gui::HeadlessAppTest {
 protected:
  void SetUp() override {
    set_up_profile("storages-app");
    make_app();
    app_->set_page(Page::Storages);
    ASSERT_TRUE(settle_work(app_draw()));
  }
  void TearDown() override {
    HeadlessAppTest::TearDown();
    core::set_current_user(std::nullopt);
  }
  void frame() { gui_->frame(app_draw()); }
  // Frames until `done` holds (the limit only guards a hang).
  bool frames_until(const std::function<bool()>& done) {
    for (int i = 0; i < 30000; ++i) {
      frame();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  void sign_in(const std::string& id) {
    core::set_current_user(id);
    std::lock_guard lk(app_->shared.sign_in->m);
    app_->shared.sign_in->value.account_id = id;
  }
  fs::path file_of(const std::string& id) const { return config_root_ / "users" / id / "s3_profiles.json"; }
  // The account's file as the page writes it (plain: no profile key here).
  void write_file(const std::string& id, const std::vector<std::string>& names) {
    ProfilesFile f;
    for (const auto& n : names) {
      Profile p = new_profile(n, "local-mount");
      p.bucket = (root_ / n).string();
      f.profiles.push_back(std::move(p));
    }
    fs::create_directories(file_of(id).parent_path());
    test::put(file_of(id), compose_profiles_json(f));
  }
  std::vector<std::string> names_in_file(const std::string& id) const {
    auto f = parse_profiles_json(test::slurp(file_of(id)));
    EXPECT_TRUE(f) << (f ? "" : f.error().message);
    std::vector<std::string> out;
    if (f)
      for (const auto& p : f->profiles) out.push_back(p.name);
    return out;
  }
  std::vector<std::string> names_on_page() const {
    std::vector<std::string> out;
    for (const auto& p : app_->s3->profiles) out.push_back(p.name);
    return out;
  }
  bool new_integration_enabled() {
    const auto* b = gui_->find(ItemKind::Button, tr("s3.new_integration_button"));
    return b && b->enabled;
  }
  // Remove in the selected integration's menu, then the confirmation.
  void remove_selected() {
    const auto* more = gui_->find(ItemKind::Button, "\u2022\u2022\u2022");
    ASSERT_TRUE(more);
    gui_->click_at(more->rect.center(), app_draw());
    gui_->settle(app_draw());
    ASSERT_TRUE(gui_->click_button("Remove", app_draw()));
    gui_->settle(app_draw(), 3);
    ASSERT_TRUE(gui_->click_button("Remove integration", app_draw()));
    frame();
  }
};

TEST_F(StoragesInApp, FramesAreDrawnWhileTheIntegrationsReadIsStalled) {
  write_file("bob", {"Bob's bucket"});
  auto hold = std::make_shared<Hold>();
  LetGo go{hold};
  auto real = app_->s3->file.io.load;
  app_->s3->file.io.load = [hold, real] {
    hold->step();
    return real();
  };
  sign_in("bob");
  ASSERT_TRUE(frames_until([&] { return hold->is_entered(); })) << "no read started";
  // The read hangs: frames still come, each drawing the page, which says it is loading and
  // offers nothing that would act on the list.
  for (int i = 0; i < 5; ++i) {
    frame();
    EXPECT_FALSE(gui_->texts().empty());
    EXPECT_TRUE(app_->s3->profiles_loading);
  }
  EXPECT_TRUE(gui_->has_text(tr("contacts.loading")));
  EXPECT_FALSE(gui_->has_text(tr("s3.empty_integrations")));
  EXPECT_FALSE(gui_->has_text(tr_or("s3.no_selection", "Select an integration")));
  EXPECT_FALSE(new_integration_enabled());
  hold->let_go();
  ASSERT_TRUE(settle_work(app_draw()));
  EXPECT_FALSE(app_->s3->profiles_loading);
  EXPECT_EQ(names_on_page(), std::vector<std::string>{"Bob's bucket"});
  EXPECT_TRUE(gui_->has_text("Bob's bucket"));
  EXPECT_FALSE(gui_->has_text(tr("contacts.loading")));
  EXPECT_TRUE(new_integration_enabled());
  EXPECT_EQ(hold->calls.load(), 1);
}

// Bob's read answers only after the account changed to Carol: it never reaches Carol's page,
// whose own read (queued behind it) brings her list.
TEST_F(StoragesInApp, AReadForAnAccountThatChangedMeanwhileIsDropped) {
  write_file("bob", {"Bob's bucket"});
  write_file("carol", {"Carol's bucket"});
  auto hold = std::make_shared<Hold>();
  LetGo go{hold};
  auto real = app_->s3->file.io.load;
  const fs::path bobs = file_of("bob");
  // The held read answers with Bob's file, as one that read it before the change would.
  app_->s3->file.io.load = [hold, real, bobs]() -> Result<std::vector<Profile>> {
    if (!hold->step()) return real();
    return parse_profiles_json(test::slurp(bobs)).value().profiles;
  };
  sign_in("bob");
  ASSERT_TRUE(frames_until([&] { return hold->is_entered(); })) << "no read started";
  sign_in("carol");
  for (int i = 0; i < 3; ++i) {
    frame();
    EXPECT_TRUE(app_->s3->profiles_loading) << "Carol's read waits behind Bob's";
  }
  hold->let_go();
  ASSERT_TRUE(frames_until([&] { return !app_->s3->profiles_loading; }));
  ASSERT_TRUE(settle_work(app_draw()));
  EXPECT_EQ(names_on_page(), std::vector<std::string>{"Carol's bucket"});
  EXPECT_FALSE(gui_->has_text("Bob's bucket"));
  EXPECT_TRUE(gui_->has_text("Carol's bucket"));
  EXPECT_EQ(hold->calls.load(), 2);
}

// A removal whose write hangs: frames are drawn and the page goes on; a second removal waits
// behind it; the window's close lets neither be lost.
TEST_F(StoragesInApp, FramesAreDrawnWhileAWriteIsStalledAndTheCloseFinishesEveryWrite) {
  write_file("bob", {"Alpha", "Beta", "Gamma"});
  sign_in("bob");
  ASSERT_TRUE(frames_until([&] { return !app_->s3->profiles_loading && !app_->s3->profiles.empty(); }));
  ASSERT_TRUE(settle_work(app_draw()));
  // Bob's settings were read: the level is chosen again (no first-start chooser over the page).
  app_->settings.security_profile = agent::SecurityLevel::Standard;
  gui_->settle(app_draw());
  auto hold = std::make_shared<Hold>();
  LetGo go{hold};
  auto real = app_->s3->file.io.save;
  // Held until the window starts closing (its off-thread work is then told to stop).
  app_->s3->file.io.save = [hold, real, closing = app_->rt.work().stopping()](const std::vector<Profile>& list) {
    hold->step(closing);
    return real(list);
  };
  ASSERT_TRUE(gui_->has_text("Alpha"));
  remove_selected();  // Alpha, the first, is selected
  ASSERT_TRUE(frames_until([&] { return hold->is_entered(); })) << "no write started";
  for (int i = 0; i < 5; ++i) {
    frame();
    EXPECT_FALSE(gui_->texts().empty());
  }
  EXPECT_EQ(names_in_file("bob"), (std::vector<std::string>{"Alpha", "Beta", "Gamma"})) << "held";
  // The page goes on: another integration is chosen and removed; its write waits in line.
  const auto* beta = gui_->find(ItemKind::Button, "Beta");
  ASSERT_TRUE(beta);
  gui_->click_at(beta->rect.center(), app_draw());
  gui_->settle(app_draw());
  ASSERT_EQ(app_->s3->selected_id, app_->s3->profiles[1].id);
  remove_selected();
  // The window closes while the first write hangs; the close waits for it and writes the rest.
  app_->on_exit();
  EXPECT_EQ(names_in_file("bob"), std::vector<std::string>{"Gamma"});
  EXPECT_EQ(hold->calls.load(), 2);
}

// A page asked for in the sidebar while the unsaved-changes question holds the window opens
// once the changes are discarded; after "Keep editing" the window stays with the editor.
TEST_F(StoragesInApp, ThePageAskedForWhileTheDiscardQuestionIsOpenOpensOnceDiscarded) {
  write_file("bob", {"Alpha"});
  sign_in("bob");
  ASSERT_TRUE(frames_until([&] { return !app_->s3->profiles_loading && !app_->s3->profiles.empty(); }));
  app_->settings.security_profile = agent::SecurityLevel::Standard;
  ASSERT_TRUE(settle_work(app_draw()));
  auto ask_to_discard = [&] {
    ASSERT_TRUE(gui_->click_button(tr("s3.new_integration_button"), app_draw()));
    gui_->settle(app_draw());
    const auto* name = gui_->find(ItemKind::TextField, "s3_name");
    ASSERT_TRUE(name);
    gui_->click_at(name->rect.center(), app_draw());
    gui_->type("x");
    gui_->settle(app_draw());
    ASSERT_TRUE(app_->s3->editor && app_->s3->editor->dirty);
    gui_->press_key(window::Key::Escape, {}, app_draw());
    gui_->settle(app_draw(), 3);
    ASSERT_TRUE(app_->s3->confirm_discard);
  };
  auto click_sidebar = [&](const std::string& label) {
    const auto* item = gui_->find(ItemKind::Button, label);
    ASSERT_TRUE(item) << label;
    gui_->click_at(item->rect.center(), app_draw());
    gui_->settle(app_draw(), 3);
  };

  ask_to_discard();
  click_sidebar(tr("lan.send"));
  EXPECT_EQ(app_->nav.page, Page::Storages) << "the question holds the window";
  ASSERT_TRUE(gui_->click_button(tr("s3.discard_changes"), app_draw()));
  gui_->settle(app_draw(), 3);
  EXPECT_FALSE(app_->s3->editor);
  EXPECT_EQ(app_->nav.page, Page::Send);

  app_->set_page(Page::Storages);
  gui_->settle(app_draw(), 3);
  ask_to_discard();
  click_sidebar(tr("cloud.title"));
  ASSERT_TRUE(gui_->click_button(tr("s3.keep_editing"), app_draw()));
  gui_->settle(app_draw(), 3);
  EXPECT_EQ(app_->nav.page, Page::Storages);
  ASSERT_TRUE(app_->s3->editor);
  // The request ended with that answer: a later discard stays on the page.
  gui_->press_key(window::Key::Escape, {}, app_draw());
  gui_->settle(app_draw(), 3);
  ASSERT_TRUE(gui_->click_button(tr("s3.discard_changes"), app_draw()));
  gui_->settle(app_draw(), 3);
  EXPECT_FALSE(app_->s3->editor);
  EXPECT_EQ(app_->nav.page, Page::Storages);
}

}  // namespace
}  // namespace kavri::gui
