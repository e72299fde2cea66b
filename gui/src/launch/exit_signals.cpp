/*
 * Carries SIGTERM and SIGINT from the signal handler to a detached watcher thread through a pipe.
 * The handler writes the signal number as one byte, and the thread blocks until it arrives, calls
 * ask_quit, then waits out the grace time or a second byte before forcing the exit. The pipe stays
 * open for the life of the process.
 */
#include "launch/exit_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

namespace kavri::gui {

namespace {

// Read end, then write end; a negative read end means nothing is installed yet.
int g_pipe[2] = {-1, -1};

// Only what is safe in a signal handler: one write of the signal's number.
void on_signal(int sig) {
  // The write may change errno, which the interrupted code could be about to read.
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(g_pipe[1], &b, 1);
  errno = saved;
}

[[noreturn]] void leave(int sig) {
  // Flushed by hand because _exit skips stdio buffers, exit handlers and static destructors. The
  // status follows the shell convention: SIGTERM, 15, gives 143.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(128 + sig);
}

// Reads one signal number; waits at most `ms` (-1: for ever). 0 when the time passed.
int next_signal(int ms) {
  for (;;) {
    pollfd p{g_pipe[0], POLLIN, 0};
    const int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return 0;
    unsigned char b = 0;
    const ssize_t n = ::read(g_pipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 ? b : 0;
  }
}

}  // namespace

void install_exit_signals(std::function<bool()> ask_quit, std::chrono::milliseconds grace) {
  if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC) != 0) return;
  std::thread([ask_quit = std::move(ask_quit), grace] {
    const int sig = next_signal(-1);
    if (sig == 0) return;
    if (!ask_quit || !ask_quit()) leave(sig);
    const int again = next_signal(static_cast<int>(grace.count()));
    std::fprintf(stderr, "[launch] %s; leaving now\n",
                 again ? "a second signal came while the program was ending" : "the program did not end in time");
    leave(again ? again : sig);
  }).detach();
  // The handlers go in last, once the pipe they write to exists.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace kavri::gui
