// Session control inside the App, in headless frames: start_session's refusals, code and offer
// rules, the fencing of a previous session, disconnect_session, the job queue and the stop
// window clicked by its labels. The transfer task runs for real, with session backends that
// wait until they are stopped, so no network is touched.
#include <gtest/gtest.h>
#include <imgui.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <kavri/agent/progress.hpp>
#include <kavri/agent/receive_session.hpp>
#include <kavri/test/scoped_env.hpp>
#include <kavri/runtime/fatal.hpp>
#include <kavri/test_gui/headless_app.hpp>

#include "session/session_control.hpp"
#include "session/stop_texts.hpp"
#include "shell/app.hpp"
#include "kit/text.hpp"

using namespace kavri;
using namespace kavri::gui;
using kavri::test::ScopedEnv;
using kavri::test_gui::HeadlessGui;
using namespace std::chrono_literals;

namespace {

// Sessions that never open: every attempt waits until the task is stopped.
class WaitingBackends final : public agent::TransferBackends {
 public:
  // Raised by the transfer task and polled by wait_opens on the test thread, hence atomic. It
  // counts both kinds of attempt over the whole test and is not reset when a new session starts.
  std::atomic<int> opens{0};
  runtime::Task<Result<agent::PeerSession>> open_session(agent::SessionParams p, std::uint8_t) override {
    // Stored before the counter goes up: once the test has seen the count, the code of that
    // attempt can be read although the string itself has no lock.
    last_code = p.code;
    ++opens;
    // Far longer than any test, so the attempt stays pending until its task is aborted and the
    // failure below is not returned.
    co_await runtime::sleep(std::chrono::hours(24));
    co_return fail("not reached");
  }
  runtime::Task<Result<agent::PeerSession>> connect_by_policy(agent::SessionParams p, std::uint8_t) override {
    last_code = p.code;
    ++opens;
    co_await runtime::sleep(std::chrono::hours(24));
    co_return fail("not reached");
  }
  std::string last_code;
};

// Builds an App on a profile of its own and swaps the session backends for waiting ones through
// the prepare_inputs hook. A test starts sessions through the real session control, then sets the
// record's status by hand to play the part of the network.
class SessionAppTest : public test_gui::HeadlessAppTest {
 protected:
  void SetUp() override {
    set_up_profile("session-app-test");
    create_app();
    app_->nav.overlays.close_all();
    app_->settings.signal = "ws://127.0.0.1:9/ws";  // never the service
    // Must be in place before the first start, since it is what keeps the transfer task off the
    // real backends. The count shows whether a start got as far as preparing its inputs: a start
    // refused earlier leaves it at 0.
    app_->transfer.control.prepare_inputs = [this](agent::TransferInputs& in) {
      in.backends = backends_;
      ++prepared_;
    };
    std::ofstream(root_ / "a.bin") << "hello";
  }
  // Adds the small file written in SetUp, so that a send has something to offer. A failed
  // assertion here leaves only this helper; the calling test goes on.
  void add_file(const agent::LiveCatalogPtr& cat) {
    ASSERT_TRUE(agent::live_catalog_add_file(*cat, (root_ / "a.bin").string(), "a.bin"));
  }
  HeadlessGui::Draw draw() { return app_draw(); }
  agent::SessionStatus status() {
    auto& s = app_->transfer.session;
    return runtime::locked(s->m, [&] { return s->status; });
  }
  // Writes into whichever record the App shows at the moment of the call. After a start or a
  // disconnect that may be another record than before, so the pointer is fetched anew each time.
  void set_status(agent::SessionStatus st) {
    auto& s = app_->transfer.session;
    runtime::locked(s->m, [&] { s->status = st; });
  }
  // Waits for the transfer task to reach its session backend (the test's step).
  void wait_opens(int n) {
    // Polls once a millisecond for up to 20000 rounds, so a task that never reaches its backend
    // fails the test after some twenty seconds or more instead of hanging it. At least n is asked
    // for, because n is a total over all sessions of the test.
    for (int i = 0; i < 20000 && backends_->opens.load() < n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GE(backends_->opens.load(), n);
  }

  std::shared_ptr<WaitingBackends> backends_ = std::make_shared<WaitingBackends>();
  int prepared_ = 0;
};

TEST_F(SessionAppTest, SendingWithNothingToSendChangesNothing) {
  App& app = *app_;
  app.set_page(Page::Send);
  const std::string code = app.transfer.code;
  // Kept to compare pointers: the same record afterwards shows that the refusal came before a new
  // session was set up, not that one was made and then undone.
  auto record = app.transfer.session;
  start_session(app.session_host);
  EXPECT_EQ(app.transfer.code, code);
  EXPECT_EQ(app.transfer.session, record);
  EXPECT_FALSE(app.transfer.control.task);
  EXPECT_EQ(prepared_, 0);
}

TEST_F(SessionAppTest, PlainSendsGetFreshCodesAndABusySessionIsRefused) {
  App& app = *app_;
  app.set_page(Page::Send);
  add_file(app.transfer.live_catalog);
  const std::string before = app.transfer.code;
  start_session(app.session_host);
  ASSERT_TRUE(app.transfer.control.task);
  EXPECT_EQ(status(), agent::SessionStatus::Connecting);
  EXPECT_EQ(app.nav.session_page, Page::Send);
  const std::string first = app.transfer.code;
  EXPECT_NE(first, before);
  EXPECT_FALSE(app.transfer.control.download_requests);  // only a receive session has them
  wait_opens(1);
  // The code reached the backend, so the task works with the fresh code and not with the one shown
  // before the start.
  EXPECT_EQ(backends_->last_code, first);

  // Busy: one notice, the running session untouched.
  auto record = app.transfer.session;
  // Counted relative to what is already there, so notices raised while the App was built do not
  // matter.
  const auto notices = app.messages.notices.size();
  start_session(app.session_host);
  ASSERT_EQ(app.messages.notices.size(), notices + 1);
  EXPECT_EQ(app.messages.notices.back(), tr("conflict.already_running"));
  EXPECT_EQ(app.transfer.session, record);
  EXPECT_EQ(app.transfer.code, first);

  // Ended (status 3): a new session with another code.
  set_status(agent::SessionStatus::Disconnected);
  start_session(app.session_host);
  // Compared with the code of the first session: a plain send draws a fresh code at every start,
  // even with the same catalog.
  EXPECT_NE(app.transfer.code, first);
  EXPECT_NE(app.transfer.session, record);
}

TEST_F(SessionAppTest, APreviousTaskIsStoppedAndCannotWriteIntoTheNewRecord) {
  App& app = *app_;
  app.set_page(Page::Send);
  add_file(app.transfer.live_catalog);
  start_session(app.session_host);
  wait_opens(1);
  // A copy of the handle, because the next start replaces the one in the control block and the
  // test still has to wait for the old task.
  runtime::JoinHandle<void> old_task = *app.transfer.control.task;
  auto old_record = app.transfer.session;
  auto old_progress = app.transfer.progress;
  const auto gen = app.transfer.control.generation;
  // The session failed by itself but its task is still there: the next start stops it first.
  set_status(agent::SessionStatus::Error);
  start_session(app.session_host);
  // The wait ends with an error, and the message tells an abort from a task that failed by itself.
  auto ended = old_task.wait();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, runtime::kTaskAborted);
  EXPECT_NE(app.transfer.session, old_record);
  EXPECT_NE(app.transfer.progress, old_progress);
  // One start raises the generation by exactly one, also when it has to stop a leftover task
  // first.
  EXPECT_EQ(app.transfer.control.generation, gen + 1);
  // Whatever the old task holds is its own record: writing there leaves the new one alone.
  runtime::locked(old_record->m, [&] {
    old_record->status = agent::SessionStatus::Error;
    old_record->status_line = "old";
  });
  EXPECT_EQ(status(), agent::SessionStatus::Connecting);
  EXPECT_TRUE(runtime::locked(app.transfer.session->m, [&] { return app.transfer.session->status_line; }).empty());
}

// The form of the typed code decides. A plain code is used as typed and leaves the accepted offer
// waiting, while a code beginning with "t#" takes the offer, and the offer's room replaces what
// was typed: "t#typed" becomes "t#room1".
TEST_F(SessionAppTest, ReceiveKeepsTheTypedCodeAndTakesAnOfferOnlyForRoomCodes) {
  App& app = *app_;
  app.set_page(Page::Receive);
  app.transfer.code = "TYPEDCODETYPEDCODETYPEDCODE1";
  app.transfer.control.accepted_offer = AcceptedOffer{"t#room1", "alice", "offer-7", OfferSide::Receive};
  start_session(app.session_host);
  EXPECT_EQ(app.transfer.code, "TYPEDCODETYPEDCODETYPEDCODE1");
  EXPECT_TRUE(app.transfer.control.accepted_offer);  // stays for later
  EXPECT_FALSE(runtime::locked(app.transfer.control.peer_identity->m,
                               [&] { return app.transfer.control.peer_identity->value.has_value(); }));
  EXPECT_TRUE(app.transfer.control.download_requests);
  EXPECT_TRUE(app.transfer.control.pause_requests);
  EXPECT_EQ(app.nav.session_page, Page::Receive);

  // Needed between the two starts, since a session that is still connecting would have the second
  // one refused as already running.
  disconnect_session(app.session_host);
  app.transfer.code = "t#typed";
  start_session(app.session_host);
  EXPECT_EQ(app.transfer.code, "t#room1");
  // An offer is used up by the start that takes it, so a later session cannot pick up the same one
  // again.
  EXPECT_FALSE(app.transfer.control.accepted_offer);
  auto id = runtime::locked(app.transfer.control.peer_identity->m,
                            [&] { return app.transfer.control.peer_identity->value; });
  ASSERT_TRUE(id);
  EXPECT_EQ(id->peer_tag, "alice");
  EXPECT_EQ(id->offer_id, "offer-7");
  // The identity comes from the offer alone, so it begins unverified.
  EXPECT_FALSE(id->verified);
}

TEST_F(SessionAppTest, DisconnectStopsTheTaskAndClosesTheChannels) {
  App& app = *app_;
  app.set_page(Page::Receive);
  app.transfer.code = "TYPEDCODETYPEDCODETYPEDCODE1";
  int prompts_cleared = 0;
  // Installed before the start, so the count of 1 below covers start and disconnect together.
  app.transfer.control.clear_sas_prompts = [&] { ++prompts_cleared; };
  start_session(app.session_host);
  wait_opens(1);
  EXPECT_TRUE(request_file_download(app.transfer.control.download_requests, 3));
  // Copied before the disconnect empties the control's handle, so that the end of the task can
  // still be waited for.
  runtime::JoinHandle<void> task = *app.transfer.control.task;
  // Plants a verified peer, so the check after the disconnect proves that the identity is cleared
  // and was not merely empty all along.
  runtime::locked(app.transfer.control.peer_identity->m,
                  [&] { app.transfer.control.peer_identity->value = PeerIdentity{"bob", {}, true}; });
  disconnect_session(app.session_host);
  EXPECT_FALSE(task.wait());
  EXPECT_FALSE(app.transfer.control.task);
  EXPECT_FALSE(app.transfer.control.download_requests);
  EXPECT_FALSE(app.transfer.control.pause_requests);
  EXPECT_EQ(prompts_cleared, 1);
  EXPECT_FALSE(runtime::locked(app.transfer.control.peer_identity->m,
                               [&] { return app.transfer.control.peer_identity->value.has_value(); }));
  EXPECT_EQ(status(), agent::SessionStatus::Disconnected);
  EXPECT_EQ(runtime::locked(app.transfer.session->m, [&] { return app.transfer.session->status_line; }),
            tr("status.disconnected_msg"));
  // With no session, a request is refused with its reason, not shown as sent.
  auto r = request_file_download(app.transfer.control.download_requests, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(request_refusal(r), RequestRefusal::NoSession);
  EXPECT_FALSE(request_file_pause(app.transfer.control));
}

TEST_F(SessionAppTest, AStoppedTasksLateEventsLeaveTheShownRecord) {
  App& app = *app_;
  app.set_page(Page::Receive);
  app.transfer.code = "TYPEDCODETYPEDCODETYPEDCODE1";
  start_session(app.session_host);
  wait_opens(1);
  // Keeps the record the task writes to. The disconnect shows another one in its place, which is
  // why the expectations below go through app.transfer.session instead of this pointer.
  auto task_record = app.transfer.session;
  runtime::locked(task_record->m, [&] {
    task_record->status = agent::SessionStatus::Connected;
    task_record->sas = "123 456";
    task_record->relayed = true;
    task_record->catalog_files.resize(2);
  });
  disconnect_session(app.session_host);
  // The task winds down after its close and may still report a reconnect attempt into its own
  // record: the window keeps showing the stop.
  agent::apply_reconnect_event(*task_record, {}, agent::ReconnectEvent{agent::ReconnectEvent::Attempt{2}});
  EXPECT_EQ(status(), agent::SessionStatus::Disconnected);
  // What the session had learned is carried over to the shown record, so the page keeps its code
  // words, relay mark and two files after the stop, but no datagram handle.
  runtime::locked(app.transfer.session->m, [&] {
    const auto& shown = *app.transfer.session;
    EXPECT_EQ(shown.status_line, tr("status.disconnected_msg"));
    EXPECT_EQ(shown.sas, "123 456");
    EXPECT_TRUE(shown.relayed);
    EXPECT_EQ(shown.catalog_files.size(), 2u);
    EXPECT_FALSE(shown.datagram_handle);
  });
}

// The current job lives in app.transfer itself, and only the jobs behind it are in job_queue, so
// three jobs mean a queue of 2. A step moves on only when the flag is set, a delivery is complete
// and the status is Connected or Connecting.
TEST_F(SessionAppTest, TheQueueRunsItsJobsInOrderWithTheirOwnCodes) {
  App& app = *app_;
  app.set_page(Page::Cloud);  // the queue hosts whatever page is shown
  std::vector<agent::LiveCatalogPtr> cats;
  for (int i = 0; i < 3; ++i) {
    cats.push_back(agent::live_catalog_new());
    add_file(cats.back());
  }
  app.transfer.code = "JOBZERO";
  app.transfer.live_catalog = cats[0];
  queue_job(app.transfer.control, "JOBONE", cats[1]);
  queue_job(app.transfer.control, "JOBTWO", cats[2]);
  app.transfer.control.queue_running = true;
  // Given an entry on purpose, so that the empty list after the first change of job shows that the
  // step cleared it.
  app.transfer.send_list = {{"/x", "x"}};
  start_session(app.session_host, StartOrigin::Queue);
  // A start by the queue keeps the job's code, where a plain send would have drawn a fresh one.
  EXPECT_EQ(app.transfer.code, "JOBZERO");
  EXPECT_EQ(app.nav.session_page, Page::Send);

  // Connected or reconnecting but not finished, or failed: the queue waits.
  for (auto st : {agent::SessionStatus::Connected, agent::SessionStatus::Connecting, agent::SessionStatus::Error}) {
    set_status(st);
    job_queue_step(app.session_host);
    EXPECT_EQ(app.transfer.control.job_queue.size(), 2u);
  }
  // Finished, but the session failed or was stopped: the queue waits too.
  app.transfer.progress->complete_deliveries = 1;
  for (auto st : {agent::SessionStatus::Error, agent::SessionStatus::Disconnected}) {
    set_status(st);
    job_queue_step(app.session_host);
    EXPECT_EQ(app.transfer.control.job_queue.size(), 2u);
  }

  // Finished while connected, or finished and already waiting for a further receiver.
  for (const char* want : {"JOBONE", "JOBTWO"}) {
    // Each of the two allowed states is tried once: JOBZERO gives way to JOBONE while connected,
    // and JOBONE to JOBTWO while connecting.
    set_status(std::string_view(want) == "JOBONE" ? agent::SessionStatus::Connected
                                                  : agent::SessionStatus::Connecting);
    // Set again in each round, because every job starts with a new progress record whose count is
    // 0. Without that reset one finished job would pass the whole queue through at once.
    app.transfer.progress->complete_deliveries = 1;
    auto done_record = app.transfer.session;
    job_queue_step(app.session_host);
    EXPECT_EQ(app.transfer.code, want);
    EXPECT_TRUE(app.transfer.send_list.empty());
    EXPECT_NE(app.transfer.session, done_record);
    EXPECT_EQ(app.transfer.progress->complete_deliveries.load(), 0u);  // a new record starts at 0
    EXPECT_EQ(status(), agent::SessionStatus::Connecting);
    EXPECT_TRUE(app.transfer.control.queue_running);
  }
  EXPECT_EQ(app.transfer.live_catalog, cats[2]);
  // JOBTWO is the last job and the queue is empty, so the same finish now ends the run: the flag
  // falls, the task is stopped and the status line names the completed queue.
  set_status(agent::SessionStatus::Connected);
  app.transfer.progress->complete_deliveries = 1;
  job_queue_step(app.session_host);
  EXPECT_FALSE(app.transfer.control.queue_running);
  EXPECT_FALSE(app.transfer.control.task);
  EXPECT_EQ(status(), agent::SessionStatus::Disconnected);
  EXPECT_EQ(runtime::locked(app.transfer.session->m, [&] { return app.transfer.session->status_line; }),
            tr("status.queue_complete"));
}

// Everything else a step needs is present: a queued job, a connected status and a finished
// delivery. Only the flag is missing, and the step must leave queue and session as they are.
TEST_F(SessionAppTest, QueueIdleWithoutTheRunningFlag) {
  App& app = *app_;
  queue_job(app.transfer.control, "JOBONE", agent::live_catalog_new());
  set_status(agent::SessionStatus::Connected);
  app.transfer.progress->complete_deliveries = 1;
  job_queue_step(app.session_host);
  EXPECT_EQ(app.transfer.control.job_queue.size(), 1u);
  EXPECT_EQ(status(), agent::SessionStatus::Connected);
}

TEST_F(SessionAppTest, StopWindowCancelEscapeAndConfirm) {
  App& app = *app_;
  app.set_page(Page::Send);
  add_file(app.transfer.live_catalog);
  start_session(app.session_host);
  // Three jobs behind the running one, which is the number the window has to name; the running job
  // is not counted in it.
  for (const char* c : {"A", "B", "C"}) queue_job(app.transfer.control, c, agent::live_catalog_new());
  app.transfer.control.queue_running = true;

  app.nav.modals.stop_confirm = true;
  gui_->settle(draw());
  Fill n{"n", "3"};
  EXPECT_TRUE(gui_->has_text(tr_fill("activity.stop_queue_body", "", std::span<const Fill>(&n, 1))));
  ASSERT_TRUE(gui_->click_button(tr("common.cancel"), draw()));
  gui_->frame(draw());
  EXPECT_FALSE(app.nav.modals.stop_confirm);
  EXPECT_EQ(app.transfer.control.job_queue.size(), 3u);
  EXPECT_TRUE(app.transfer.control.queue_running);
  // Cancel closes the window and nothing more: the queue, its flag and the session stay as they
  // were.
  EXPECT_EQ(status(), agent::SessionStatus::Connecting);

  app.nav.modals.stop_confirm = true;
  gui_->settle(draw());
  gui_->press_key(window::Key::Escape, {}, draw());
  EXPECT_FALSE(app.nav.modals.stop_confirm);
  EXPECT_EQ(app.transfer.control.job_queue.size(), 3u);
  EXPECT_TRUE(app.transfer.control.task);

  // Confirming stops the session and empties the queue with its flag as well. The further frame at
  // the end gives the App a chance to start a queued job, which must not happen.
  app.nav.modals.stop_confirm = true;
  gui_->settle(draw());
  ASSERT_TRUE(gui_->click_button(tr("activity.stop_confirm"), draw()));
  gui_->frame(draw());
  EXPECT_FALSE(app.nav.modals.stop_confirm);
  EXPECT_TRUE(app.transfer.control.job_queue.empty());
  EXPECT_FALSE(app.transfer.control.queue_running);
  EXPECT_FALSE(app.transfer.control.task);
  EXPECT_EQ(status(), agent::SessionStatus::Disconnected);
  // No queued job starts afterwards.
  gui_->frame(draw());
  EXPECT_EQ(status(), agent::SessionStatus::Disconnected);
}

// With no job queued the window shows its plain text without a number. The answer is then applied
// directly, since both inputs in one frame are easier to give as a value than through clicks:
// stopping wins over closing.
TEST_F(SessionAppTest, StopWindowWithoutQueueOrSession) {
  App& app = *app_;
  app.nav.modals.stop_confirm = true;
  gui_->settle(draw());
  EXPECT_TRUE(gui_->has_text(tr("activity.stop_body")));
  // Escape and a click on Stop transfer in one frame: stopped, and closed.
  apply_stop_answer(app.session_host, StopAnswer{true, true});
  EXPECT_FALSE(app.nav.modals.stop_confirm);
  EXPECT_EQ(status(), agent::SessionStatus::Disconnected);
}

// Once every file the receiver asked for is saved, the stop window no longer warns of partly
// received data nor speaks of a running transfer: it says the session ends, and its button is
// the one that opened it ("Disconnect"). With a file still coming, the warning stays.
TEST_F(SessionAppTest, StopWindowAfterEveryFileWasSavedSaysTheSessionEnds) {
  App& app = *app_;
  app.set_page(Page::Receive);
  // The session is put together by hand without start_session, so this field has to say that it is
  // a receiving one; the window chooses its texts by it.
  app.nav.session_page = Page::Receive;
  app.transfer.session = std::make_shared<agent::SessionShared>();
  set_status(agent::SessionStatus::Connected);
  app.transfer.progress = std::make_shared<agent::TransferProgress>();
  auto page = std::make_shared<agent::FinishedFilePage>();
  app.transfer.control.finished_page = page;
  // Replaces the rows under their own mutex. The states used here are 0 for never asked, 3 for
  // saved, and 1 and 2 for a file still coming or paused.
  auto set_states = [&](std::vector<std::uint8_t> states) {
    std::lock_guard lk(page->rows->mu);
    page->rows->rows.clear();
    for (auto st : states) page->rows->rows.push_back(agent::FileRow{"f", "f", 0, st, ""});
  };
  set_states({3, 0, 3});  // two saved, one never asked for
  app.nav.modals.stop_confirm = true;
  gui_->settle(draw());
  EXPECT_TRUE(gui_->has_text(tr("activity.end_body")));
  EXPECT_FALSE(gui_->has_text(tr("activity.stop_body")));
  EXPECT_FALSE(gui_->find(window::ItemKind::Button, tr("activity.stop_confirm")));
  // Looked up inside the stop window by its title, because the button that opens this window bears
  // the same label.
  ASSERT_TRUE(gui_->click_button_in(tr("client.disconnect"), tr("activity.end_title"), draw()));
  gui_->frame(draw());
  EXPECT_FALSE(app.nav.modals.stop_confirm);
  EXPECT_EQ(status(), agent::SessionStatus::Disconnected);

  // A file still on its way (or paused): the running transfer's texts.
  for (std::uint8_t coming : {std::uint8_t{1}, std::uint8_t{2}}) {
    // The click above ended the earlier session, so each round gets a fresh record set to
    // Connected.
    app.transfer.session = std::make_shared<agent::SessionShared>();
    set_status(agent::SessionStatus::Connected);
    set_states({3, coming});
    app.nav.modals.stop_confirm = true;
    gui_->settle(draw());
    EXPECT_TRUE(gui_->has_text(tr("activity.stop_body"))) << int{coming};
    EXPECT_TRUE(gui_->find(window::ItemKind::Button, tr("activity.stop_confirm"))) << int{coming};
    EXPECT_FALSE(gui_->has_text(tr("activity.end_body"))) << int{coming};
    // Closes the window without stopping, so the next round opens it anew with its own states.
    gui_->press_key(window::Key::Escape, {}, draw());
  }
}

// The first argument tells sender from receiver. A sender is judged by its deliveries and the two
// amounts, where 100 against 40 leaves 60 outstanding; a receiver is judged by its file states.
// With nothing delivered or saved the answer is false, also for an empty list.
TEST(StopWindowRules, WhatIsLeftHalfWay) {
  // The sender: delivered once with nothing outstanding.
  EXPECT_TRUE(stop_leaves_nothing_partial(true, 1, 0, 0, {}));
  EXPECT_TRUE(stop_leaves_nothing_partial(true, 1, 100, 100, {}));
  EXPECT_FALSE(stop_leaves_nothing_partial(true, 1, 100, 40, {}));
  EXPECT_FALSE(stop_leaves_nothing_partial(true, 0, 0, 0, {}));
  // The receiver: something saved, nothing requested or paused.
  EXPECT_TRUE(stop_leaves_nothing_partial(false, 0, 0, 0, {3, 0}));
  EXPECT_FALSE(stop_leaves_nothing_partial(false, 0, 0, 0, {0, 0}));
  EXPECT_FALSE(stop_leaves_nothing_partial(false, 0, 0, 0, {3, 1}));
  EXPECT_FALSE(stop_leaves_nothing_partial(false, 0, 0, 0, {3, 2}));
  EXPECT_FALSE(stop_leaves_nothing_partial(false, 0, 0, 0, {}));
}

TEST_F(SessionAppTest, HousekeepingResetsRoomCodesAndRefreshesInterfacesEvery2s) {
  App& app = *app_;
  app.set_page(Page::Send);
  app.transfer.code = "t#finished";
  // The time is passed in, so the interval can be tested by adding to it instead of sleeping.
  const auto now = Clock::now();
  housekeeping_step(app.session_host, now);
  // On the Send page a left-over room code is replaced by a fresh code of 30 characters, while on
  // the Receive page the field is emptied. A lone "t" lacks the "#" and is left alone.
  EXPECT_EQ(app.transfer.code.size(), 30u);
  app.set_page(Page::Receive);
  app.transfer.code = "t#finished";
  housekeeping_step(app.session_host, now);
  EXPECT_EQ(app.transfer.code, "");
  app.transfer.code = "t";
  housekeeping_step(app.session_host, now);
  EXPECT_EQ(app.transfer.code, "t");

  app.transfer.interfaces_at = now;
  app.transfer.interfaces.clear();
  // One millisecond short of the interval leaves the timestamp untouched; exactly 2 s is already
  // enough to refresh.
  housekeeping_step(app.session_host, now + 1999ms);
  EXPECT_EQ(app.transfer.interfaces_at, now);
  housekeeping_step(app.session_host, now + 2s);
  EXPECT_EQ(app.transfer.interfaces_at, now + 2s);
}

// The hook is called on a change, not on every step. Four steps give three calls: the picture,
// nothing for the repeat, no picture after the sign-out, and the picture again.
TEST_F(SessionAppTest, AvatarTriggerFollowsThePicture) {
  App& app = *app_;
  std::vector<std::optional<std::string>> asked;
  app.transfer.control.avatar_changed = [&](std::optional<std::string> u) { asked.push_back(u); };
  auto set_account = [&](bool signed_in, std::optional<std::string> pic) {
    runtime::locked(app.shared.sign_in->m, [&] {
      app.shared.sign_in->value.account_id = signed_in ? std::optional<std::string>("sub") : std::nullopt;
      app.shared.sign_in->value.picture = pic;
    });
  };
  const auto now = Clock::now();
  set_account(true, "https://pic/1");
  housekeeping_step(app.session_host, now);
  housekeeping_step(app.session_host, now);
  // The address stays in place while the account goes, so the empty request that follows comes
  // from the missing sign-in and not from a missing picture.
  set_account(false, "https://pic/1");
  housekeeping_step(app.session_host, now);
  set_account(true, "https://pic/1");
  housekeeping_step(app.session_host, now);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0], "https://pic/1");
  EXPECT_EQ(asked[1], std::nullopt);
  EXPECT_EQ(asked[2], "https://pic/1");
}

}  // namespace
