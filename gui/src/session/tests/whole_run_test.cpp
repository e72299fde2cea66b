// Whole runs through the window: two kavri processes, each under an X server of its own, and
// the test signalling server. The sender is started with two files and a folder as arguments
// and presses Send; the receiver opens the kavri:// link of the code (or types the code) and
// presses Receive, then Download all; the files arrive and match the sources. A third run
// stops a running transfer through the stop window. Every step is a click on a visible label.
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <kavri/test_gui/real_window.hpp>

#include <kavri/window/record.hpp>

using namespace kavri;
using namespace kavri::test_gui;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class WholeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kavri_whole_run_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    auto sig = SignalServerProcess::start(KAVRI_SIGNAL_SERVER, root_);
    ASSERT_TRUE(sig) << sig.error().message;
    sig_ = std::move(*sig);
    write_random(root_ / "src/one.bin", 1'500'000, 1);
    write_random(root_ / "src/two.txt", 4'321, 2);
    write_random(root_ / "src/folder/inner.bin", 700'000, 3);
    write_random(root_ / "src/folder/deeper/last.dat", 12'345, 4);
  }
  void TearDown() override {
    windows_.clear();
    sig_.reset();
    if (!HasFailure()) fs::remove_all(root_);
  }

  KavriWindow& open(const std::string& name, std::vector<std::string> args, std::vector<std::string> settings = {}) {
    KavriOptions o;
    o.exe = KAVRI_EXE;
    o.name = name;
    o.args = std::move(args);
    o.signal_url = sig_->url();
    o.root = root_ / name;
    o.env = {{"KAVRI_ADVERTISE_IP", "127.0.0.1"}, {"KAVRI_STUN_URL", "stun:127.0.0.1:3478"}};
    o.settings = {"\"share_usage\": false"};
    for (auto& s : settings) o.settings.push_back(std::move(s));
    auto w = KavriWindow::start(o);
    EXPECT_TRUE(w) << w.error().message;
    if (!w) throw std::runtime_error(w.error().message);
    windows_.push_back(std::move(*w));
    return *windows_.back();
  }

  std::vector<std::string> sources() {
    return {(root_ / "src/one.bin").string(), (root_ / "src/two.txt").string(), (root_ / "src/folder").string()};
  }

  // The code the sender's Send page shows once it hosts: the read-only code field.
  std::string hosted_code(KavriWindow& sender) {
    std::string code;
    auto shown = sender.wait_until(
        [&](const WindowItems& items) {
          for (const auto& it : items.items)
            if (it.kind == static_cast<int>(window::ItemKind::TextField) && !it.enabled && it.label.size() >= 26 &&
                it.window.starts_with("##central")) {
              code = it.label;
              return true;
            }
          return false;
        },
        "the hosted code");
    EXPECT_TRUE(shown) << shown.error().message << sender.log();
    return code;
  }

  // Confirms a security-code window when one comes up (the level may ask for it).
  void confirm_codes_if_asked(KavriWindow& w) {
    if (w.items().has("Codes match \u2014 continue")) (void)w.click("Codes match \u2014 continue", {}, 10s);
  }

  // With the code already in the receiver's field: Receive, then Download all once the host's
  // files are listed and hashed (a security-code window on either side is confirmed).
  void download_all(KavriWindow& sender, KavriWindow& receiver, const std::string& what) {
    ASSERT_TRUE(receiver.click("Receive", "##central", 60s)) << receiver.log();
    auto listed = receiver.wait_until(
        [&](const WindowItems& items) {
          confirm_codes_if_asked(sender);
          confirm_codes_if_asked(receiver);
          const auto* all = items.find("Download all", "##central");
          return all && all->enabled && !items.has("hashing\u2026");
        },
        what, 400s);
    ASSERT_TRUE(listed) << listed.error().message << receiver.log() << sender.log();
    ASSERT_TRUE(receiver.click("Download all", "##central", 30s));
  }

  // download_all, then waits until every source file arrived.
  void receive_all(KavriWindow& sender, KavriWindow& receiver) {
    ASSERT_NO_FATAL_FAILURE(download_all(sender, receiver, "the host's files, hashed"));
    auto saved = receiver.wait_until(
        [&](const WindowItems&) { return files_under(receiver.downloads()).size() == 4; }, "four saved files", 180s);
    ASSERT_TRUE(saved) << saved.error().message << receiver.log() << sender.log();
    auto marked = receiver.wait_until(
        [](const WindowItems& items) {
          int n = 0;
          for (const auto& it : items.items) n += it.label.starts_with("\u2713 saved");
          return n == 4;
        },
        "four rows marked saved");
    EXPECT_TRUE(marked) << marked.error().message;
    EXPECT_EQ(files_under(receiver.downloads()),
              (std::vector<std::string>{"folder/deeper/last.dat", "folder/inner.bin", "one.bin", "two.txt"}));
    for (auto [got, want] : std::initializer_list<std::pair<const char*, const char*>>{
             {"one.bin", "src/one.bin"}, {"two.txt", "src/two.txt"}, {"folder/inner.bin", "src/folder/inner.bin"},
             {"folder/deeper/last.dat", "src/folder/deeper/last.dat"}})
      EXPECT_TRUE(same_file_contents(receiver.downloads() / got, root_ / want)) << got;
  }

  fs::path root_;
  std::unique_ptr<SignalServerProcess> sig_;
  std::vector<std::unique_ptr<KavriWindow>> windows_;
};

}  // namespace

