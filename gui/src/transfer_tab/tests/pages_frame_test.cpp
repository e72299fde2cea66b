// The transfer pages in headless frames of the whole App: files dropped on the window, the
// file dialog's answers (and no portal at all), the start button's enabling, the receive rows'
// requests through a real bounded channel, the conflict card and strip, the activity overlay,
// the start page's VPN banner and the code field's whitespace rule, each driven by clicks on
// visible labels.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <kavri/agent/catalog_refusal.hpp>
#include <kavri/agent/transfer.hpp>
#include <kavri/core/os_error.hpp>
#include <kavri/test/scoped_env.hpp>
#include <kavri/test_gui/headless_app.hpp>

#include "format/format.hpp"
#include "session/session_control.hpp"
#include "shell/app.hpp"
#include "shell/notices.hpp"
#include "shell/toasts.hpp"
#include "kit/text.hpp"
#include "kit/theme.hpp"
#include "transfer_tab/session_pace.hpp"
#include "transfer_tab/receive_rows.hpp"
#include "transfer_tab/send_page.hpp"

using namespace kavri;
using namespace kavri::gui;
using kavri::test::ScopedEnv;
using kavri::test_gui::HeadlessGui;
namespace fs = std::filesystem;

namespace {

class PagesFrame : public test_gui::HeadlessAppTest {
 protected:
  void SetUp() override {
    set_up_profile("pages-frame", "config");
    fs::create_directories(root_ / "files" / "dir");
    std::ofstream(root_ / "files" / "a.txt") << "aaa";
    std::ofstream(root_ / "files" / "dir" / "b.txt") << "bbbb";
  }

  App& make() {
    App& app = make_app();  // in English, a level chosen (no first-start chooser), no overlay
    app.settings.out_dir = (root_ / "downloads").string();
    return app;
  }
  void set_status(agent::SessionStatus status, std::optional<std::string> line = {},
                  ErrorKind kind = ErrorKind::kOther) {
    std::lock_guard lk(app_->transfer.session->m);
    app_->transfer.session->status = status;
    if (line) app_->transfer.session->status_line = *line;
    app_->transfer.session->status_kind = kind;
  }
  // The session's status and status line, read under its lock.
  agent::SessionStatus status() {
    std::lock_guard lk(app_->transfer.session->m);
    return app_->transfer.session->status;
  }
  std::string status_line() {
    std::lock_guard lk(app_->transfer.session->m);
    return app_->transfer.session->status_line;
  }
  // One frame; `dropped` and `hovered` are the window's file lists for it.
  HeadlessGui::Draw draw(std::vector<std::string> dropped = {}, std::vector<std::string> hovered = {}) {
    return [this, dropped, hovered] {
      window::Frame f(queue_.handle());
      f.dropped_files = dropped;
      f.hovered_files = hovered;
      app_->update(f);
    };
  }
  void frames(int n = 2) { gui_->settle(draw(), n); }
  // A button of the central panel (the sidebar has buttons named like the pages).
  const window::DrawnItem* button(std::string_view label) {
    for (const auto& it : gui_->record().items)
      if (it.kind == window::ItemKind::Button && it.label == label && it.window.starts_with("##central")) return &it;
    return nullptr;
  }
  // Clicks the first enabled one.
  bool click(std::string_view label) { return gui_->click_button_in(label, "##central", draw()); }
  std::size_t listed() { return agent::live_catalog_snapshot(*app_->transfer.live_catalog).size(); }
  std::string file(const char* rel) { return (root_ / "files" / rel).string(); }

  // A connected receive session whose host offers `names`.
  void connected_receive(std::vector<std::string> names) {
    app_->set_page(Page::Receive);
    app_->nav.session_page = Page::Receive;
    app_->transfer.code = std::string(30, 'A');
    auto page = std::make_shared<agent::FinishedFilePage>();
    app_->transfer.control.finished_page = page;
    set_status(agent::SessionStatus::Connected);
    std::vector<core::FileManifest> files;
    for (auto& n : names) {
      core::FileManifest m;
      m.name = n;
      m.size = 10;
      files.push_back(m);
    }
    on_catalog_files_hook(app_->transfer.session, page, nullptr)(files);
  }
  // A receive session that serves an accepted offer from @carol: it runs in the offer's short
  // room and knows its peer's tag.
  void receiving_tag_offer() {
    app_->nav.session_page = Page::Receive;
    app_->transfer.code = "t#room";
    {
      std::lock_guard lk(app_->transfer.control.peer_identity->m);
      app_->transfer.control.peer_identity->value = PeerIdentity{"carol", "i1", false};
    }
    set_status(agent::SessionStatus::Connecting);
  }
  std::vector<ReceiveListRow> rows() {
    return receive_rows_copy(*app_->transfer.session, app_->transfer.control.finished_page.get());
  }
};

}  // namespace

TEST_F(PagesFrame, DropsOnTheSendPageGoToTheSendList) {
  App& app = make();
  app.set_page(Page::Send);
  frames();
  const auto* send = button("Send");
  ASSERT_NE(send, nullptr);
  EXPECT_FALSE(send->enabled);  // nothing to send yet

  gui_->frame(draw({file("a.txt"), file("dir")}));
  EXPECT_EQ(listed(), 2u);
  EXPECT_EQ(app.transfer.send_list.size(), 2u);
  frames();
  ASSERT_NE(button("Send"), nullptr);
  EXPECT_TRUE(button("Send")->enabled);
  EXPECT_TRUE(gui_->has_text("2 file(s)"));
  EXPECT_TRUE(gui_->has_text("dir/"));

  // With the settings overlay open on the Send page the drop still lands in the list.
  app.nav.overlays.open_only(Overlay::Settings);
  gui_->frame(draw({file("a.txt")}));
  EXPECT_EQ(listed(), 3u);
}

