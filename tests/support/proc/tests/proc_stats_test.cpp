// The /proc readers against this process: its CPU time grows with work, even while its name
// holds parentheses and spaces, and its memory figures are there; a process that has gone reads 0.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>

#include <kavri/test/proc_stats.hpp>

namespace {

// Burns CPU until the process's own clock has moved by at least `seconds`.
void burn(double seconds) {
  const auto start = std::clock();
  volatile double x = 1;
  while (static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC < seconds) x = x * 1.0000001 + 1e-9;
}

TEST(ProcStats, CpuTimeGrowsWhateverTheProcessIsCalled) {
  std::array<char, 17> old{};
  ASSERT_EQ(::prctl(PR_GET_NAME, old.data()), 0);
  for (const char* name : {"plain", "a) b (c", "x ) 1 2 3 )"}) {
    ASSERT_EQ(::prctl(PR_SET_NAME, name), 0);
    const double before = kavri::test::cpu_seconds(::getpid());
    burn(0.05);
    const double after = kavri::test::cpu_seconds(::getpid());
    EXPECT_GT(after, before) << name;
    EXPECT_LT(after - before, 60.0) << name << ": a field other than utime and stime";
  }
  ::prctl(PR_SET_NAME, old.data());
}

TEST(ProcStats, MemoryFiguresAndAGoneProcess) {
  EXPECT_GT(kavri::test::status_mib(::getpid(), "VmRSS"), 0.0);
  EXPECT_GT(kavri::test::status_mib(::getpid(), "VmHWM"), 0.0);
  EXPECT_EQ(kavri::test::status_mib(::getpid(), "NoSuchKey"), 0.0);
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(kavri::test::cpu_seconds(child), 0.0);
  EXPECT_EQ(kavri::test::status_mib(child, "VmRSS"), 0.0);
}

}  // namespace