TEST_F(WholeRun, FilesGivenAtLaunchArriveThroughTheLinkOfTheCode) {
  KavriWindow& sender = open("sender", sources());
  ASSERT_TRUE(sender.wait_until([](const WindowItems& i) { return i.has("4 file(s)"); }, "the listed files"));
  ASSERT_TRUE(sender.click("Send", "##central")) << sender.log();
  std::string code = hosted_code(sender);
  ASSERT_GE(code.size(), 26u);
  EXPECT_TRUE(sender.screenshot(fs::path(KAVRI_ARTEFACTS) / "whole_run/sender_hosting.png"));

  KavriWindow& receiver = open("receiver", {"kavri://r/" + code});
  ASSERT_TRUE(receiver.wait_until([&](const WindowItems& i) { return i.has(code); }, "the code from the link"));
  receive_all(sender, receiver);
  EXPECT_TRUE(receiver.screenshot(fs::path(KAVRI_ARTEFACTS) / "whole_run/receiver_saved.png"));
  // The activity overlay of both sides while their session is still open.
  for (KavriWindow* w : {&sender, &receiver}) {
    ASSERT_TRUE(w->click("Activity", "##sidebar"));
    auto shown = w->wait_until([](const WindowItems& i) { return i.find("Activity", "##central") != nullptr; },
                               "the activity overlay");
    EXPECT_TRUE(shown) << shown.error().message;
    EXPECT_TRUE(w->screenshot(fs::path(KAVRI_ARTEFACTS) /
                              (w == &sender ? "whole_run/sender_activity.png" : "whole_run/receiver_activity.png")));
  }
  EXPECT_EQ(receiver.stop(), 0) << receiver.log();
  EXPECT_EQ(sender.stop(), 0) << sender.log();
}

TEST_F(WholeRun, ATypedCodeReceivesTheSameFiles) {
  KavriWindow& sender = open("sender", sources());
  ASSERT_TRUE(sender.click("Send", "##central")) << sender.log();
  std::string code = hosted_code(sender);
  ASSERT_GE(code.size(), 26u);

  KavriWindow& receiver = open("receiver", {});
  ASSERT_TRUE(receiver.click("Receive", "##sidebar", 60s));
  auto field = receiver.wait_until(
      [](const WindowItems& items) {
        for (const auto& it : items.items)
          if (it.kind == static_cast<int>(window::ItemKind::TextField) && it.enabled && it.window.starts_with("##central"))
            return true;
        return false;
      },
      "the code field");
  ASSERT_TRUE(field) << field.error().message;
  for (const auto& it : field->items)
    if (it.kind == static_cast<int>(window::ItemKind::TextField) && it.enabled && it.window.starts_with("##central")) {
      ASSERT_TRUE(receiver.click_at(it.cx(), it.cy()));
      break;
    }
  ASSERT_TRUE(receiver.type(code));
  ASSERT_TRUE(receiver.wait_until([&](const WindowItems& i) { return i.has(code); }, "the typed code"));
  receive_all(sender, receiver);
  EXPECT_EQ(receiver.stop(), 0) << receiver.log();
  EXPECT_EQ(sender.stop(), 0) << sender.log();
}