TEST_F(PagesFrame, DropsOnTheStartPageSwitchToSendAndElsewhereDoNothing) {
  App& app = make();
  app.set_page(Page::Send);
  app.nav.overlays.open_only(Overlay::Start);
  frames();
  gui_->frame(draw({file("a.txt")}));
  EXPECT_EQ(listed(), 1u);
  EXPECT_FALSE(app.nav.overlays.start);
  EXPECT_EQ(app.nav.page, Page::Send);

  app.set_page(Page::Receive);
  gui_->frame(draw({file("a.txt")}));
  EXPECT_EQ(listed(), 1u);
  app.set_page(Page::Storages);
  gui_->frame(draw({}, {file("a.txt")}));
  EXPECT_FALSE(gui_->has_text("Drop files or folders to add them"));
  app.set_page(Page::Send);
  gui_->frame(draw({}, {file("a.txt")}));
  EXPECT_TRUE(gui_->has_text("Drop files or folders to add them"));
}

TEST_F(PagesFrame, TheFileDialogsAnswerOffTheGuiThreadAndAMissingPortalIsANotice) {
  App& app = make();
  app.set_page(Page::Send);
  std::vector<DialogKind> asked;
  std::string answer_path = file("a.txt");
  bool fail = false;
  app.transfer.pages.open_dialog = [&](DialogKind kind, std::shared_ptr<DialogSlot> slot, std::function<void()> done) {
    asked.push_back(kind);
    DialogAnswer a;
    a.kind = kind;
    if (fail)
      a.error = "file dialog: no desktop portal on the session bus";
    else
      a.paths = {answer_path};
    std::lock_guard lk(slot->m);
    slot->open = false;
    slot->answer = a;
    done();
  };
  frames();
  ASSERT_TRUE(click("Add files\u2026"));  // the drop zone
  frames();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(listed(), 1u);

  fail = true;
  ASSERT_TRUE(click("Add folder\u2026"));
  frames();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1], DialogKind::Folder);
  ASSERT_FALSE(app.transfer.pages.own_notices[0].empty());
  EXPECT_NE(app.transfer.pages.own_notices[0].back().find("No file dialog could be opened"), std::string::npos);
  // In words: the dialog's own failure goes to the log, not onto the page.
  EXPECT_EQ(app.transfer.pages.own_notices[0].back().find("no desktop portal"), std::string::npos);

  // The Receive page's "…" button chooses the destination folder.
  fail = false;
  answer_path = (root_ / "elsewhere").string();
  app.set_page(Page::Receive);
  frames();
  ASSERT_TRUE(click("\u2026"));
  frames();
  EXPECT_EQ(app.settings.out_dir, answer_path);
}

TEST_F(PagesFrame, ReceiveRowsChangeOnlyWhenTheRequestWentOut) {
  App& app = make();
  connected_receive({"one.bin", "two.bin"});
  frames();
  EXPECT_TRUE(gui_->has_text("Files on the host \u2014 click Download:"));
  // No request channel: nothing is marked, and a notice says why.
  ASSERT_TRUE(click("Download all"));
  frames();
  EXPECT_EQ(rows()[0].state, ReceiveState::None);
  ASSERT_FALSE(app.transfer.pages.own_notices[1].empty());
  EXPECT_EQ(app.transfer.pages.own_notices[1].back(), tr("client.request_no_session"));

  // A full request queue: "Download all" is refused as busy and no row changes.
  auto [tx, rx] = runtime::bounded_channel<agent::FileRequest>(1);
  ASSERT_TRUE(tx.try_send(agent::FileRequest{{7}}));
  app.transfer.control.download_requests.emplace(std::move(tx));
  app.transfer.pages.own_notices[1].clear();
  frames();  // the layout without the notices box
  ASSERT_TRUE(click("Download all"));
  frames();
  EXPECT_EQ(rows()[0].state, ReceiveState::None);
  EXPECT_EQ(rows()[1].state, ReceiveState::None);
  ASSERT_EQ(app.transfer.pages.own_notices[1].size(), 1u);
  EXPECT_EQ(app.transfer.pages.own_notices[1].back(), tr("client.request_busy"));

  // With room for one request, every row goes out in that one request and each is marked.
  ASSERT_TRUE(rx.try_recv());
  app.transfer.pages.own_notices[1].clear();
  frames();
  ASSERT_TRUE(click("Download all"));
  frames();
  EXPECT_EQ(rows()[0].state, ReceiveState::Requested);
  EXPECT_EQ(rows()[1].state, ReceiveState::Requested);
  EXPECT_TRUE(app.transfer.pages.own_notices[1].empty());
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->indices, (std::vector<std::uint64_t>{0, 1}));
}

TEST_F(PagesFrame, DownloadAllOfALargeFolderIsOneRequest) {
  // Far more rows than the session's request queue holds: all are requested at once.
  App& app = make();
  std::vector<std::string> names;
  for (int i = 0; i < 500; ++i) names.push_back("f" + std::to_string(i) + ".txt");
  connected_receive(names);
  auto [tx, rx] = runtime::bounded_channel<agent::FileRequest>(agent::kSessionRequestCapacity);
  app.transfer.control.download_requests.emplace(std::move(tx));
  frames();
  ASSERT_TRUE(click("Download all"));
  frames();
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->indices.size(), 500u);
  EXPECT_FALSE(rx.try_recv());
  EXPECT_TRUE(app.transfer.pages.own_notices[1].empty());
  for (const auto& r : rows()) EXPECT_EQ(r.state, ReceiveState::Requested);
}

TEST_F(PagesFrame, PauseNamesTheRowBeingReceived) {
  App& app = make();
  connected_receive({"one.bin", "two.bin"});
  auto [ptx, prx] = runtime::bounded_channel<agent::PauseRequest>(8);
  app.transfer.control.pause_requests.emplace(std::move(ptx));
  set_row_state(*app.transfer.control.finished_page, 0, ReceiveState::Requested);
  set_row_state(*app.transfer.control.finished_page, 1, ReceiveState::Requested);
  {
    std::lock_guard lk(app.transfer.progress->current_file_m);
    app.transfer.progress->current_file = "two.bin";
  }
  frames();
  // Two Pause buttons; only the second row's (the file in flight) is enabled.
  ASSERT_TRUE(click("Pause"));
  frames();
  EXPECT_EQ(rows()[0].state, ReceiveState::Requested);
  EXPECT_EQ(rows()[1].state, ReceiveState::Paused);
  EXPECT_TRUE(prx.try_recv().has_value());
  EXPECT_TRUE(gui_->has_text("paused"));
}

