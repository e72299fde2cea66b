// Start-up and idle cost of the real window, run inside an X server (xvfb-run):
//   kavri_gui_first_frame_bench KAVRI_EXE [IDLE_SECONDS]
// Starts kavri, watches one screen pixel through Xlib until it shows the dark panel fill
// (the first frame on screen), then measures the CPU the idle window uses over the given
// time (30 s by default) from /proc.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <kavri/test/proc_stats.hpp>

using kavri::test::cpu_seconds;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int idle = argc > 2 ? std::atoi(argv[2]) : 30;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  Window root = DefaultRootWindow(d);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execl(argv[1], argv[1], static_cast<char*>(nullptr));
    _exit(127);
  }
  double first_ms = -1;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
    XImage* img = XGetImage(d, root, 800, 500, 1, 1, AllPlanes, ZPixmap);
    unsigned long p = img ? XGetPixel(img, 0, 0) : 0;
    if (img) XDestroyImage(img);
    if ((p & 0xffffff) == 0x202020) {
      first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  std::printf("first_frame_ms %.1f\n", first_ms);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let the start settle
  double c0 = cpu_seconds(pid);
  auto w0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle));
  double c1 = cpu_seconds(pid);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  std::printf("idle_cpu_seconds %.3f over %.1f s = %.3f %% of one core\n", c1 - c0, wall, 100.0 * (c1 - c0) / wall);
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
  XCloseDisplay(d);
  return 0;
}