TEST_F(WholeRun, TheStopWindowStopsARunningTransferOnBothSides) {
  // A file large enough to still be moving when Stop is pressed, under a 4 Mbit/s cap.
  write_random(root_ / "big/large.bin", 40'000'000, 5);
  KavriWindow& sender = open("sender", {(root_ / "big/large.bin").string()}, {"\"bandwidth_mbps\": 4"});
  ASSERT_TRUE(sender.wait_until([](const WindowItems& i) { return i.has("1 file(s)") && !i.has("hashing\u2026"); },
                                "the hashed file"));
  ASSERT_TRUE(sender.click("Send", "##central"));
  std::string code = hosted_code(sender);
  KavriWindow& receiver = open("receiver", {"kavri://r/" + code});
  ASSERT_NO_FATAL_FAILURE(download_all(sender, receiver, "the host's file"));
  ASSERT_TRUE(receiver.wait_until([](const WindowItems& i) { return i.has("Pause"); }, "the download running"));
  EXPECT_TRUE(receiver.screenshot(fs::path(KAVRI_ARTEFACTS) / "whole_run/receiver_running.png"));

  ASSERT_TRUE(sender.click("Stop hosting", "##central"));
  ASSERT_TRUE(sender.wait_until([](const WindowItems& i) { return i.has("Stop transfer"); }, "the stop window"));
  EXPECT_TRUE(sender.screenshot(fs::path(KAVRI_ARTEFACTS) / "whole_run/sender_stop_window.png"));
  ASSERT_TRUE(sender.click("Stop transfer", {}, 30s)) << sender.log();
  auto stopped = sender.wait_until([](const WindowItems& i) { return i.find("Send", "##central") != nullptr; },
                                   "the Send button back");
  EXPECT_TRUE(stopped) << stopped.error().message;
  // The host said it stopped: the receiver's session ends "Disconnected", its Receive button
  // back, instead of waiting for a host that is gone.
  auto ended = receiver.wait_until(
      [](const WindowItems& i) {
        return i.find("Receive", "##central") != nullptr && i.find("Disconnected", "##status_bar") != nullptr;
      },
      "the receiver's session ended", 60s);
  EXPECT_TRUE(ended) << ended.error().message << receiver.log();
  EXPECT_TRUE(receiver.screenshot(fs::path(KAVRI_ARTEFACTS) / "whole_run/receiver_after_stop.png"));
  EXPECT_LT(fs::exists(receiver.downloads() / "large.bin") ? fs::file_size(receiver.downloads() / "large.bin") : 0,
            40'000'000u);
  EXPECT_EQ(receiver.stop(), 0) << receiver.log();
  EXPECT_EQ(sender.stop(), 0) << sender.log();
}

namespace {

// Counts the writes of one file in a folder from now on: each rename onto the name and each
// close of the name after writing.
class WriteCounter {
 public:
  WriteCounter(const fs::path& dir, std::string name) : name_(std::move(name)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) (void)::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~WriteCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The writes seen so far.
  int count() {
    alignas(inotify_event) char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len > 0 && name_ == e->name) ++count_;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return count_;
  }

 private:
  int fd_ = -1;
  std::string name_;
  int count_ = 0;
};

}  // namespace