TEST_F(PagesFrame, ReceiveListScrollsOnlyWhenItsRowsDoNotFit) {
  make();
  // The list is at most 260 high: the rows that fit in it, then far more.
  const int fit = static_cast<int>(260 / (kMinWidgetHeight + ImGui::GetStyle().ItemSpacing.y));
  struct Case {
    const char* what;
    int rows;
    bool scrolls;
  };
  for (const Case& c : {Case{"one row", 1, false}, Case{"two rows", 2, false}, Case{"a full list", fit, false},
                        Case{"one row more than fits", fit + 1, true}, Case{"a long list", 40, true}}) {
    std::vector<std::string> names;
    for (int i = 0; i < c.rows; ++i) names.push_back("f" + std::to_string(i) + ".bin");
    connected_receive(names);
    frames(3);
    auto list = gui_->window_state("##recv_rows");
    ASSERT_TRUE(list) << c.what;
    EXPECT_EQ(list->scrollbar_y, c.scrolls) << c.what;
    EXPECT_EQ(list->scroll_max_y > 0, c.scrolls) << c.what;
    if (c.scrolls) continue;
    // Every row of a list that fits is whole inside it.
    int shown = 0;
    for (const auto& it : gui_->record().items) {
      if (!it.window.starts_with(list->name) || it.label != "Download") continue;
      ++shown;
      EXPECT_GE(it.rect.min.y, list->rect.min.y) << c.what;
      EXPECT_LE(it.rect.max.y, list->rect.max.y) << c.what;
    }
    EXPECT_EQ(shown, c.rows) << c.what;
  }
}

TEST_F(PagesFrame, ALongFileNameIsCutSoItsSizeStaysInTheRow) {
  make();
  std::string name;
  while (name.size() < 251) name += "long-name-";
  name.resize(251);
  name += ".bin";  // 255 bytes, the most a name may have
  connected_receive({name, "short.txt"});
  frames(3);
  auto list = gui_->window_state("##recv_rows");
  ASSERT_TRUE(list);
  const window::DrawnItem* cut = nullptr;
  for (const auto& it : gui_->record().items)
    if (it.kind == window::ItemKind::Text && it.label.starts_with("long-name-")) cut = &it;
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->label.ends_with("…")) << cut->label;
  EXPECT_TRUE(gui_->has_text("short.txt"));
  // Both sizes on screen, inside the list.
  int sizes = 0;
  for (const auto& it : gui_->record().items) {
    if (it.kind != window::ItemKind::Text || it.label != "10 B" || !it.window.starts_with(list->name)) continue;
    ++sizes;
    EXPECT_LE(it.rect.max.x, list->rect.max.x);
    if (std::abs(it.rect.center().y - cut->rect.center().y) < 2) {
      EXPECT_GE(it.rect.min.x, cut->rect.max.x);
    }
  }
  EXPECT_EQ(sizes, 2);
}

TEST_F(PagesFrame, TheRoomCodeOfAnAcceptedTagOfferIsNotWarnedAbout) {
  App& app = make();
  app.set_page(Page::Receive);
  const std::string warning = "Code needs \u2265 26 characters.";
  app.transfer.code = "ABC";
  frames();
  EXPECT_TRUE(gui_->has_text(warning));  // a short typed code

  receiving_tag_offer();
  frames();
  EXPECT_TRUE(gui_->has_text("Receiving from @carol"));
  EXPECT_FALSE(gui_->has_text(warning));
  set_status(agent::SessionStatus::Connected);
  frames();
  EXPECT_FALSE(gui_->has_text(warning));

  // A short code that is no offer's room is still warned about in a running session.
  app.transfer.code = "ABC";
  frames();
  EXPECT_TRUE(gui_->has_text(warning));
}

TEST_F(PagesFrame, TheSaveToFieldKeepsItsWidthBesideThePeerLine) {
  App& app = make();
  app.set_page(Page::Receive);
  auto save_to_width = [&] {
    const auto* field = gui_->find(window::ItemKind::TextField, app.settings.out_dir);
    return field ? field->rect.size().x : 0.0f;
  };
  frames();
  const float beside_code = save_to_width();
  ASSERT_GT(beside_code, 0);

  // A received @tag offer: the peer line replaces the code field above it.
  receiving_tag_offer();
  // Frame after frame: the width does not creep.
  for (int i = 0; i < 8; ++i) {
    frames(1);
    ASSERT_TRUE(gui_->has_text("Receiving from @carol"));
    EXPECT_FLOAT_EQ(save_to_width(), beside_code) << "frame " << i;
  }
}

// The Send and Receive forms fit the page at every window size a person may give it (from the
// smallest the window allows): nothing drawn in the page runs past its right edge, the Receive
// page's code and Save to fields stay wide enough to read, and the send list ends above the foot
// of the window however many files it holds, scrolling them.
TEST_F(PagesFrame, TheFormsFitThePageAtEveryWindowSize) {
  App& app = make();
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) {
    std::string name = "f" + std::to_string(i) + ".txt";
    std::ofstream(root_ / "files" / name) << i;
    many.push_back(file(name.c_str()));
  }
  add_send_items(app.transfer, many);
  for (window::Vec2 size : {window::Vec2{900, 600}, window::Vec2{1280, 940}, window::Vec2{1600, 1000}}) {
    gui_->set_display(size);
    for (Page page : {Page::Send, Page::Receive}) {
      SCOPED_TRACE(testing::Message() << size.x << "x" << size.y << (page == Page::Send ? " Send" : " Receive"));
      app.set_page(page);
      frames(3);
      auto central = gui_->window_state("##central");
      ASSERT_TRUE(central);
      for (const auto& it : gui_->record().items) {
        if (!it.window.starts_with("##central") || it.rect.size().x <= 0) continue;
        EXPECT_LE(it.rect.max.x, central->rect.max.x + 0.5f) << it.label;
      }
      if (page == Page::Receive) {
        const auto* code = gui_->find(window::ItemKind::TextField, app.transfer.code);
        ASSERT_NE(code, nullptr);
        EXPECT_GE(code->rect.size().x, 250) << "the code field";
        const auto* save_to = gui_->find(window::ItemKind::TextField, app.settings.out_dir);
        ASSERT_NE(save_to, nullptr);
        EXPECT_GE(save_to->rect.size().x, 250) << "the Save to field";
      } else {
        auto rows = gui_->window_state("##send_rows");
        ASSERT_TRUE(rows);
        EXPECT_LE(rows->rect.max.y, central->rect.max.y) << "the send list";
        EXPECT_TRUE(rows->scrollbar_y) << "forty files scroll";
      }
    }
  }
}

