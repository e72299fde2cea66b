// Runs the current test again inside its own Xvfb server when the test process has no
// display, so window tests run under plain ctest as they do under xvfb-run.
//
//   TEST(Suite, Name) {
//     if (auto status = kavri::test_gui::rerun_under_xvfb()) {
//       EXPECT_EQ(*status, 0);
//       return;
//     }
//     ... the body, with DISPLAY set ...
//   }
#pragma once

#include <optional>

namespace kavri::test_gui {

// With DISPLAY set: nothing (the caller runs its body). Without: runs this executable with
// a filter for the current test under xvfb-run (a 1600x1000x24 screen, a server number of
// its own) and returns its exit status, or -1 when it could not be started.
std::optional<int> rerun_under_xvfb();

// Without DISPLAY: replaces this process by itself, with the same arguments, under xvfb-run
// (as above), so every test of the executable, fixtures included, runs with a display and
// ctest reads the result of that run. With DISPLAY, or when xvfb-run cannot be started:
// returns and the tests run as they are.
void exec_under_xvfb_without_display();

}  // namespace kavri::test_gui

// At namespace scope in a test file: every test of the executable gets a display.
#define KAVRI_TESTS_UNDER_XVFB()                                               \
  namespace {                                                                  \
  const bool kavri_under_xvfb = (::kavri::test_gui::exec_under_xvfb_without_display(), true); \
  }

namespace kavri::test_gui {

}  // namespace kavri::test_gui
