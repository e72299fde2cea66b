// Whole runs of the security code: two kavri processes, each in an Xvfb server of its own, at
// the level that always asks (Paranoid), through the test signalling server. The sender is
// started with a file, the receiver with the sender's kavri:// link; both windows must show
// the same eight-digit code. Confirming on both lets the file arrive intact; refusing on the
// receiver ends its transfer with the refusal text and writes nothing into its folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <utility>

#include <fmt/format.h>

#include <kavri/test_gui/real_window.hpp>

using namespace kavri;
using namespace kavri::test_gui;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSasTitle = "Verify the security code";
constexpr std::string_view kAccept = "Codes match — continue";
constexpr std::string_view kReject = "Codes differ — cancel";
// The receiver stopped it itself: the page says so in its own words.
constexpr std::string_view kRefusedReceive = "You stopped the transfer because the security codes differ.";
constexpr std::string_view kReceiverRefused = "The receiver said the security codes differ, so nothing was sent.";
constexpr std::string_view kSenderRefused = "The sender said the security codes differ: the transfer was stopped.";
constexpr std::string_view kDelivered = "\u2713 Delivered: the receiver has every file.";

fs::path artefacts(const std::string& name) { return fs::path(KAVRI_ARTEFACTS) / "sas_whole_run" / name; }

fs::path fresh_dir(const std::string& name) {
  auto d = fs::temp_directory_path() / ("kavri_sas_run_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

fs::path random_file(const fs::path& dir, const std::string& name, std::size_t size) {
  std::mt19937_64 rng(size);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(rng());
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
  return dir / name;
}

bool is_transfer_code(std::string_view s) {
  if (s.size() != 30) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); });
}
bool is_sas(std::string_view s) {
  return s.size() == 8 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The eight-digit code the security-code window shows.
std::optional<std::string> shown_sas(const WindowItems& items) {
  for (const auto& it : items.items)
    if (it.window == kSasTitle && is_sas(it.label)) return it.label;
  return std::nullopt;
}

std::string labels(const WindowItems& items) {
  std::string out;
  for (const auto& it : items.items) out += " [" + it.label + " @" + it.window + "]";
  return out;
}

// Clicks a button of a window that has just opened once it stands still: a window sized to
// its contents is laid out over its first frames, and a click aimed at an earlier frame's
// place would miss.
Result<WindowItems> wait_settled(KavriWindow& w, std::string_view label, std::string_view window) {
  std::optional<std::pair<float, float>> last;
  std::uint64_t last_frame = 0;
  return w.wait_until(
      [&](const WindowItems& i) {
        const WindowItem* it = i.find(label, window);
        if (!it || !it->enabled) return false;
        std::pair<float, float> c{it->cx(), it->cy()};
        if (last && *last == c && i.frame > last_frame) return true;
        if (!last || *last != c) {
          last = c;
          last_frame = i.frame;
        }
        return false;
      },
      fmt::format("\"{}\" standing still", label));
}
Result<void> click_settled(KavriWindow& w, std::string_view label, std::string_view window) {
  auto still = KAVRI_TRY(wait_settled(w, label, window));
  const WindowItem* it = still.find(label, window);
  return w.click_at(it->cx(), it->cy());
}

// Both ends on this machine: candidates on loopback, and no STUN server outside.
std::map<std::string, std::string> loopback_env() {
  return {{"KAVRI_ADVERTISE_IP", "127.0.0.1"}, {"KAVRI_STUN_URL", "stun:127.0.0.1:3478"}};
}

struct Pair {
  // Declared first, so it goes last: the folder outlives the processes using it.
  struct Folder {
    fs::path path;
    Folder() = default;
    Folder(Folder&& o) noexcept : path(std::exchange(o.path, {})) {}
    Folder& operator=(Folder&&) = delete;
    ~Folder() {
      std::error_code ec;
      if (!path.empty()) fs::remove_all(path, ec);
    }
  } folder;
  std::unique_ptr<SignalServerProcess> signal;
  std::unique_ptr<KavriWindow> sender, receiver;
  fs::path source;
};

// Starts the sender with a file, presses Send, reads its code and starts the receiver with
// the code's link, then presses Receive; both windows end up asking for the security code.
Result<Pair> start_pair(const std::string& name, std::size_t size) {
  Pair p;
  auto root = fresh_dir(name);
  p.folder.path = root;
  fs::create_directories(root / "signal");
  auto sig = KAVRI_TRY(SignalServerProcess::start(KAVRI_SIGNAL_SERVER, root / "signal"));
  p.signal = std::move(sig);
  p.source = random_file(root / "source", "report.bin", size);

  KavriOptions s;
  s.exe = KAVRI_EXE;
  s.name = name + "_sender";
  s.root = root / "sender";
  s.signal_url = p.signal->url();
  s.args = {p.source.string()};
  s.security_profile = "paranoid";
  s.env = loopback_env();
  p.sender = KAVRI_TRY(KavriWindow::start(s));
  auto code_in = [](const WindowItems& i) {
    std::string code;
    for (const auto& it : i.items)
      if (is_transfer_code(it.label)) code = it.label;
    return code;
  };
  // Send makes a fresh code: wait for it, not for one shown before.
  const std::string old_code = code_in(p.sender->items());
  KAVRI_TRY(p.sender->click("Send", "##central"));
  auto after = KAVRI_TRY(p.sender->wait_until(
      [&](const WindowItems& i) { return !code_in(i).empty() && code_in(i) != old_code; }, "the sender's transfer code"));
  const std::string code = code_in(after);

  KavriOptions r;
  r.exe = KAVRI_EXE;
  r.name = name + "_receiver";
  r.root = root / "receiver";
  r.signal_url = p.signal->url();
  r.args = {"kavri://r/" + code};
  r.security_profile = "paranoid";
  r.env = loopback_env();
  p.receiver = KAVRI_TRY(KavriWindow::start(r));
  KAVRI_TRY(p.receiver->click("Receive", "##central"));
  return p;
}

}  // namespace

