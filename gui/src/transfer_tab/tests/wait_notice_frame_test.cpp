// What the Send and Receive pages say while a session waits, in headless frames of the whole
// App driven by typing and clicks on visible labels, with the real transfer task behind them:
// a code that cannot be a code is refused at once, a random code typed in lower case joins in
// capitals, a signalling server that cannot be reached and a room that stays empty are said
// on the page while the session keeps trying, a delivered send says so, and a file saved
// beside one of its name is named as saved.
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <string>
#include <thread>

#include <kavri/support/signal_server.hpp>
#include <kavri/test_gui/headless_app.hpp>

#include "shell/app.hpp"
#include "transfer_tab/receive_rows.hpp"

using namespace kavri;
using namespace kavri::gui;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kBadChar = "Not a transfer code: codes hold only letters A\u2013Z, digits, \u201c-\u201d and \u201c_\u201d.";
constexpr std::string_view kTooLong = "A code has at most 256 characters.";
constexpr std::string_view kUnreachable = "Cannot reach the Kavri service. Check your internet connection; Kavri keeps trying.";
constexpr std::string_view kRoomEmpty = "Nobody is sending with this code yet. Waiting for the sender; check that the code is right.";
constexpr std::string_view kDelivered = "\u2713 Delivered: the receiver has every file.";

class WaitNoticeFrame : public test_gui::HeadlessAppTest {
 protected:
  void SetUp() override { set_up_profile("wait-notice", "config"); }

  App& make(std::string signal) {
    App& app = make_app();
    app.settings.out_dir = (root_ / "downloads").string();
    app.settings.signal = std::move(signal);
    return app;
  }
  void frames(int n = 2) { gui_->settle(app_draw(), n); }
  const window::DrawnItem* button(std::string_view label) {
    for (const auto& it : gui_->record().items)
      if (it.kind == window::ItemKind::Button && it.label == label && it.window.starts_with("##central")) return &it;
    return nullptr;
  }
  bool click(std::string_view label) { return gui_->click_button_in(label, "##central", app_draw()); }
  // A line of the page's notices ("• " and the text).
  bool has_notice(std::string_view text) const { return gui_->has_text("\u2022 " + std::string(text)); }
  // Types into the code field, replacing what it held.
  void type_code(std::string_view text) {
    // A click on an empty part of the page takes the keyboard from the field first: a field
    // being edited keeps its own text.
    gui_->click_at({gui_->display().x - 20, gui_->display().y - 80}, app_draw());
    app_->transfer.code.clear();
    frames();
    const auto* field = gui_->find(window::ItemKind::TextField, "");
    ASSERT_NE(field, nullptr);
    gui_->click_at(field->rect.center(), app_draw());
    gui_->type(text);
    frames();
  }
  // Draws frames until `text` is on the page (the session's task runs on its own threads;
  // 30 s is a hang guard).
  bool wait_for_text(std::string_view text) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      frames(1);
      if (gui_->has_text(text)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  agent::SessionStatus status() {
    std::lock_guard lk(app_->transfer.session->m);
    return app_->transfer.session->status;
  }
  void stop() {
    if (app_->transfer.control.task) app_->transfer.control.task->abort();
  }
};

}  // namespace

TEST_F(WaitNoticeFrame, ACodeThatCannotBeACodeIsRefusedAtOnce) {
  make("ws://127.0.0.1:9/ws");
  app_->set_page(Page::Receive);
  frames();
  struct Case {
    std::string typed;
    std::optional<std::string_view> warning;
  };
  const Case cases[] = {
      {"my.code+with/odd*chars-that-is-long", kBadChar},
      {"ÄBCDEFGHIJKLMNOPQRSTUVWXYZ234567", kBadChar},
      {std::string(300, 'A'), kTooLong},
      {std::string(256, 'A'), std::nullopt},
      {"abcdefghijklmnopqrstuvwxyz2345", std::nullopt},
      {"abandon-ability-able-about-above-absent", std::nullopt},
  };
  for (const auto& c : cases) {
    type_code(c.typed);
    ASSERT_NE(button("Receive"), nullptr);
    EXPECT_EQ(gui_->has_text(kBadChar), c.warning == kBadChar) << c.typed;
    EXPECT_EQ(gui_->has_text(kTooLong), c.warning == kTooLong) << c.typed;
    EXPECT_EQ(button("Receive")->enabled, !c.warning) << c.typed;
  }
}

TEST_F(WaitNoticeFrame, ALowerCaseRandomCodeJoinsInCapitalsAndAnUnreachableServiceIsSaid) {
  make("ws://127.0.0.1:9/ws");  // nothing listens there
  app_->set_page(Page::Receive);
  frames();
  type_code("abcdefghijklmnopqrstuvwxyz2345");
  ASSERT_TRUE(click("Receive"));
  EXPECT_EQ(app_->transfer.code, "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345");
  EXPECT_TRUE(wait_for_text(kUnreachable)) << "the unreachable service is said on the page";
  EXPECT_TRUE(agent::is_busy(status())) << "and the session keeps trying";
  // Only on the session's own page.
  app_->set_page(Page::Send);
  frames();
  EXPECT_FALSE(gui_->has_text(kUnreachable));
  stop();
}