TEST_F(PagesFrame, ConflictCardKeepAndDisconnect) {
  App& app = make();
  app.set_page(Page::Receive);
  app.nav.session_page = Page::Send;
  set_status(agent::SessionStatus::Connected);
  frames();
  EXPECT_TRUE(gui_->has_text("A Send session is running"));
  EXPECT_EQ(button("Receive"), nullptr);  // no form, no controls row
  ASSERT_TRUE(click("Keep session"));
  frames();
  EXPECT_FALSE(gui_->has_text("A Send session is running"));
  EXPECT_TRUE(gui_->has_text("Send session running"));
  ASSERT_TRUE(click("Open activity"));
  EXPECT_TRUE(app.nav.overlays.activity);

  // Back on the page, the session ends: the keep choice goes, the form comes back.
  app.nav.overlays.close_all();
  set_status(agent::SessionStatus::Idle);
  frames();
  EXPECT_FALSE(app.transfer.pages.kept_session_kind.has_value());
  EXPECT_NE(button("Receive"), nullptr);

  // A busy send session again, and Disconnect: the queue empties and the session ends.
  set_status(agent::SessionStatus::Connected);
  app.transfer.control.queue_running = true;
  frames();
  ASSERT_TRUE(click("Disconnect session"));
  frames();
  EXPECT_FALSE(app.transfer.control.queue_running);
  EXPECT_EQ(status(), agent::SessionStatus::Disconnected);
}

TEST_F(PagesFrame, ActivityOverlayEmptyAndEndedStates) {
  App& app = make();
  app.set_page(Page::Receive);
  app.nav.overlays.open_only(Overlay::Activity);
  frames();
  EXPECT_TRUE(gui_->has_text("No transfer activity"));
  ASSERT_TRUE(click("Send files"));
  EXPECT_EQ(app.nav.page, Page::Send);
  EXPECT_FALSE(app.nav.overlays.activity);

  // An ended receive session stays until it is dismissed.
  app.nav.session_page = Page::Receive;
  set_status(agent::SessionStatus::Error, "peer went away");
  app.nav.overlays.open_only(Overlay::Activity);
  frames();
  EXPECT_TRUE(gui_->has_text("Receiving files"));
  EXPECT_TRUE(gui_->has_text("peer went away"));
  ASSERT_TRUE(click("Dismiss"));
  frames();
  EXPECT_FALSE(app.nav.session_page.has_value());
  EXPECT_TRUE(gui_->has_text("No transfer activity"));
  EXPECT_EQ(status(), agent::SessionStatus::Idle);
  EXPECT_TRUE(status_line().empty());
}

// A failure of a kind that has words (here a refusal) reads in words on the Receive page and in
// the Activity overlay, the system's own text only on hover.
TEST_F(PagesFrame, ASystemFailureReadsInWordsWithItsTextOnHover) {
  App& app = make();
  const std::string raw = "write chunk 0 of a.bin: Permission denied (os error 13)";
  app.set_page(Page::Receive);
  app.nav.session_page = Page::Receive;
  set_status(agent::SessionStatus::Error, raw, ErrorKind::kDenied);
  for (bool activity : {false, true}) {
    if (activity) app.nav.overlays.open_only(Overlay::Activity);
    frames();
    const auto* words = gui_->find(window::ItemKind::Text, tr("error.permission"));
    ASSERT_TRUE(words) << activity;
    for (const auto& t : gui_->texts()) EXPECT_EQ(t.find("os error"), std::string::npos) << t;
    gui_->move_to(words->rect.center());
    frames();
    EXPECT_TRUE(gui_->has_text(raw)) << "the detail on hover, activity " << activity;
  }
}

// The words follow the failure's kind, whatever its text looks like: the system's error numbers
// through their kinds, and the texts the engine really ends a receive with.
TEST(ErrorWords, TheKindsThatHaveWords) {
  struct Row {
    int err;
    std::optional<std::string_view> key;
  };
  const Row rows[] = {
      {EACCES, "error.permission"}, {EPERM, "error.permission"}, {ENOSPC, "error.disk_full"},
      {EDQUOT, "error.disk_full"},  {EROFS, "error.read_only"},  {ENOENT, "error.not_found"},
      {ENOTDIR, "error.not_found"}, {EPIPE, std::nullopt},       {ECONNRESET, std::nullopt},
      {EIO, std::nullopt},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(error_words_key(core::errno_kind(r.err)), r.key) << r.err;
    EXPECT_EQ(session_error_words_key(agent::SessionStatus::Error, core::errno_error(r.err).kind), r.key) << r.err;
  }
  // A receive's own texts: the kind decides, the "(os error N)" part or its absence does not.
  struct Text {
    const char* raw;
    ErrorKind kind;
    std::optional<std::string_view> key;
  };
  const Text texts[] = {
      {"io_error: journal mark 14: No such file or directory", ErrorKind::kNotFound, "error.not_found"},
      {"io_error: write chunk 3: No space left on device (os error 28)", ErrorKind::kNoSpace, "error.disk_full"},
      {"create partial: Read-only file system (os error 30)", ErrorKind::kReadOnly, "error.read_only"},
      {"resume create: Permission denied", ErrorKind::kDenied, "error.permission"},
      {"Permission denied (os error 13) said the peer", ErrorKind::kOther, std::nullopt},
      {"peer went away", ErrorKind::kOther, std::nullopt},
  };
  for (const auto& t : texts)
    EXPECT_EQ(session_error_words_key(agent::SessionStatus::Error, t.kind), t.key) << t.raw;
  // The session's refusal of every relay (the Paranoid level of either side).
  EXPECT_EQ(relay_refusal_words_key("auto: no direct path to the peer connected (https: connection refused); the peer's "
                                    "security level is Paranoid, which never uses a relay, so the session fails instead of "
                                    "going through a middleman"),
            "error.relay_refused");
  EXPECT_FALSE(relay_refusal_words_key("peer went away"));
  // Only an ended session's line is a failure to put in words.
  EXPECT_FALSE(session_error_words_key(agent::SessionStatus::Connected, ErrorKind::kNotFound));
  EXPECT_FALSE(session_error_words_key(agent::SessionStatus::Disconnected, ErrorKind::kNoSpace));
}

