// What a kavri window costs while nothing moves: the share of one core its process uses and
// the frames it draws over a quiet stretch, with no session, while a receiver waits alone in
// its room, while a sender hosts a code nobody uses, with the Activity overlay open over the
// hosting session, and while a sender cannot reach its signalling server ("Connecting…").
// The window runs under Xvfb with Mesa's software renderer.
//
//   kavri_window_idle_bench KAVRI SIGNAL_SERVER [SECONDS=10] [WORK_DIR=/tmp]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <kavri/test/proc_stats.hpp>
#include <kavri/test_gui/real_window.hpp>

using namespace kavri;
using namespace kavri::test_gui;
using kavri::test::cpu_seconds;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// CPU share and frames of `w` over `secs` once it has had 2 s to settle.
void measure(const char* what, KavriWindow& w, int secs) {
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double cpu0 = cpu_seconds(w.pid());
  const auto frames0 = w.items().frame;
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds(w.pid()) - cpu0;
  const auto frames = w.items().frame - frames0;
  std::printf("%-34s cpu %5.2f %% of a core, %5.1f frames/s\n", what, 100.0 * cpu / wall,
              static_cast<double>(frames) / wall);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s KAVRI SIGNAL_SERVER [SECONDS] [WORK_DIR]\n", argv[0]);
    return 2;
  }
  const std::string kavri = argv[1], signal = argv[2];
  const int secs = argc > 3 ? std::stoi(argv[3]) : 10;
  const fs::path work = fs::path(argc > 4 ? argv[4] : "/tmp") / ("kavri_idle_bench_" + std::to_string(::getpid()));
  fs::create_directories(work / "src");
  fs::create_directories(work / "signal");
  std::ofstream(work / "src" / "a.bin") << std::string(1 << 16, 'a');
  auto sig = SignalServerProcess::start(signal, work / "signal");
  if (!sig) return std::fprintf(stderr, "%s\n", sig.error().message.c_str()), 1;
  const std::map<std::string, std::string> loopback = {{"KAVRI_ADVERTISE_IP", "127.0.0.1"},
                                                       {"KAVRI_STUN_URL", "stun:127.0.0.1:3478"}};
  auto fail = [](const Error& e) { return std::fprintf(stderr, "%s\n", e.message.c_str()), 1; };

  {
    KavriOptions o;
    o.exe = kavri;
    o.name = "idle_receiver";
    o.root = work / "receiver";
    o.signal_url = (*sig)->url();
    o.args = {"kavri://r/NOBODYSENDSWITHTHISCODE2345AB"};
    o.env = loopback;
    auto w = KavriWindow::start(o);
    if (!w) return fail(w.error());
    measure("no session (Receive page)", **w, secs);
    if (auto r = (*w)->click("Receive", "##central"); !r) return fail(r.error());
    measure("receiver alone in its room", **w, secs);
    (*w)->stop();
  }
  {
    KavriOptions o;
    o.exe = kavri;
    o.name = "idle_sender";
    o.root = work / "sender";
    o.signal_url = (*sig)->url();
    o.args = {(work / "src" / "a.bin").string()};
    o.env = loopback;
    auto w = KavriWindow::start(o);
    if (!w) return fail(w.error());
    if (auto r = (*w)->wait_until([](const WindowItems& i) { return i.has("1 file(s)"); }, "the send list"); !r)
      return fail(r.error());
    if (auto r = (*w)->click("Send", "##central"); !r) return fail(r.error());
    measure("sender hosting, nobody joins", **w, secs);
    if (auto r = (*w)->key("ctrl+5"); !r) return fail(r.error());
    measure("Activity over the hosting session", **w, secs);
    (*w)->stop();
  }
  {
    // A signalling server nobody answers on: the sender stays at "Connecting…" while it retries.
    KavriOptions o;
    o.exe = kavri;
    o.name = "idle_unreachable";
    o.root = work / "unreachable";
    o.signal_url = "ws://127.0.0.1:9/";
    o.args = {(work / "src" / "a.bin").string()};
    o.env = loopback;
    auto w = KavriWindow::start(o);
    if (!w) return fail(w.error());
    if (auto r = (*w)->wait_until([](const WindowItems& i) { return i.has("1 file(s)"); }, "the send list"); !r)
      return fail(r.error());
    if (auto r = (*w)->click("Send", "##central"); !r) return fail(r.error());
    measure("sender at Connecting (no server)", **w, secs);
    (*w)->stop();
  }
  fs::remove_all(work);
  return 0;
}