TEST(SasWholeRun, BothWindowsShowTheSameCodeAndConfirmingOnBothFinishes) {
  auto pair = start_pair("confirm", 3 * 1024 * 1024 + 17);
  ASSERT_TRUE(pair) << pair.error().message;
  auto& p = *pair;
  auto at_sender = p.sender->wait_until([](const WindowItems& i) { return shown_sas(i).has_value(); },
                                        "the sender's security-code window");
  ASSERT_TRUE(at_sender) << at_sender.error().message << "\n" << p.sender->log() << "\nreceiver:\n"
                         << p.receiver->log() << "\nreceiver items:" << labels(p.receiver->items());
  auto at_receiver = p.receiver->wait_until([](const WindowItems& i) { return shown_sas(i).has_value(); },
                                            "the receiver's security-code window");
  ASSERT_TRUE(at_receiver) << at_receiver.error().message << "\n" << p.receiver->log();
  EXPECT_EQ(*shown_sas(*at_sender), *shown_sas(*at_receiver));
  ASSERT_TRUE(wait_settled(*p.sender, kAccept, kSasTitle));
  ASSERT_TRUE(wait_settled(*p.receiver, kAccept, kSasTitle));
  EXPECT_TRUE(p.sender->screenshot(artefacts("sender_prompt.png")));
  EXPECT_TRUE(p.receiver->screenshot(artefacts("receiver_prompt.png")));

  ASSERT_TRUE(click_settled(*p.sender, kAccept, kSasTitle));
  ASSERT_TRUE(click_settled(*p.receiver, kAccept, kSasTitle));
  // The host's files are listed once the codes are confirmed; the receiver asks for them all.
  ASSERT_TRUE(p.receiver->click("Download all", "##central")) << p.receiver->log();
  const fs::path got = p.receiver->downloads() / "report.bin";
  auto done = p.receiver->wait_until(
      [&](const WindowItems&) { return fs::exists(got) && same_file_contents(got, p.source); }, "the received file",
      std::chrono::seconds(180));
  ASSERT_TRUE(done) << done.error().message << "\n" << p.receiver->log();
  EXPECT_FALSE(shown_sas(p.sender->items()));
  EXPECT_TRUE(p.receiver->screenshot(artefacts("receiver_done.png")));
  // The sender is told that the receiver has the files.
  auto told = p.sender->wait_until([](const WindowItems& i) { return i.find_containing(kDelivered) != nullptr; },
                                   "the sender's delivered line");
  ASSERT_TRUE(told) << told.error().message << "\n" << labels(p.sender->items());
  EXPECT_TRUE(p.sender->screenshot(artefacts("sender_delivered.png")));
  EXPECT_EQ(p.receiver->stop(), 0) << p.receiver->log();
  EXPECT_EQ(p.sender->stop(), 0) << p.sender->log();
}