TEST_F(PagesFrame, StartPageVpnBannerAndCards) {
  App& app = make();
  app.nav.overlays.open_only(Overlay::Start);
  nat::NetInterface eth, wg;
  eth.name = "eth0";
  wg.name = "WG0";
  app.transfer.interfaces = {eth, wg};
  app.transfer.interfaces_at = Clock::now() + std::chrono::hours(1);  // no refresh, however slow the frames
  frames();
  EXPECT_TRUE(gui_->has_text("VPN detected (WG0) \u2014 transfers may be slower."));
  ASSERT_TRUE(click("Dismiss"));
  frames();
  EXPECT_FALSE(gui_->has_text("VPN detected (WG0) \u2014 transfers may be slower."));
  // The Receive card switches the page; with no code on the clipboard nothing starts.
  ASSERT_TRUE(click("Receive"));
  EXPECT_EQ(app.nav.page, Page::Receive);
  EXPECT_FALSE(app.nav.overlays.start);
  EXPECT_EQ(status(), agent::SessionStatus::Idle);
}

TEST_F(PagesFrame, TypingACodeDropsItsWhitespace) {
  App& app = make();
  app.set_page(Page::Receive);
  frames();
  const auto* field = gui_->find(window::ItemKind::TextField, "");
  ASSERT_NE(field, nullptr);
  gui_->click_at({(field->rect.min.x + field->rect.max.x) / 2, (field->rect.min.y + field->rect.max.y) / 2}, draw());
  gui_->type("AB CD");
  frames();
  gui_->type("\tEF");
  frames();
  EXPECT_EQ(app.transfer.code, "ABCDEF");
}

TEST_F(PagesFrame, StopButtonsAskTheStopWindowAndTheSpeedTestButtonFollowsThePeer) {
  App& app = make();
  app.set_page(Page::Send);
  app.nav.session_page = Page::Send;
  set_status(agent::SessionStatus::Connected);
  frames();
  ASSERT_NE(button("Stop hosting"), nullptr);
  EXPECT_EQ(button("Send"), nullptr);
  // The receiver did not announce host-started tests: the button is disabled.
  ASSERT_NE(button("\u26A1 Speedtest"), nullptr);
  EXPECT_FALSE(button("\u26A1 Speedtest")->enabled);
  app.transfer.progress->peer_accepts_speedtest = true;
  frames();
  EXPECT_TRUE(button("\u26A1 Speedtest")->enabled);
  ASSERT_TRUE(click("\u26A1 Speedtest"));
  EXPECT_TRUE(app.transfer.progress->speedtest_requested.load());
  // The click opened the peer speed-test window; it is closed again before the stop.
  ASSERT_TRUE(app.transfer.control.peer_speed_test.has_value());
  app.transfer.control.peer_speed_test.reset();
  frames();

  ASSERT_TRUE(click("Stop hosting"));
  EXPECT_TRUE(app.nav.modals.stop_confirm);  // the stop window decides; nothing stopped yet
  EXPECT_EQ(status(), agent::SessionStatus::Connected);
}

TEST_F(PagesFrame, RouteTabsSetTheLanModeAndAreLockedWhileBusy) {
  App& app = make();
  app.set_page(Page::Receive);
  frames();
  auto tab = [&](const char* label) -> const window::DrawnItem* {
    for (const auto& it : gui_->record().items)
      if (it.kind == window::ItemKind::Selectable && it.label == label) return &it;
    return nullptr;
  };
  ASSERT_NE(tab("LAN"), nullptr);
  gui_->click_at(tab("LAN")->rect.center(), draw());
  EXPECT_TRUE(app.transfer.control.lan_mode);
  frames();
  gui_->click_at(tab("Internet")->rect.center(), draw());
  EXPECT_FALSE(app.transfer.control.lan_mode);
  app.nav.session_page = Page::Receive;
  set_status(agent::SessionStatus::Connecting);
  frames();
  gui_->click_at(tab("LAN")->rect.center(), draw());
  EXPECT_FALSE(app.transfer.control.lan_mode);
}

