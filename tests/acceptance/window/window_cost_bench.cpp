// What the window costs the machine, measured on the real kavri under Xvfb: the time from
// starting the process to its first frame, the CPU an idle window takes over a minute, the
// resident memory after start and after opening every page and settings section once (and the
// CPU the window then takes idle on the last of them), and after moving a folder of many small
// files between two windows.
//
//   kavri_window_cost_bench KAVRI SIGNAL_SERVER [FILES=4096] [IDLE_SECONDS=60] [STARTS=5]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <kavri/test/proc_stats.hpp>
#include <kavri/test_gui/real_window.hpp>

using namespace kavri::test_gui;
using kavri::test::cpu_seconds;
using kavri::test::status_mib;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s KAVRI SIGNAL_SERVER [FILES] [IDLE_SECONDS] [STARTS]\n", argv[0]);
    return 2;
  }
  const std::string kavri = argv[1], signal = argv[2];
  const int files = argc > 3 ? std::atoi(argv[3]) : 4096;
  const int idle_seconds = argc > 4 ? std::atoi(argv[4]) : 60;
  const int starts = argc > 5 ? std::atoi(argv[5]) : 5;
  const fs::path work = fs::temp_directory_path() / ("kavri_window_cost_" + std::to_string(::getpid()));
  fs::create_directories(work);

  // Start-up: the median of a few starts, each with a fresh home.
  std::vector<double> firsts;
  for (int i = 0; i < starts; ++i) {
    KavriOptions o;
    o.exe = kavri;
    o.name = "start" + std::to_string(i);
    o.root = work / o.name;
    auto w = KavriWindow::start(o);
    if (!w) return std::fprintf(stderr, "%s\n", w.error().message.c_str()), 1;
    firsts.push_back(std::chrono::duration<double>((*w)->time_to_first_frame()).count());
    (*w)->stop();
    fs::remove_all(o.root);
  }
  std::sort(firsts.begin(), firsts.end());
  std::printf("first frame: median %.3f s, min %.3f s, max %.3f s over %d starts\n", firsts[firsts.size() / 2],
              firsts.front(), firsts.back(), starts);

  // An idle window: nothing moves and nobody touches it.
  {
    KavriOptions o;
    o.exe = kavri;
    o.name = "idle";
    o.root = work / "idle";
    auto w = KavriWindow::start(o);
    if (!w) return std::fprintf(stderr, "%s\n", w.error().message.c_str()), 1;
    std::this_thread::sleep_for(std::chrono::seconds(3));  // start-up work done
    const pid_t pid = (*w)->pid();
    std::printf("after start: rss %.1f MiB (peak %.1f MiB)\n", status_mib(pid, "VmRSS"), status_mib(pid, "VmHWM"));
    const double cpu0 = cpu_seconds(pid);
    const auto frames0 = (*w)->items().frame;
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const double cpu = cpu_seconds(pid) - cpu0;
    std::printf("idle %d s: cpu %.3f s (%.2f %% of one core), %llu frames\n", idle_seconds, cpu,
                100.0 * cpu / idle_seconds, static_cast<unsigned long long>((*w)->items().frame - frames0));
    (*w)->stop();
  }

  // Every page of the sidebar and every section of the settings opened once (as a user finds
  // them, by their English labels), then the window left alone on the last.
  {
    KavriOptions o;
    o.exe = kavri;
    o.name = "pages";
    o.root = work / "pages";
    auto w = KavriWindow::start(o);
    if (!w) return std::fprintf(stderr, "%s\n", w.error().message.c_str()), 1;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const pid_t pid = (*w)->pid();
    const double before = status_mib(pid, "VmRSS");
    const struct {
      const char* label;
      const char* window;
    } stops[] = {{"Contacts", "##sidebar"},      {"Send", "##sidebar"},        {"Receive", "##sidebar"},
                 {"Request files", "##sidebar"}, {"Skyvel", "##sidebar"},      {"Storages", "##sidebar"},
                 {"Activity", "##sidebar"},      {"Speed test", "##sidebar"},  {"Settings", "##sidebar"},
                 {"General", "##central"},       {"Profile", "##central"},     {"Branding", "##central"},
                 {"Connection", "##central"},    {"Security", "##central"},    {"Update", "##central"},
                 {"Help", "##central"}};
    for (const auto& stop : stops) {
      // (An idle window draws no more frames: the next click waits for its own button.)
      if (auto r = (*w)->click(stop.label, stop.window, std::chrono::seconds(60)); !r)
        return std::fprintf(stderr, "%s: %s\n", stop.label, r.error().message.c_str()), 1;
    }
    // The pointer to the screen's corner, away from the controls it hovered.
    (void)run_command("xdotool mousemove 1599 999", (*w)->display());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::printf("every page opened once: rss %.1f MiB (after start %.1f MiB, peak %.1f MiB)\n", status_mib(pid, "VmRSS"),
                before, status_mib(pid, "VmHWM"));
    const double cpu0 = cpu_seconds(pid);
    const auto frames0 = (*w)->items().frame;
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const double cpu = cpu_seconds(pid) - cpu0;
    std::printf("idle %d s on the last section: cpu %.3f s (%.2f %% of one core), %llu frames\n", idle_seconds, cpu,
                100.0 * cpu / idle_seconds, static_cast<unsigned long long>((*w)->items().frame - frames0));
    (*w)->stop();
  }

  // A folder of small files from one window to the other.
  {
    const fs::path src = work / "src" / "many";
    fs::create_directories(src);
    for (int i = 0; i < files; ++i) std::ofstream(src / ("f" + std::to_string(i) + ".txt")) << "file " << i << "\n";
    auto sig = SignalServerProcess::start(signal, work);
    if (!sig) return std::fprintf(stderr, "%s\n", sig.error().message.c_str()), 1;
    // Sent once the Send button is enabled (the folder is listed).
    auto pair = start_window_transfer(
        transfer_sender(kavri, work / "sender", src, (*sig)->url()), work / "receiver",
        [](const WindowItems& i) { return i.find("Send", "##central") && i.find("Send", "##central")->enabled; },
        std::chrono::seconds(600), std::chrono::seconds(600));
    if (!pair) return std::fprintf(stderr, "%s\n", pair.error().message.c_str()), 1;
    auto& sender = pair->sender;
    auto& receiver = pair->receiver;
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::seconds(1800);
    std::size_t got = 0;
    while (Clock::now() < end) {
      got = files_under(receiver->downloads()).size();
      if (static_cast<int>(got) >= files) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("%d files: %zu arrived in %.1f s; sender rss %.1f MiB (peak %.1f), receiver rss %.1f MiB (peak %.1f)\n",
                files, got, secs, status_mib(sender->pid(), "VmRSS"), status_mib(sender->pid(), "VmHWM"),
                status_mib(receiver->pid(), "VmRSS"), status_mib(receiver->pid(), "VmHWM"));
    receiver->stop();
    sender->stop();
  }
  fs::remove_all(work);
  return 0;
}