TEST_F(WaitNoticeFrame, AReceiverAloneInItsRoomSaysSoAndKeepsWaiting) {
  auto server = support::SignalServer::start({});
  ASSERT_TRUE(server) << server.error().message;
  make((*server)->url());
  app_->set_page(Page::Receive);
  frames();
  type_code("NOBODYSENDSWITHTHISCODE2345AB");
  ASSERT_TRUE(click("Receive"));
  ASSERT_TRUE((*server)->wait_for_joins(1, 30s));
  EXPECT_TRUE(wait_for_text(kRoomEmpty));
  EXPECT_TRUE(agent::is_busy(status()));
  EXPECT_FALSE(gui_->has_text(kUnreachable));
  stop();
}

TEST_F(WaitNoticeFrame, TheSendPageSaysWhenTheFilesWereDelivered) {
  make("ws://127.0.0.1:9/ws");
  app_->set_page(Page::Send);
  app_->nav.session_page = Page::Send;
  {
    std::lock_guard lk(app_->transfer.session->m);
    app_->transfer.session->status = agent::SessionStatus::Connected;
  }
  frames();
  EXPECT_FALSE(gui_->has_text(kDelivered));
  // The receiver had every file; the session waits for the next one.
  app_->transfer.progress->complete_deliveries = 1;
  frames();
  EXPECT_TRUE(gui_->has_text(kDelivered));
  {
    std::lock_guard lk(app_->transfer.session->m);
    app_->transfer.session->status = agent::SessionStatus::Connecting;
  }
  frames();
  EXPECT_TRUE(gui_->has_text(kDelivered));
  // A next transfer on its way hides it.
  app_->transfer.progress->total_bytes = 100;
  frames();
  EXPECT_FALSE(gui_->has_text(kDelivered));
}

TEST_F(WaitNoticeFrame, AFileSavedBesideOneOfItsNameIsNamedAsSaved) {
  make("ws://127.0.0.1:9/ws");
  app_->set_page(Page::Receive);
  app_->nav.session_page = Page::Receive;
  app_->transfer.code = std::string(30, 'A');
  auto page = std::make_shared<agent::FinishedFilePage>();
  app_->transfer.control.finished_page = page;
  {
    std::lock_guard lk(app_->transfer.session->m);
    app_->transfer.session->status = agent::SessionStatus::Connected;
  }
  std::vector<core::FileManifest> files(2);
  files[0].name = "big200.bin";
  files[0].size = 10;
  files[1].name = "other.bin";
  files[1].size = 10;
  on_catalog_files_hook(app_->transfer.session, page, nullptr)(files);
  // Both asked for (as the Download buttons do through the session's channel), then the
  // session saved the first as it was named, the second beside a file already there.
  {
    std::lock_guard lk(page->rows->mu);
    for (auto& r : page->rows->rows) r.state = 1;
  }
  agent::mark_file_done(*page, (root_ / "downloads" / "big200.bin").string());
  agent::mark_file_done(*page, (root_ / "downloads" / "other (1).bin").string());
  frames();
  EXPECT_FALSE(gui_->has_text("as big200.bin"));
  const auto* copy = gui_->find(window::ItemKind::Text, "as other (1).bin");
  ASSERT_NE(copy, nullptr) << "the row names the file it saved";
  gui_->move_to(copy->rect.center());
  frames(3);
  EXPECT_TRUE(gui_->has_text("other.bin was already in the folder, so this copy was saved beside it as other (1).bin."));
}

TEST_F(WaitNoticeFrame, SendWithoutFilesAndPasteWithAnEmptyClipboardSayWhy) {
  make("ws://127.0.0.1:9/ws");
  app_->set_page(Page::Send);
  frames();
  const std::string_view why = "Add files or folders to send first.";
  for (std::string_view label : {"Send", "Send and copy code"}) {
    const auto* b = button(label);
    ASSERT_NE(b, nullptr) << label;
    EXPECT_FALSE(b->enabled) << label;
    gui_->move_to(b->rect.center());
    frames(3);
    EXPECT_TRUE(gui_->has_text(why)) << label;
  }

  app_->set_page(Page::Receive);
  frames();
  const std::string_view empty = "The clipboard holds no text to paste.";
  ASSERT_FALSE(has_notice(empty));
  ASSERT_TRUE(click("Paste"));
  frames();
  EXPECT_TRUE(has_notice(empty));
  app_->transfer.pages.own_notices[1].clear();
  frames();
  ASSERT_TRUE(click("Paste code and receive"));
  frames();
  EXPECT_TRUE(has_notice(empty));
  EXPECT_FALSE(agent::is_busy(status()));
}

TEST_F(WaitNoticeFrame, ALongCodeTypedBitByBitStaysInOrder) {
  make("ws://127.0.0.1:9/ws");
  app_->set_page(Page::Receive);
  frames();
  const auto* field = gui_->find(window::ItemKind::TextField, "");
  ASSERT_NE(field, nullptr);
  gui_->click_at(field->rect.center(), app_draw());
  // Typed a hundred characters at a time, with frames between: the field grows past one
  // line's worth of text while it is being typed into.
  std::string typed;
  for (char c : {'a', 'b', 'c'}) {
    const std::string part = std::string(1, c) + std::string(99, static_cast<char>(c - 'a' + 'A'));
    gui_->type(part);
    frames();
    typed += part;
  }
  EXPECT_EQ(app_->transfer.code, typed);
}