TEST_F(PagesFrame, TheCodeFieldStaysPutWhileTypedAndLeavesOutWhatItCannotDraw) {
  App& app = make();
  app.set_page(Page::Receive);
  frames();
  const std::string short_warning = "Code needs \u2265 26 characters.";
  const std::string bad_char =
      "Not a transfer code: codes hold only letters A\u2013Z, digits, \u201c-\u201d and \u201c_\u201d.";
  auto field_top = [&] {
    const auto* field = gui_->find(window::ItemKind::TextField, app.transfer.code);
    return field ? field->rect.min.y : -1.0f;
  };
  const float top = field_top();
  ASSERT_GT(top, 0);
  const auto* field = gui_->find(window::ItemKind::TextField, "");
  gui_->click_at(field->rect.center(), draw());
  // The warning line comes and goes under the typist; the field does not move.
  gui_->type("A");
  frames();
  EXPECT_TRUE(gui_->has_text(short_warning));
  EXPECT_EQ(field_top(), top);
  gui_->type("BCDEFGHIJKLMNOPQRSTUVWXYZ2345");
  frames();
  EXPECT_EQ(app.transfer.code, "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345");
  EXPECT_FALSE(gui_->has_text(short_warning));
  EXPECT_EQ(field_top(), top);

  // Characters the field's font has no glyph for (CJK, Arabic, an emoji beyond 16 bits) are
  // left out rather than drawn as U+FFFD, and the page says why.
  gui_->type("\u4e2d\u6587\u0645\u0631\u062d\u0628\u0627\U0001F600");
  frames();
  EXPECT_EQ(app.transfer.code, "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345");
  EXPECT_TRUE(gui_->has_text(bad_char));
  EXPECT_EQ(field_top(), top);
  ASSERT_NE(button("Receive"), nullptr);
  // Typing on without such a character takes the refusal back.
  gui_->key(window::Key::Backspace, true);
  frames();
  gui_->key(window::Key::Backspace, false);
  frames();
  EXPECT_EQ(app.transfer.code, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234");
  EXPECT_FALSE(gui_->has_text(bad_char));
}

TEST_F(PagesFrame, EachTransferPageSaysOnlyItsOwn) {
  App& app = make();
  app.transfer.pages.open_dialog = [&](DialogKind kind, std::shared_ptr<DialogSlot> slot, std::function<void()> done) {
    DialogAnswer a;
    a.kind = kind;
    a.error = "file dialog: no desktop portal on the session bus";
    std::lock_guard lk(slot->m);
    slot->open = false;
    slot->answer = a;
    done();
  };
  auto says = [&](std::string_view part) {
    for (const auto& t : gui_->texts())
      if (t.find(part) != std::string::npos) return true;
    return false;
  };
  // The Receive page's folder button: the notice speaks of the folder, on the Receive page.
  app.set_page(Page::Receive);
  frames();
  ASSERT_TRUE(click("\u2026"));
  frames();
  EXPECT_TRUE(says("No folder dialog could be opened"));
  EXPECT_TRUE(says("Save to"));
  EXPECT_FALSE(says("Drop files on the window"));
  for (Page other : {Page::Send, Page::Requests, Page::Cloud, Page::Storages}) {
    app.set_page(other);
    frames();
    EXPECT_FALSE(says("No folder dialog could be opened")) << static_cast<int>(other);
  }
  app.set_page(Page::Receive);
  frames();
  EXPECT_TRUE(says("No folder dialog could be opened")) << "kept for its page";

  // A short code typed on the Receive page is no warning on the Send page, and Send works.
  app.transfer.code = "ABC";
  frames();
  EXPECT_TRUE(gui_->has_text("Code needs \u2265 26 characters."));
  app.set_page(Page::Send);
  gui_->frame(draw({file("a.txt")}));
  frames();
  EXPECT_FALSE(gui_->has_text("Code needs \u2265 26 characters."));
  ASSERT_NE(button("Send"), nullptr);
  EXPECT_TRUE(button("Send")->enabled);
  EXPECT_GE(app.transfer.code.size(), 26u);

  // A receive session's error stays on the Receive page.
  app.set_page(Page::Receive);
  app.nav.session_page = Page::Receive;
  set_status(agent::SessionStatus::Error, "signal dial: resolve example.invalid: failed");
  frames();
  EXPECT_TRUE(says("signal dial: resolve"));
  app.set_page(Page::Send);
  frames();
  EXPECT_FALSE(says("signal dial: resolve"));
}

// Unticking "Show this page at startup" keeps Start in the sidebar while the start page is open
// and while the pointer is on the sidebar: its entries never move under the pointer.
TEST_F(PagesFrame, TheSidebarDoesNotChangeUnderThePointer) {
  App& app = make();
  app.nav.overlays.start = true;
  frames();
  auto sidebar_item = [&](std::string_view label) -> const window::DrawnItem* {
    for (const auto& it : gui_->record().items)
      if (it.label == label && it.window.starts_with("##sidebar")) return &it;
    return nullptr;
  };
  ASSERT_NE(sidebar_item("Start"), nullptr);
  const auto* box = gui_->find(window::ItemKind::Checkbox, "Show this page at startup");
  ASSERT_NE(box, nullptr);
  gui_->click_at(box->rect.center(), draw());
  frames();
  EXPECT_FALSE(app.settings.show_start_page);
  ASSERT_NE(sidebar_item("Start"), nullptr) << "the open start page stays listed";
  const auto* send = sidebar_item("Send");
  ASSERT_NE(send, nullptr);
  const window::Rect send_rect = send->rect;
  const auto* receive = sidebar_item("Receive");
  ASSERT_NE(receive, nullptr);
  const window::Vec2 receive_at = receive->rect.center();
  // Send in the sidebar, then Receive below it without leaving the sidebar: each click hits
  // the entry that was under the pointer.
  gui_->click_at(send_rect.center(), draw());
  frames();
  EXPECT_EQ(app.nav.page, Page::Send);
  EXPECT_FALSE(app.nav.overlays.start);
  ASSERT_NE(sidebar_item("Start"), nullptr);
  EXPECT_EQ(sidebar_item("Send")->rect.min.y, send_rect.min.y);
  gui_->click_at(receive_at, draw());
  frames();
  EXPECT_EQ(app.nav.page, Page::Receive);
  // Once the pointer has left the sidebar, Start goes.
  gui_->move_to({gui_->display().x - 20, gui_->display().y / 2});
  frames();
  EXPECT_EQ(sidebar_item("Start"), nullptr);
}

// A missing file or a link without a code on the command line is said on the page it was meant
// for, instead of being ignored.
TEST_F(PagesFrame, TheCommandLineSaysWhatItCouldNotTake) {
  auto says = [&](std::string_view part) {
    for (const auto& t : gui_->texts())
      if (t.find(part) != std::string::npos) return true;
    return false;
  };
  const std::vector<std::string> missing{file("a.txt"), (root_ / "files" / "gone.txt").string()};
  make_app(walk_arguments(missing), launch_problems(missing));
  frames();
  EXPECT_EQ(app_->nav.page, Page::Send);
  EXPECT_EQ(listed(), 1u);
  EXPECT_TRUE(says("gone.txt does not exist, so it was not added."));

  const std::vector<std::string> none{(root_ / "nowhere.bin").string()};
  make_app(walk_arguments(none), launch_problems(none));
  frames();
  EXPECT_EQ(app_->nav.page, Page::Send);
  EXPECT_TRUE(says("nowhere.bin does not exist, so it was not added."));

  const std::vector<std::string> link{"kavri://receive/short"};
  make_app(walk_arguments(link), launch_problems(link));
  frames();
  EXPECT_EQ(app_->nav.page, Page::Receive);
  EXPECT_TRUE(says("kavri://receive/short holds no receive code"));
}

// A notice or a toast that carries a peer's or a server's text stays one bounded paragraph:
// its line breaks and control characters do not reach the window, and 20,000 characters are
// cut, whether the notice was appended or put in the list by hand.
TEST_F(PagesFrame, NoticesAndToastsKeepOtherPartiesTextOnOneLine) {
  App& app = make();
  app.set_page(Page::Receive);
  const std::string spill = "first line\r\nsecond\tline\x07 and " + std::string(20000, 'x');
  append_notices_capped(app.messages.notices, {"Server said: " + spill});
  app.messages.notices.push_back("@mira: " + spill);
  push_toast(app.messages.toasts, "Message from @mira\nspilled", spill, NotifyTarget::activity(), ToastClock::now());
  frames();
  std::size_t seen = 0;
  for (const auto& it : gui_->record().items) {
    if (it.label.find("first line") == std::string::npos) continue;
    ++seen;
    EXPECT_EQ(it.label.find_first_of("\r\n\t\x07"), std::string::npos) << it.label.substr(0, 40);
    EXPECT_LT(it.label.size(), 1000u);
    EXPECT_TRUE(it.label.ends_with("\u2026"));
  }
  EXPECT_EQ(seen, 3u) << "two notices and the toast's body";
  EXPECT_TRUE(gui_->has_text("Message from @mira spilled"));
}

// ---- What the pages say while a session's path, pause, check or end has its own word ---------

namespace {

// A receive session connected with one file in flight at `done` of `total` bytes.
class SessionWords : public PagesFrame {
 protected:
  void in_flight(std::uint64_t done, std::uint64_t total) {
    make();
    connected_receive({"one.bin", "two.bin"});
    set_row_state(*app_->transfer.control.finished_page, 0, ReceiveState::Requested);
    auto& p = *app_->transfer.progress;
    agent::progress_set_current_file(p, "one.bin");
    p.total_bytes = total;
    p.done_bytes = done;
    p.total_chunks = 10;
    p.done_chunks = 10 * done / total;
    frames();
  }
  bool bar_says(const std::string& key) { return gui_->has_text(tr(key)); }
  void paused_keeps_block(bool reset) {
    in_flight(400, 1000);
    auto [ptx, prx] = runtime::bounded_channel<agent::PauseRequest>(8);
    app_->transfer.control.pause_requests.emplace(std::move(ptx));
    app_->transfer.control.rate_meter.smoothed_bps = 39.1e6;
    ASSERT_TRUE(click("Pause")) << reset;
    if (reset) agent::progress_reset(*app_->transfer.progress);  // what the session does once the file stopped
    frames(3);
    EXPECT_TRUE(gui_->find(window::ItemKind::Other, "progress")) << "the block stays, reset " << reset;
    EXPECT_TRUE(any_text_holds("(4 / 10 chunks)")) << reset;
    EXPECT_TRUE(gui_->has_text(tr("client.paused_line"))) << reset;
    EXPECT_FALSE(gui_->has_text(format_rate(39.1e6))) << reset;
    EXPECT_FALSE(bar_says("statusbar.reconnecting")) << reset;
  }
  bool any_text_holds(std::string_view part) {
    for (const auto& t : gui_->texts())
      if (t.find(part) != std::string::npos) return true;
    return false;
  }
};

}  // namespace

// The connection is lost and the engine dials again: the row keeps its place and percentage
// and says it is reconnecting, as does the status bar; once connected again both go on.
TEST_F(SessionWords, APathBeingRebuiltSaysReconnectingInTheRowAndTheStatusBar) {
  in_flight(400, 1000);
  EXPECT_TRUE(gui_->has_text("40%"));
  EXPECT_TRUE(bar_says("status.connected"));
  set_status(agent::SessionStatus::Connecting, "reconnecting\u2026 (connection lost: timed out)");
  frames();
  EXPECT_TRUE(bar_says("statusbar.reconnecting"));
  EXPECT_FALSE(bar_says("statusbar.connecting"));
  EXPECT_TRUE(gui_->has_text("40% \u00B7 " + tr("status.reconnecting"))) << "the row says it";
  EXPECT_TRUE(gui_->find(window::ItemKind::Other, "progress")) << "the block stays";
  set_status(agent::SessionStatus::Connected, "");
  app_->transfer.progress->done_bytes = 500;
  frames();
  EXPECT_TRUE(gui_->has_text("50%"));
  EXPECT_FALSE(bar_says("statusbar.reconnecting"));
}

// Connected, but the file in flight has not moved for the stall time (the other side stopped):
// reconnecting, at a rate of 0, not "Connected" at the last rate.
TEST_F(SessionWords, AFileThatStandsStillSaysReconnectingAtNoRate) {
  in_flight(400, 1000);
  app_->transfer.control.rate_meter.smoothed_bps = 39.1e6;
  // The bytes last moved longer ago than the stall time (the step the test controls).
  app_->transfer.control.path.moved_at = SessionClock::now() - kStallWordAfter - std::chrono::seconds(1);
  frames();
  EXPECT_TRUE(bar_says("statusbar.reconnecting"));
  EXPECT_TRUE(gui_->has_text("40% \u00B7 " + tr("status.reconnecting")));
  EXPECT_FALSE(gui_->has_text(format_rate(39.1e6)));
  EXPECT_TRUE(gui_->has_text(format_rate(0)));
}

// A paused file keeps its block, whether the session set its counters aside (`reset`) or kept
// them, and no rate is left over from before the pause.
TEST_F(SessionWords, APausedFileKeepsItsBlockAndShowsNoStaleRate) { paused_keeps_block(false); }
TEST_F(SessionWords, APausedFileWhoseCountersWereSetAsideKeepsItsBlock) { paused_keeps_block(true); }

// Every byte is in and the whole-file check runs: the row says the file is being checked, not
// 100 %.
TEST_F(SessionWords, AFileWhoseBytesAreAllInSaysItIsBeingChecked) {
  in_flight(1000, 1000);
  EXPECT_TRUE(gui_->has_text(tr("client.verifying")));
  EXPECT_FALSE(gui_->has_text("100%"));
}

// The receiver's own "the codes differ" is the user's choice: no red "Error", no engine text.
TEST_F(SessionWords, ThisSidesRefusedCodeIsSaidAsTheUsersChoice) {
  make();
  app_->set_page(Page::Receive);
  app_->nav.session_page = Page::Receive;
  set_status(agent::SessionStatus::Error,
             "aborted receive: the security code (SAS) was not confirmed \u2014 if the two codes differ, a "
             "man-in-the-middle is relaying your transfer");
  frames();
  EXPECT_TRUE(bar_says("statusbar.code_refused"));
  EXPECT_FALSE(bar_says("status.error"));
  EXPECT_TRUE(gui_->has_text(tr("status.code_refused_here")));
  EXPECT_FALSE(any_text_holds("SAS"));
}

// A file list refused for a name with a line break says why, in words, with the name.
TEST_F(SessionWords, ARefusedFileListSaysWhy) {
  make();
  app_->set_page(Page::Receive);
  app_->nav.session_page = Page::Receive;
  set_status(agent::SessionStatus::Error, std::string(agent::kRefusedFileName) + "two\nlines.txt");
  frames();
  EXPECT_TRUE(gui_->has_text(tr_fill("error.bad_catalog_control", "", {{"name", "two lines.txt"}})));
  EXPECT_FALSE(gui_->has_text("bad catalog"));
}

// The sender's links read as paths in words, not as the engine's lane names.
TEST_F(SessionWords, TheSendersLinksAreNamedInWords) {
  make();
  app_->set_page(Page::Send);
  app_->nav.session_page = Page::Send;
  set_status(agent::SessionStatus::Connected);
  {
    std::lock_guard lk(app_->transfer.session->m);
    app_->transfer.session->link_rows = {{"direct-upgrade", 110.6e6}, {"eth1", 2e6}};
  }
  frames();
  EXPECT_TRUE(gui_->has_text("  " + tr("status.link_direct_upgrade")));
  EXPECT_TRUE(gui_->has_text("  eth1"));
  EXPECT_FALSE(any_text_holds("direct-upgrade"));
}

// Stopping a session that has not reached the other side asks whether to stop waiting: no
// data can remain. Once it was connected, the transfer's own question.
TEST_F(SessionWords, TheStopWindowOfASessionThatNeverConnectedAsksToStopWaiting) {
  make();
  app_->set_page(Page::Send);
  app_->nav.session_page = Page::Send;
  set_status(agent::SessionStatus::Connecting);
  app_->nav.modals.stop_confirm = true;
  frames();
  EXPECT_TRUE(gui_->has_text(tr("activity.stop_wait_body")));
  EXPECT_FALSE(gui_->has_text(tr("activity.stop_body")));
  ASSERT_TRUE(gui_->click_button_in(tr("common.cancel"), tr("activity.stop_wait_title"), draw()));
  frames();
  EXPECT_FALSE(app_->nav.modals.stop_confirm);
  set_status(agent::SessionStatus::Connected);
  frames();
  app_->nav.modals.stop_confirm = true;
  frames();
  EXPECT_TRUE(gui_->has_text(tr("activity.stop_body")));
  EXPECT_FALSE(gui_->has_text(tr("activity.stop_wait_body")));
}

// Ctrl+A selects the code field's text: what is typed next replaces the whole code.
TEST_F(SessionWords, CtrlASelectsTheCodeFieldsText) {
  App& app = make();
  app.set_page(Page::Receive);
  frames();
  const auto* field = gui_->find(window::ItemKind::TextField, "");
  ASSERT_TRUE(field);
  gui_->click_at(field->rect.center(), draw());
  gui_->type("ABCDEFGHIJKLMNOPQRSTUVWXYZ2345");
  frames();
  ASSERT_EQ(app.transfer.code, "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345");
  gui_->press_key(window::Key::A, {.ctrl = true}, draw());
  gui_->type("Q");
  frames();
  EXPECT_EQ(app.transfer.code, "Q");
}

// The running session's code cannot change and is shown wrapped; a click into it and Ctrl+A
// select it all, and Ctrl+C copies it.
TEST_F(SessionWords, CtrlASelectsTheShownCodeOfARunningSession) {
  App& app = make();
  app.set_page(Page::Send);
  app.nav.session_page = Page::Send;
  app.transfer.code = "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345";
  set_status(agent::SessionStatus::Connected);
  frames();
  const auto* shown = gui_->find(window::ItemKind::TextField, app.transfer.code);
  ASSERT_TRUE(shown);
  ImGui::SetClipboardText("");
  gui_->click_at(shown->rect.center(), draw());
  frames();
  gui_->press_key(window::Key::A, {.ctrl = true}, draw());
  gui_->press_key(window::Key::C, {.ctrl = true}, draw());
  EXPECT_STREQ(ImGui::GetClipboardText(), "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345");
}
