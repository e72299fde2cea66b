// The job queue over real transfers: an App in headless frames hosts two queued jobs through
// the test signalling server, two receiving engines in processes of their own (kavri_driver)
// wait in the jobs' rooms. The first job's files reach the first receiver, the queue then
// starts the second job with its own code and files, and the queue ends with its status line.
// (The window offers no control that fills the queue; the Send page's code does, so the queue
// is filled here as that code would.)
#include <gtest/gtest.h>
#include <imgui.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <kavri/auth/session.hpp>
#include <kavri/core/code.hpp>
#include <kavri/runtime/fatal.hpp>
#include <kavri/test/scoped_env.hpp>
#include <kavri/test_gui/empty_store.hpp>
#include <kavri/test_gui/headless.hpp>
#include <kavri/test_gui/real_window.hpp>

#include "session/session_control.hpp"
#include "shell/app.hpp"
#include "kit/text.hpp"

using namespace kavri;
using namespace kavri::gui;
using namespace kavri::test_gui;
using kavri::test::ScopedEnv;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A catalog of the files under `dir`, hashed and ready.
agent::LiveCatalogPtr ready_catalog(const std::vector<fs::path>& paths) {
  auto cat = agent::live_catalog_new();
  std::vector<std::string> texts;
  for (const auto& p : paths) texts.push_back(p.string());
  auto added = agent::live_catalog_add_paths(*cat, texts);
  EXPECT_TRUE(added);
  if (added) agent::run_catalog_scan(std::move(added->jobs), cat);
  return cat;
}

TEST(QueueRun, TheSecondJobStartsAfterTheFirstAndEachReceiverGetsItsFiles) {
  const fs::path root = fs::temp_directory_path() / ("kavri_queue_run_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  ScopedEnv cfg("KAVRI_CONFIG_ROOT", (root / "config").c_str());
  ScopedEnv page("KAVRI_GUI_PAGE", nullptr);
  ScopedEnv advertise("KAVRI_ADVERTISE_IP", "127.0.0.1");
  ScopedEnv stun("KAVRI_STUN_URL", "stun:127.0.0.1:3478");
  auth::set_session_store(std::make_shared<test_gui::EmptyTokenStore>());

  auto sig = SignalServerProcess::start(KAVRI_SIGNAL_SERVER, root);
  ASSERT_TRUE(sig) << sig.error().message;

  write_random(root / "job0/first.bin", 700'000, 1);
  write_random(root / "job0/dir/inner.txt", 12'345, 2);
  write_random(root / "job1/second.bin", 1'300'000, 3);
  auto cat0 = ready_catalog({root / "job0/first.bin", root / "job0/dir"});
  auto cat1 = ready_catalog({root / "job1/second.bin"});
  const std::string code0 = core::random_transfer_code();
  const std::string code1 = core::random_transfer_code();

  HeadlessGui gui;
  window::RepaintQueue queue;
  window::CreationContext ctx{gui.context(), queue.handle(), 1.0f};
  auto app_ptr = app_new(ctx, Nothing{});
  App& app = *app_ptr;
  app.settings.signal = (*sig)->url();
  app.settings.security_profile = agent::SecurityLevel::Standard;
  app.settings.share_usage = false;
  auto draw = [&] {
    window::Frame f(queue.handle());
    app.update(f);
  };

  // The receivers wait in the jobs' rooms.
  std::vector<std::unique_ptr<ChildProcess>> receivers;
  for (int i = 0; i < 2; ++i) {
    fs::create_directories(root / ("dest" + std::to_string(i)));
    auto p = ChildProcess::spawn({KAVRI_DRIVER, "receive", "--signal", (*sig)->url(), "--code", i == 0 ? code0 : code1,
                                  "--dest", (root / ("dest" + std::to_string(i))).string(), "--timeout-secs", "600"},
                                 {{"KAVRI_CONFIG_ROOT", (root / ("rcfg" + std::to_string(i))).string()},
                                  {"KAVRI_ADVERTISE_IP", "127.0.0.1"},
                                  {"KAVRI_STUN_URL", "stun:127.0.0.1:3478"}},
                                 root / ("receiver" + std::to_string(i) + ".log"));
    ASSERT_TRUE(p) << p.error().message;
    receivers.push_back(std::move(*p));
  }

  // The Send page's queue: the current job, one queued behind it, and the run flag.
  app.transfer.code = code0;
  app.transfer.live_catalog = cat0;
  queue_job(app.transfer.control, code1, cat1);
  app.transfer.control.queue_running = true;
  start_session(app.session_host, StartOrigin::Queue);
  ASSERT_TRUE(app.transfer.control.task);

  // Frames run the queue until it has ended (or the receivers are gone with an error).
  std::vector<std::string> codes_seen = {app.transfer.code};
  const auto end = std::chrono::steady_clock::now() + 240s;
  while (std::chrono::steady_clock::now() < end) {
    gui.frame(draw);
    if (codes_seen.back() != app.transfer.code) codes_seen.push_back(app.transfer.code);
    if (!app.transfer.control.queue_running) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(app.transfer.control.queue_running) << receivers[0]->log() << receivers[1]->log();
  EXPECT_EQ(codes_seen, (std::vector<std::string>{code0, code1}));
  EXPECT_TRUE(app.transfer.control.job_queue.empty());
  auto shared = app.transfer.session;
  EXPECT_EQ(runtime::locked(shared->m, [&] { return shared->status; }), agent::SessionStatus::Disconnected);
  EXPECT_EQ(runtime::locked(shared->m, [&] { return shared->status_line; }), tr("status.queue_complete"));

  for (auto& r : receivers) EXPECT_EQ(r->wait_exit(120s), 0) << r->log();
  EXPECT_EQ(files_under(root / "dest0"), (std::vector<std::string>{"dir/inner.txt", "first.bin"}));
  EXPECT_TRUE(same_file_contents(root / "dest0/first.bin", root / "job0/first.bin"));
  EXPECT_TRUE(same_file_contents(root / "dest0/dir/inner.txt", root / "job0/dir/inner.txt"));
  EXPECT_EQ(files_under(root / "dest1"), (std::vector<std::string>{"second.bin"}));
  EXPECT_TRUE(same_file_contents(root / "dest1/second.bin", root / "job1/second.bin"));

  app_ptr.reset();
  receivers.clear();
  fs::remove_all(root);
}

}  // namespace
