// Runs a test executable again inside its own Xvfb server when it has no display, so window
// tests run under plain ctest as they would on a desktop. At namespace scope in the test file:
//
//   KAVRI_TESTS_UNDER_XVFB()
//
//   TEST(Suite, Name) { ... the body, with DISPLAY set ... }
#pragma once

namespace kavri::test_gui {

// Without DISPLAY: replaces this process by itself, with the same arguments, on an X server of
// its own (scripts/with_xvfb.sh: a 1600x1000x24 screen, a display the server chooses), so
// every test of the executable, fixtures included, runs with a display and ctest reads the
// result of that run. With DISPLAY, or when bash cannot be started: returns and the tests run
// as they are.
void exec_under_xvfb_without_display();

}  // namespace kavri::test_gui

// At namespace scope in a test file: every test of the executable gets a display.
#define KAVRI_TESTS_UNDER_XVFB()                                               \
  namespace {                                                                  \
  const bool kavri_under_xvfb = (::kavri::test_gui::exec_under_xvfb_without_display(), true); \
  }