TEST(SasWholeRun, RefusingOnTheReceiverEndsItAndWritesNothing) {
  auto pair = start_pair("refuse", 256 * 1024);
  ASSERT_TRUE(pair) << pair.error().message;
  auto& p = *pair;
  auto at_receiver = p.receiver->wait_until([](const WindowItems& i) { return shown_sas(i).has_value(); },
                                            "the receiver's security-code window");
  ASSERT_TRUE(at_receiver) << at_receiver.error().message << "\n" << p.receiver->log();
  auto at_sender = p.sender->wait_until([](const WindowItems& i) { return shown_sas(i).has_value(); },
                                        "the sender's security-code window");
  ASSERT_TRUE(at_sender) << at_sender.error().message;
  ASSERT_TRUE(click_settled(*p.receiver, kReject, kSasTitle));
  auto ended = p.receiver->wait_until([](const WindowItems& i) { return i.find_containing(kRefusedReceive) != nullptr; },
                                      "the receiver's refusal text");
  ASSERT_TRUE(ended) << ended.error().message << "\n" << p.receiver->log();
  EXPECT_TRUE(p.receiver->screenshot(artefacts("receiver_refused.png")));
  EXPECT_EQ(files_under(p.receiver->downloads()), std::vector<std::string>{});
  // The refusal closed the connection, which ends the sender's wait too: its prompt goes
  // without an answer, and the host waits for the next receiver.
  auto sender_done = p.sender->wait_until([](const WindowItems& i) { return !shown_sas(i); },
                                          "the sender's prompt gone");
  ASSERT_TRUE(sender_done) << sender_done.error().message << "\n" << p.sender->log();
  // And the sender's page says why.
  auto said = p.sender->wait_until([](const WindowItems& i) { return i.find_containing(kReceiverRefused) != nullptr; },
                                   "the sender told of the refusal");
  ASSERT_TRUE(said) << said.error().message << "\n" << labels(p.sender->items());
  EXPECT_TRUE(p.sender->screenshot(artefacts("sender_told_refused.png")));
  EXPECT_EQ(files_under(p.receiver->downloads()), std::vector<std::string>{});
  EXPECT_EQ(p.receiver->stop(), 0);
  EXPECT_EQ(p.sender->stop(), 0);
}

TEST(SasWholeRun, RefusingOnTheSenderReachesTheReceiversWindow) {
  auto pair = start_pair("refuse_at_sender", 256 * 1024);
  ASSERT_TRUE(pair) << pair.error().message;
  auto& p = *pair;
  auto at_sender = p.sender->wait_until([](const WindowItems& i) { return shown_sas(i).has_value(); },
                                        "the sender's security-code window");
  ASSERT_TRUE(at_sender) << at_sender.error().message;
  auto at_receiver = p.receiver->wait_until([](const WindowItems& i) { return shown_sas(i).has_value(); },
                                            "the receiver's security-code window");
  ASSERT_TRUE(at_receiver) << at_receiver.error().message << "\n" << p.receiver->log();
  ASSERT_TRUE(click_settled(*p.sender, kReject, kSasTitle));
  // The receiver's open question goes, and its page says that the sender refused.
  auto told = p.receiver->wait_until(
      [](const WindowItems& i) { return !shown_sas(i) && i.find_containing(kSenderRefused) != nullptr; },
      "the receiver told of the sender's refusal");
  ASSERT_TRUE(told) << told.error().message << "\n" << labels(p.receiver->items()) << "\n" << p.receiver->log();
  EXPECT_TRUE(p.receiver->screenshot(artefacts("receiver_told_refused.png")));
  EXPECT_EQ(files_under(p.receiver->downloads()), std::vector<std::string>{});
  EXPECT_EQ(p.receiver->stop(), 0);
  EXPECT_EQ(p.sender->stop(), 0);
}
