// SIGTERM asks the window loop to quit; a program that still does not end (a loop that never
// comes back to its events) leaves after the grace time, and a second signal at once. Each
// case in a child process, which would otherwise stay until killed.
#include "launch/exit_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {

// The child's status, or -1 when it had to be killed after the guard.
int wait_child(pid_t pid, std::chrono::seconds guard = 60s) {
  const auto until = std::chrono::steady_clock::now() + guard;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

struct Case {
  const char* name;
  bool loop_ends;          // the loop quits when asked
  bool second_signal;      // a second SIGTERM follows the first
  std::chrono::milliseconds grace;
  int want_status;
};

}  // namespace

TEST(ExitSignals, SigtermEndsTheProgramWhateverItIsDoing) {
  const Case cases[] = {
      {"the loop quits", true, false, 60000ms, 0},
      {"the loop is stuck", false, false, 300ms, 128 + SIGTERM},
      {"a second signal", false, true, 3600000ms, 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    int asked[2];
    ASSERT_EQ(::pipe(asked), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(asked[0]);
      int quit[2];
      if (::pipe(quit) != 0) ::_exit(90);
      kavri::gui::install_exit_signals(
          [&] {
            (void)!::write(asked[1], "q", 1);
            (void)!::write(quit[1], "q", 1);
            return true;
          },
          c.grace);
      ::kill(::getpid(), SIGTERM);
      // The "window loop": it ends when asked, or never looks again.
      if (c.loop_ends) {
        char b;
        (void)!::read(quit[0], &b, 1);
        ::_exit(0);
      }
      char b;
      (void)!::read(quit[0], &b, 1);
      if (c.second_signal) ::kill(::getpid(), SIGTERM);
      for (;;) ::pause();
    }
    ::close(asked[1]);
    const int status = wait_child(pid);
    char b = 0;
    const bool was_asked = ::read(asked[0], &b, 1) == 1;
    ::close(asked[0]);
    ASSERT_NE(status, -1) << c.name << ": the program did not end";
    EXPECT_TRUE(was_asked) << c.name << ": the loop was not asked to quit";
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), c.want_status) << c.name;
  }
}