TEST_F(WholeRun, QuittingMidTransferStopsBothSidesKeepsWhatArrivedAndTheNextRunFinishes) {
  // A file large enough to still be moving when the sender quits, under a 4 Mbit/s cap.
  write_random(root_ / "big/large.bin", 24'000'000, 6);
  const fs::path file = root_ / "big/large.bin";
  KavriWindow* sender = &open("sender", {file.string()}, {"\"bandwidth_mbps\": 4"});
  ASSERT_TRUE(sender->wait_until([](const WindowItems& i) { return i.has("1 file(s)") && !i.has("hashing\u2026"); },
                                 "the hashed file"));
  ASSERT_TRUE(sender->click("Send", "##central"));
  std::string code = hosted_code(*sender);
  KavriWindow* receiver = &open("receiver", {"kavri://r/" + code});
  ASSERT_NO_FATAL_FAILURE(download_all(*sender, *receiver, "the host's file"));
  const fs::path partial = receiver->downloads() / "large.bin.kavri";
  // Two whole chunks in (the progress line's "(2 / N chunks)"): work worth resuming.
  auto moving = receiver->wait_until(
      [&](const WindowItems& i) {
        for (const auto& it : i.items) {
          auto open = it.label.rfind('(');
          if (open == std::string::npos || !it.label.ends_with(" chunks)")) continue;
          if (std::atoi(it.label.c_str() + open + 1) >= 2) return true;
        }
        return false;
      },
      "two chunks received", 300s);
  ASSERT_TRUE(moving) << moving.error().message;

  // A setting changed on the way (the light theme) is kept; quitting writes the settings at
  // most once more.
  ASSERT_TRUE(sender->click("Settings", "##sidebar"));
  ASSERT_TRUE(sender->click("Light", "##central"));
  // The frame after the next one began after the click: the window has taken it.
  const auto clicked_by = sender->items().frame + 2;
  ASSERT_TRUE(sender->wait_until([&](const WindowItems& i) { return i.frame >= clicked_by; }, "two frames after the click"));
  WriteCounter writes(root_ / "sender/config", "gui_settings.json");
  ASSERT_TRUE(writes.ok());
  // The sender's window is closed (the desktop's quit request) while the data moves.
  EXPECT_EQ(sender->stop(), 0) << sender->log();
  EXPECT_LE(writes.count(), 1) << "the settings are written at most once on the way out";
  {
    std::ifstream in(root_ / "sender/config/gui_settings.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\"theme\": \"light\""), std::string::npos) << text;
  }
  // The host's quitting stopped the transfer on purpose: the receiver's session ends
  // "Disconnected", its Receive button back, instead of reconnecting to a host that is gone.
  auto ended = receiver->wait_until(
      [](const WindowItems& i) {
        return i.find("Receive", "##central") != nullptr && i.find("Disconnected", "##status_bar") != nullptr;
      },
      "the receiver's session ended", 60s);
  EXPECT_TRUE(ended) << ended.error().message << receiver->log();

  EXPECT_TRUE(receiver->screenshot(fs::path(KAVRI_ARTEFACTS) / "whole_run/receiver_after_sender_quit.png"));
  // What arrived stays for the next run: the partial file and its journal, no final file.
  EXPECT_TRUE(fs::exists(partial));
  EXPECT_TRUE(fs::exists(receiver->downloads() / "large.bin.kavri-resume"));
  EXPECT_FALSE(fs::exists(receiver->downloads() / "large.bin"));
  EXPECT_EQ(receiver->stop(), 0) << receiver->log();

  // Both start again in the same folders, the sender without the cap: the receiver takes up
  // the partial file and the result is the whole file.
  windows_.clear();
  sender = &open("sender", {file.string()});
  ASSERT_TRUE(sender->wait_until([](const WindowItems& i) { return i.has("1 file(s)") && !i.has("hashing\u2026"); },
                                 "the hashed file again"));
  ASSERT_TRUE(sender->click("Send", "##central"));
  code = hosted_code(*sender);
  receiver = &open("receiver", {"kavri://r/" + code});
  ASSERT_NO_FATAL_FAILURE(download_all(*sender, *receiver, "the host's file again"));
  auto done = receiver->wait_until(
      [&](const WindowItems&) { return files_under(receiver->downloads()) == std::vector<std::string>{"large.bin"}; },
      "the whole file", 180s);
  ASSERT_TRUE(done) << done.error().message << receiver->log();
  EXPECT_TRUE(same_file_contents(receiver->downloads() / "large.bin", file));
  EXPECT_EQ(receiver->stop(), 0) << receiver->log();
  EXPECT_EQ(sender->stop(), 0) << sender->log();
}

// A receiver that leaves once its files are in, by the stop window or by quitting its window,
// while the host still serves it: the host learns it at once (the connection is closed with a
// reason, not left to time out) and waits for the next receiver.
TEST_F(WholeRun, AReceiverThatLeavesAfterItsFilesSendsTheHostBackToWaiting) {
  for (const bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "the receiver quits" : "the receiver disconnects");
    windows_.clear();
    KavriWindow& sender = open(quit ? "sender2" : "sender", sources());
    ASSERT_TRUE(sender.click("Send", "##central")) << sender.log();
    std::string code = hosted_code(sender);
    KavriWindow& receiver = open(quit ? "receiver2" : "receiver", {"kavri://r/" + code});
    ASSERT_TRUE(receiver.wait_until([&](const WindowItems& i) { return i.has(code); }, "the code from the link"));
    receive_all(sender, receiver);
    ASSERT_TRUE(sender.wait_until([](const WindowItems& i) { return i.find("Hosting", "##status_bar") != nullptr; },
                                  "the host connected"));
    if (quit) {
      EXPECT_EQ(receiver.stop(), 0) << receiver.log();
    } else {
      ASSERT_TRUE(receiver.click("Disconnect", "##central", 30s)) << receiver.log();
      // Every file is saved: the stop window says the session ends, its button the same word.
      ASSERT_TRUE(receiver.click("Disconnect", "End the session?", 30s)) << receiver.log();
      ASSERT_TRUE(receiver.wait_until([](const WindowItems& i) { return i.find("Receive", "##central") != nullptr; },
                                      "the Receive button back"));
    }
    // Well inside the 60 s the connection would take to time out.
    auto waiting = sender.wait_until(
        [](const WindowItems& i) {
          return i.find("Hosting", "##status_bar") == nullptr && i.find("Connecting\u2026", "##status_bar") != nullptr;
        },
        "the host waiting again", 40s);
    EXPECT_TRUE(waiting) << waiting.error().message << sender.log() << receiver.log();
    if (!quit) {
      EXPECT_TRUE(sender.screenshot(fs::path(KAVRI_ARTEFACTS) / "whole_run/sender_after_receiver_left.png"));
      EXPECT_EQ(receiver.stop(), 0) << receiver.log();
    }
    EXPECT_EQ(sender.stop(), 0) << sender.log();
  }
}
